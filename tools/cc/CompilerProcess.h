// Running the compiler: with its standard output and error captured (to
// store and replay them), or in place of this process (uncacheable calls,
// so the compiler's behaviour is exactly its own).
#pragma once

#include "vorn/support/Error.h"

#include <string>
#include <vector>

namespace vorn::cc {

struct CapturedRun {
  int ExitCode = 0; // as sys::Wait reports it: 128 + signal for a signal
  std::string Stdout;
  std::string Stderr;
};

/// Runs Compiler with Args (without argv[0]) and waits. Output goes through
/// temporary files in $TMPDIR (or /tmp), removed afterwards.
Expected<CapturedRun> runCaptured(const std::string &Compiler, const std::vector<std::string> &Args);

/// Replaces this process by the compiler; returns only if exec failed.
Error execCompiler(const std::string &Compiler, const std::vector<std::string> &Args);

/// Runs the compiler with inherited standard streams and waits: its exit
/// code, or -1 when it could not start.
int runInherited(const std::string &Compiler, const std::vector<std::string> &Args);

/// Writes all of Data to a file descriptor (standard output or error).
void writeAll(int FD, std::string_view Data);

} // namespace vorn::cc
