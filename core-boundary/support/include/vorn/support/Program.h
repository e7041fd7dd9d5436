// Starting and waiting for child processes.
//
// Return codes (`ProcessInfo::ReturnCode`) after `Wait`:
//   - the child's exit status (0 to 255) when it exited;
//   - 128 + the signal number when a signal ended it (a child killed at its
//     time-out therefore reports 128 + SIGKILL = 137);
//   - -1 when the wait itself failed (no such child, Pid 0), with ErrMsg set.
#pragma once

#include "vorn/support/FileSystem.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vorn::sys {

struct ProcessInfo {
  using ProcessId = ::pid_t;
  /// 0 when no process was started, or (polling) when it still runs.
  ProcessId Pid = 0;
  /// Valid after `Wait` found the process ended; see the file comment.
  int ReturnCode = 0;
};

/// Resources a finished child used.
struct ProcessStatistics {
  std::chrono::microseconds TotalTime{0};
  std::chrono::microseconds UserTime{0};
  /// Peak resident memory in kilobytes.
  uint64_t PeakMemory = 0;
};

/// Starts Program with Args (Args[0] is the name the child sees) through
/// posix_spawn. Env, when given, replaces the environment ("NAME=value"
/// words); otherwise the child inherits this process's. Redirects, when not
/// empty, holds three entries for standard input, output and error: an
/// absent entry keeps the parent's, a path opens that file ("" is
/// /dev/null). MemoryLimit (megabytes, 0 = none) and AffinityMask are not
/// supported: a non-zero limit or a mask fails to start. DetachProcess puts
/// the child in a new session; NewProcessGroup only in a new process group of
/// this session (its ID the child's PID), so that the child and everything it
/// starts can be signalled together. Returns Pid 0 when the child could not
/// be started, with ErrMsg and ExecutionFailed set.
ProcessInfo ExecuteNoWait(std::string_view Program, std::span<const std::string_view> Args,
                          std::optional<std::span<const std::string_view>> Env = std::nullopt,
                          std::span<const std::optional<std::string_view>> Redirects = {},
                          unsigned MemoryLimit = 0, std::string *ErrMsg = nullptr,
                          bool *ExecutionFailed = nullptr,
                          const std::vector<bool> *AffinityMask = nullptr,
                          bool DetachProcess = false, bool NewProcessGroup = false);
inline ProcessInfo ExecuteNoWait(std::string_view Program,
                                 std::initializer_list<std::string_view> Args) {
  return ExecuteNoWait(Program, std::span<const std::string_view>(Args.begin(), Args.size()));
}

/// Waits for the child. SecondsToWait: none waits until it ends; 0 only
/// checks (a running child gives Pid 0); N waits up to N seconds, then kills
/// the child with SIGKILL, reaps it and reports 137 with ErrMsg "Child timed
/// out" (unless Polling, which returns Pid 0 and leaves it running).
ProcessInfo Wait(const ProcessInfo &PI, std::optional<unsigned> SecondsToWait,
                 std::string *ErrMsg = nullptr,
                 std::optional<ProcessStatistics> *ProcStat = nullptr, bool Polling = false);

/// ExecuteNoWait then Wait (SecondsToWait 0: no time-out); returns the return
/// code, or -1 if the child did not start.
int ExecuteAndWait(std::string_view Program, std::span<const std::string_view> Args,
                   std::optional<std::span<const std::string_view>> Env = std::nullopt,
                   std::span<const std::optional<std::string_view>> Redirects = {},
                   unsigned SecondsToWait = 0, unsigned MemoryLimit = 0,
                   std::string *ErrMsg = nullptr, bool *ExecutionFailed = nullptr);

} // namespace vorn::sys
