// The files and streams of a compilation: collected after the compiler ran,
// and written back on a hit exactly as the compiler would have left them.
#pragma once

#include "Arguments.h"
#include "CompileResult.h"
#include "CompilerProcess.h"

#include "vorn/support/Error.h"

namespace vorn::cc {

/// Reads the object and the dependency file the compiler wrote. The
/// dependency file must start with the target this invocation asked for.
Expected<CompileResult> collectOutputs(const Compilation &C, const CapturedRun &Run);

/// Writes the object and the dependency file (each through a temporary file
/// renamed into place), then replays standard output and error.
Error replayOutputs(const Compilation &C, const CompileResult &R);

} // namespace vorn::cc
