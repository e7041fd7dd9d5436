/*
 * Starts child processes with posix_spawn and collects their exit status, with optional
 * redirections, time limits and resource statistics. ExecuteNoWait returns the new pid, which Wait
 * turns into a return code; ExecuteAndWait chains the two. Failures are reported through the
 * return value and the optional ErrMsg string rather than by exceptions. A child that Wait leaves
 * running has not been reaped, so the caller must wait for it again.
 */
#include "vorn/support/Program.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace vorn::sys {

namespace {

void setError(std::string *ErrMsg, std::string Msg) {
  if (ErrMsg)
    *ErrMsg = std::move(Msg);
}

/// NUL-terminated copies of the words and the pointer array execve wants.
struct CStrings {
  explicit CStrings(std::span<const std::string_view> Words) {
    for (std::string_view W : Words)
      Storage.emplace_back(W);
    // Pointers are taken in a second loop because growing Storage moves the strings, and short
    // ones keep their characters inside the object. Copying a CStrings would likewise leave the
    // copy's pointers aimed at the old Storage.
    for (std::string &S : Storage)
      Pointers.push_back(S.data());
    Pointers.push_back(nullptr);
  }
  std::vector<std::string> Storage;
  std::vector<char *> Pointers;
};

// Follows the shell convention for signals: exit code 3 stays 3, while death by SIGKILL (9)
// becomes 137. A child that itself exits with 137 looks the same.
int decodeStatus(int Status) {
  if (WIFEXITED(Status))
    return WEXITSTATUS(Status);
  if (WIFSIGNALED(Status))
    return 128 + WTERMSIG(Status);
  return -1;
}

void fillStatistics(std::optional<ProcessStatistics> *ProcStat, const struct rusage &Usage) {
  if (!ProcStat)
    return;
  auto ToMicros = [](const struct timeval &T) {
    return std::chrono::microseconds(static_cast<int64_t>(T.tv_sec) * 1000000 + T.tv_usec);
  };
  ProcessStatistics S;
  S.UserTime = ToMicros(Usage.ru_utime);
  // This is CPU time, user plus system, not elapsed time.
  S.TotalTime = S.UserTime + ToMicros(Usage.ru_stime);
  S.PeakMemory = static_cast<uint64_t>(Usage.ru_maxrss);
  *ProcStat = S;
}

} // namespace

// Program is used as a path, without a PATH search. Args becomes the child's whole argv, so its
// first entry must be the program name. Without Env the child inherits this process's environment;
// an empty Env gives it none.
ProcessInfo ExecuteNoWait(std::string_view Program, std::span<const std::string_view> Args,
                          std::optional<std::span<const std::string_view>> Env,
                          std::span<const std::optional<std::string_view>> Redirects,
                          unsigned MemoryLimit, std::string *ErrMsg, bool *ExecutionFailed,
                          const std::vector<bool> *AffinityMask, bool DetachProcess,
                          bool NewProcessGroup) {
  ProcessInfo PI;
  if (ExecutionFailed)
    *ExecutionFailed = false;
  // The default ProcessInfo returned here has Pid 0, which is how ExecuteAndWait recognises a
  // failed start.
  auto Fail = [&](std::string Msg) {
    setError(ErrMsg, std::move(Msg));
    if (ExecutionFailed)
      *ExecutionFailed = true;
    return ProcessInfo();
  };
  if (MemoryLimit != 0)
    return Fail("memory limits are not supported for child processes");
  if (AffinityMask)
    return Fail("affinity masks are not supported for child processes");
  if (!Redirects.empty() && Redirects.size() != 3)
    return Fail("redirections need three entries (input, output, error)");

  std::string ProgramPath(Program);
  CStrings Argv(Args);
  std::optional<CStrings> Envp;
  if (Env)
    Envp.emplace(*Env);

  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
  posix_spawn_file_actions_init(&Actions);
  posix_spawnattr_init(&Attr);
  std::vector<std::string> RedirectPaths;
  // The index is also the child's descriptor: 0 input, 1 output, 2 error. A missing entry leaves
  // that descriptor inherited, while an empty path means /dev/null. Output files are created or
  // truncated.
  for (size_t I = 0; I < Redirects.size(); ++I) {
    if (!Redirects[I])
      continue;
    RedirectPaths.emplace_back(Redirects[I]->empty() ? "/dev/null" : *Redirects[I]);
    int Flags = I == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
    posix_spawn_file_actions_addopen(&Actions, static_cast<int>(I), RedirectPaths.back().c_str(),
                                     Flags, 0666);
  }
  // A new session already brings its own process group, so DetachProcess takes precedence. The two
  // are exclusive branches because setflags replaces the flags rather than adding to them.
  if (DetachProcess) {
    posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETSID);
  } else if (NewProcessGroup) {
    posix_spawnattr_setpgroup(&Attr, 0);
    posix_spawnattr_setflags(&Attr, POSIX_SPAWN_SETPGROUP);
  }

  pid_t Pid = 0;
  int RC = posix_spawn(&Pid, ProgramPath.c_str(), &Actions, &Attr, Argv.Pointers.data(),
                       Envp ? Envp->Pointers.data() : environ);
  // The spawn has finished with both objects, so they are released before RC is checked, covering
  // success and failure alike.
  posix_spawn_file_actions_destroy(&Actions);
  posix_spawnattr_destroy(&Attr);
  if (RC != 0)
    return Fail("cannot execute '" + ProgramPath + "': " + std::strerror(RC));
  PI.Pid = Pid;
  return PI;
}

