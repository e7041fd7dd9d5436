/*
 * Draws the meter from a thread of its own while other threads count finished files through
 * atomics. Lock guards Stopping, LineShown and the terminal line, so drawing and printing take
 * turns. finish() ends the thread before it writes the summary.
 */
#include "Progress.h"

#include "vorn/support/raw_ostream.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::ingest {

namespace {
constexpr auto RedrawInterval = std::chrono::milliseconds(100);
// Carriage return, then erase to the end of the line.
constexpr std::string_view EraseLine = "\r\x1b[K";
} // namespace

bool Progress::isTerminal(int FD) { return ::isatty(FD) == 1; }

// st_rdev identifies the terminal device, so descriptors opened separately on one terminal still
// match.
bool Progress::sharesTerminalWithStandardError(int FD) {
  struct stat A, B;
  return isTerminal(FD) && isTerminal(STDERR_FILENO) && ::fstat(FD, &A) == 0 &&
         ::fstat(STDERR_FILENO, &B) == 0 && A.st_rdev == B.st_rdev;
}

Progress::Progress(bool Enabled, uint64_t TotalFiles, bool ResultsOnSameTerminal)
    : Enabled(Enabled), TotalFiles(TotalFiles), ResultsOnSameTerminal(ResultsOnSameTerminal),
      Start(std::chrono::steady_clock::now()) {
  if (Enabled)
    Drawer = std::thread([this] { run(); });
}

Progress::~Progress() { finish(); }

void Progress::run() {
  std::unique_lock<std::mutex> Guard(Lock);
  while (!Stopping) {
    // The wait releases Lock, so printers can get in between redraws, and finish() can cut it
    // short.
    Wake.wait_for(Guard, RedrawInterval, [this] { return Stopping; });
    if (!Stopping)
      draw(/*Final=*/false);
  }
}

// Called with Lock held.
void Progress::draw(bool Final) {
  double Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  uint64_t B = ByteCount.load(std::memory_order_relaxed);
  double MB = static_cast<double>(B) / 1e6;
  double Rate = Seconds > 0 ? MB / Seconds : 0;
  char Line[160];
  std::snprintf(Line, sizeof(Line), "%s%llu/%llu files, %.1f MB, %.1f MB/s",
                Final ? "ingested " : "ingesting ",
                static_cast<unsigned long long>(FileCount.load(std::memory_order_relaxed)),
                static_cast<unsigned long long>(TotalFiles), MB, Rate);
  raw_ostream &OS = errs();
  OS << EraseLine << Line;
  if (Final)
    OS << "\n";
  LineShown = !Final;
}

// Print runs with Lock held when the meter is enabled, so it must not call withLineCleared() or
// finish(): the mutex is not recursive. When disabled, nothing serializes the callers.
void Progress::withLineCleared(function_ref<void()> Print, bool ToStandardError) {
  if (!Enabled) {
    Print();
    return;
  }
  std::lock_guard<std::mutex> Guard(Lock);
  if (LineShown && (ToStandardError || ResultsOnSameTerminal)) {
    errs() << EraseLine;
    LineShown = false;
  }
  Print();
}

void Progress::finish() {
  if (!Enabled)
    return;
  {
    std::lock_guard<std::mutex> Guard(Lock);
    // The destructor calls finish() again after an explicit call; returning here avoids a second
    // join and a second summary.
    if (Stopping)
      return;
    Stopping = true;
  }
  Wake.notify_all();
  // Lock must be free here, since run() needs it to see Stopping and return.
  Drawer.join();
  std::lock_guard<std::mutex> Guard(Lock);
  draw(/*Final=*/true);
}

} // namespace vorn::ingest
