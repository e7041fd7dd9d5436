// Running a built program from a test with its exit status, standard output
// and standard error captured.
#pragma once

#include "vorn/testing/ScratchDir.h"

#include <string>
#include <vector>

namespace vorn::testing {

struct RunResult {
  int Status = -1; ///< exit status, or 128 + signal number; -1 when it did not run
  std::string Out;
  std::string Err;
};

struct RunOptions {
  /// Working directory of the child; empty: the test's.
  std::string Cwd;
  /// A descriptor to give the child as standard error in place of capture.
  int StderrFD = -1;
  /// A child still running after this many seconds is killed (and reports
  /// 128 + SIGKILL); 0: no limit.
  unsigned TimeoutSeconds = 0;
};

/// The path of the executable Name on PATH, or "" when there is none.
std::string findProgram(const std::string &Name);

/// Runs Program (a path) with Args (not counting the program name) and
/// standard input from /dev/null; standard output and error go through files
/// in Scratch, which are removed afterwards. Failing to start it fails the
/// current test.
RunResult runProgram(const std::string &Program, const std::vector<std::string> &Args,
                     const ScratchDir &Scratch, const RunOptions &Opts = {});

} // namespace vorn::testing
