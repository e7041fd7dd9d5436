// vorn-inspect's entry: options, input resolution, listing or statistics,
// exit status.
#pragma once

namespace vorn::inspect {

/// Runs the tool over the process arguments and returns its exit status: 0
/// when the command completes, 1 after "ID is invalid for this CAS". Fatal
/// errors end the process with status 1. Registers the tool's options for the
/// duration of the call, so call it once per process.
int runInspectTool(int Argc, const char *const *Argv);

} // namespace vorn::inspect