// Without SecondsToWait this blocks until the child ends. With a limit, an expired wait either
// returns Pid 0 and leaves the child running (Polling, or a limit of 0) or kills the child and
// reaps it.
ProcessInfo Wait(const ProcessInfo &PI, std::optional<unsigned> SecondsToWait,
                 std::string *ErrMsg, std::optional<ProcessStatistics> *ProcStat, bool Polling) {
  ProcessInfo Result = PI;
  if (ProcStat)
    ProcStat->reset();
  // wait4 treats 0 and negative pids as process groups or any child, so such values must not reach
  // it.
  if (PI.Pid <= 0) {
    setError(ErrMsg, "no child process to wait for (pid " + std::to_string(PI.Pid) + ")");
    Result.ReturnCode = -1;
    return Result;
  }
  auto Start = std::chrono::steady_clock::now();
  struct rusage Usage;
  int Status = 0;

  // Retries when a signal interrupts the call. With WNOHANG, 0 means the child is still running; a
  // negative result leaves the reason in errno for Finish.
  auto Reap = [&](int Options) -> pid_t {
    for (;;) {
      pid_t R = ::wait4(PI.Pid, &Status, Options, &Usage);
      if (R < 0 && errno == EINTR)
        continue;
      return R;
    }
  };
  auto Finish = [&](pid_t R) {
    if (R < 0) {
      setError(ErrMsg, "waiting for pid " + std::to_string(PI.Pid) + ": " + std::strerror(errno));
      Result.ReturnCode = -1;
      return Result;
    }
    fillStatistics(ProcStat, Usage);
    Result.ReturnCode = decodeStatus(Status);
    if (WIFSIGNALED(Status))
      setError(ErrMsg, std::string(strsignal(WTERMSIG(Status))));
    return Result;
  };

  if (!SecondsToWait)
    return Finish(Reap(0));

  // Time-out: poll with short sleeps; a child exit wakes nothing portable
  // without a signal handler, and 10 ms granularity is ample here.
  auto Deadline = Start + std::chrono::seconds(*SecondsToWait);
  for (;;) {
    // The child is checked before the deadline, so even a limit of 0 seconds collects one that has
    // already ended.
    pid_t R = Reap(WNOHANG);
    if (R != 0)
      return Finish(R);
    if (std::chrono::steady_clock::now() >= Deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (Polling || *SecondsToWait == 0) {
    Result.Pid = 0;
    return Result;
  }
  ::kill(PI.Pid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking call ends soon and leaves no zombie.
  pid_t R = Reap(0);
  Result = Finish(R);
  // Set after Finish so that it replaces the signal's name in ErrMsg.
  if (R > 0)
    setError(ErrMsg, "Child timed out");
  return Result;
}

int ExecuteAndWait(std::string_view Program, std::span<const std::string_view> Args,
                   std::optional<std::span<const std::string_view>> Env,
                   std::span<const std::optional<std::string_view>> Redirects,
                   unsigned SecondsToWait, unsigned MemoryLimit, std::string *ErrMsg,
                   bool *ExecutionFailed) {
  ProcessInfo PI = ExecuteNoWait(Program, Args, Env, Redirects, MemoryLimit, ErrMsg,
                                 ExecutionFailed);
  if (PI.Pid == 0)
    return -1;
  std::optional<unsigned> Timeout;
  // Zero means no limit here, whereas Wait would take a zero as a single check, so it is passed on
  // as an empty optional.
  if (SecondsToWait)
    Timeout = SecondsToWait;
  return Wait(PI, Timeout, ErrMsg).ReturnCode;
}

} // namespace vorn::sys
