/*
 * Runs a program to its end and hands back its exit status and captured output. runProgram sends
 * stdout and stderr to files in the scratch directory, waits with an optional time limit, then
 * reads the files and deletes them. Files are used, not pipes, so a child with much output cannot
 * block on a parent that is only waiting. findProgram turns a bare name into the path that
 * runProgram needs.
 */
#include "vorn/testing/RunProgram.h"

#include "vorn/testing/Files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace vorn::testing {

namespace {
// Repeats waitpid when a signal interrupts it. With WNOHANG, 0 means the child is still running;
// -1 is a real error.
pid_t reap(pid_t Pid, int &WS, int Options) {
  for (;;) {
    pid_t R = ::waitpid(Pid, &WS, Options);
    if (R >= 0 || errno != EINTR)
      return R;
  }
}

/// Waits for Pid, killing it once TimeoutSeconds (when not 0) have passed.
/// Polls at 10 ms: a child's exit wakes nothing without a signal handler.
pid_t waitWithTimeout(pid_t Pid, int &WS, unsigned TimeoutSeconds) {
  if (TimeoutSeconds == 0)
    return reap(Pid, WS, 0);
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TimeoutSeconds);
  while (std::chrono::steady_clock::now() < Deadline) {
    pid_t R = reap(Pid, WS, WNOHANG);
    // Both an exit and a waitpid error end the polling; the caller tells them apart by comparing
    // with Pid.
    if (R != 0)
      return R;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(Pid, SIGKILL);
  // The killed child still has to be reaped. WS then normally reports SIGKILL, which runProgram
  // turns into 128 + 9 = 137.
  return reap(Pid, WS, 0);
}
} // namespace

// Returns the first executable match in PATH order, or "" if there is none. An empty entry stands
// for the current directory: with ":/bin", "./Name" is tried first.
std::string findProgram(const std::string &Name) {
  const char *Path = std::getenv("PATH");
  std::string_view Dirs = Path ? Path : "/usr/bin:/bin";
  while (!Dirs.empty()) {
    size_t Colon = Dirs.find(':');
    std::string Dir(Dirs.substr(0, Colon));
    Dirs = Colon == std::string_view::npos ? std::string_view() : Dirs.substr(Colon + 1);
    std::string Candidate = (Dir.empty() ? std::string(".") : Dir) + "/" + Name;
    if (::access(Candidate.c_str(), X_OK) == 0)
      return Candidate;
  }
  return "";
}

RunResult runProgram(const std::string &Program, const std::vector<std::string> &Args,
                     const ScratchDir &Scratch, const RunOptions &Opts) {
  // Distinct capture files, so runs from several threads do not share them.
  static std::atomic<unsigned> Counter{0};
  std::string Base = Scratch / (".run" + std::to_string(Counter++));
  std::string OutPath = Base + ".out", ErrPath = Base + ".err";

  std::vector<char *> Argv{const_cast<char *>(Program.c_str())};
  for (const std::string &A : Args)
    Argv.push_back(const_cast<char *>(A.c_str()));
  Argv.push_back(nullptr);

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // With a descriptor from the caller, stderr goes there and no .err file is created.
  if (Opts.StderrFD >= 0)
    posix_spawn_file_actions_adddup2(&Actions, Opts.StderrFD, 2);
  else
    posix_spawn_file_actions_addopen(&Actions, 2, ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  // Added after the opens, so relative capture paths still resolve against the parent's directory.
  if (!Opts.Cwd.empty())
    posix_spawn_file_actions_addchdir_np(&Actions, Opts.Cwd.c_str());

  RunResult R;
  pid_t Pid;
  // Unlike posix_spawnp, this does not search PATH, so Program must be a path.
  int RC = posix_spawn(&Pid, Program.c_str(), &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (RC != 0) {
    ADD_FAILURE() << "cannot start " << Program << ": " << std::strerror(RC);
    return R;
  }
  int WS = 0;
  // An exit code of 3 gives 3, and death by signal 11 gives 139, as in a shell. If waiting fails,
  // Status keeps its initial value.
  if (waitWithTimeout(Pid, WS, Opts.TimeoutSeconds) == Pid)
    R.Status = WIFEXITED(WS) ? WEXITSTATUS(WS) : 128 + WTERMSIG(WS);
  R.Out = readText(OutPath);
  R.Err = readText(ErrPath);
  ::unlink(OutPath.c_str());
  ::unlink(ErrPath.c_str());
  return R;
}

} // namespace vorn::testing
