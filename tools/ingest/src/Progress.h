// A one-line progress meter on standard error, redrawn a few times a second
// while files are ingested. It is only ever active when standard error is a
// terminal; otherwise every call is a no-op apart from running the printer.
#pragma once

#include "vorn/support/FunctionRef.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vorn::ingest {

class Progress {
public:
  /// Active only when Enabled (the caller's terminal test) is true.
  /// ResultsOnSameTerminal: standard output is the meter's terminal too.
  Progress(bool Enabled, uint64_t TotalFiles, bool ResultsOnSameTerminal);
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;
  /// Stops the meter (see finish()).
  ~Progress();

  /// Safe from any thread.
  void fileDone(uint64_t Bytes) {
    ByteCount.fetch_add(Bytes, std::memory_order_relaxed);
    FileCount.fetch_add(1, std::memory_order_relaxed);
  }

  /// Runs Print, which writes to standard error (ToStandardError) or to
  /// standard output, with the meter line erased when that line goes to the
  /// meter's terminal; a line that goes elsewhere leaves the meter standing,
  /// so it does not flicker.
  void withLineCleared(function_ref<void()> Print, bool ToStandardError);

  /// Whether FD and standard error are one terminal.
  static bool sharesTerminalWithStandardError(int FD);

  /// Stops redrawing and leaves a final summary line.
  void finish();

  static bool isTerminal(int FD);

private:
  void run();
  void draw(bool Final);

  const bool Enabled;
  const uint64_t TotalFiles;
  const bool ResultsOnSameTerminal;
  const std::chrono::steady_clock::time_point Start;
  std::atomic<uint64_t> FileCount{0};
  std::atomic<uint64_t> ByteCount{0};

  std::mutex Lock;
  std::condition_variable Wake;
  bool Stopping = false;
  bool LineShown = false;
  std::thread Drawer;
};

} // namespace vorn::ingest
