// Running the compiler: with its standard output and error captured (to
// store and replay them), or in place of this process (uncacheable calls,
// so the compiler's behaviour is exactly its own).
#pragma once

#include "vorn/support/Error.h"
#include "vorn/support/Program.h"

#include <memory>
#include <string>
#include <vector>

namespace vorn::cc {

struct CapturedRun {
  int ExitCode = 0; // as sys::Wait reports it: 128 + signal for a signal
  std::string Stdout;
  std::string Stderr;
};

/// A compiler started in a process group of its own, its output going to
/// temporary files in $TMPDIR (or /tmp). It can be waited for, or abandoned:
/// the whole group (driver, compiler proper, assembler) is killed. While it
/// runs, SIGINT, SIGTERM and SIGHUP to vorn-cc reach the group too.
class CompilerRun {
public:
  static Expected<std::unique_ptr<CompilerRun>> start(const std::string &Compiler,
                                                      const std::vector<std::string> &Args);
  ~CompilerRun();
  CompilerRun(const CompilerRun &) = delete;
  CompilerRun &operator=(const CompilerRun &) = delete;

  /// Waits for the compiler and reads what it wrote.
  Expected<CapturedRun> finish();
  /// Kills the group and waits; nothing it wrote is read.
  void abandon();

private:
  CompilerRun() = default;
  sys::ProcessInfo Process;
  std::string OutPath, ErrPath;
  bool Running = false;
};

/// Starts the compiler and waits for it.
Expected<CapturedRun> runCaptured(const std::string &Compiler, const std::vector<std::string> &Args);

/// Replaces this process by the compiler; returns only if exec failed.
Error execCompiler(const std::string &Compiler, const std::vector<std::string> &Args);

/// Runs the compiler with inherited standard streams and waits: its exit
/// code, or -1 when it could not start.
int runInherited(const std::string &Compiler, const std::vector<std::string> &Args);

/// Writes all of Data to a file descriptor (standard output or error).
void writeAll(int FD, std::string_view Data);

} // namespace vorn::cc
