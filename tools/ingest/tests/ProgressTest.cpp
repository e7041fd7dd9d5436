// The progress meter's terminal output: at most ten redraws a second, and a
// line that goes elsewhere than its terminal does not erase it.
#include "Progress.h"

#include "vorn/support/raw_ostream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

using namespace vorn;
using namespace vorn::ingest;

namespace {

constexpr std::string_view Erase = "\r\x1b[K";

std::string readAll(int FD) {
  std::string Out;
  char Buf[4096];
  ssize_t N;
  off_t At = 0;
  while ((N = ::pread(FD, Buf, sizeof(Buf), At)) > 0) {
    Out.append(Buf, static_cast<size_t>(N));
    At += N;
  }
  return Out;
}

/// What the meter writes to standard error while Run drives it. Run gets a
/// function that waits (up to ten seconds) until the meter has been drawn.
template <typename Fn> std::string captureStandardError(Fn Run) {
  char Path[] = "/tmp/vorn-progress-XXXXXX";
  int FD = ::mkstemp(Path);
  EXPECT_GE(FD, 0);
  ::unlink(Path);
  errs().flush();
  int Saved = ::dup(STDERR_FILENO);
  ::dup2(FD, STDERR_FILENO);
  auto WaitForDraw = [FD] {
    for (int I = 0; I < 1000 && readAll(FD).find("ingesting ") == std::string::npos; ++I)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  Run(WaitForDraw);
  errs().flush();
  ::dup2(Saved, STDERR_FILENO);
  ::close(Saved);
  std::string Out = readAll(FD);
  ::close(FD);
  return Out;
}

/// Erasures not followed by a redraw of the meter.
size_t bareErasures(const std::string &Out) {
  size_t Bare = 0;
  for (size_t At = Out.find(Erase); At != std::string::npos; At = Out.find(Erase, At + 1))
    if (Out.compare(At + Erase.size(), 6, "ingest") != 0)
      ++Bare;
  return Bare;
}

size_t count(const std::string &Out, std::string_view What) {
  size_t N = 0;
  for (size_t At = Out.find(What); At != std::string::npos; At = Out.find(What, At + 1))
    ++N;
  return N;
}

TEST(Progress, RedrawsAtMostTenTimesASecond) {
  double Seconds = 0;
  std::string Out = captureStandardError([&](auto) {
    auto Start = std::chrono::steady_clock::now();
    Progress Meter(true, 100, false);
    for (int I = 0; I < 100; ++I) {
      Meter.fileDone(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Meter.finish();
    Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  });
  size_t Draws = count(Out, "ingesting ");
  EXPECT_GE(Draws, 1u) << Out;
  EXPECT_LE(static_cast<double>(Draws), Seconds * 10 + 1) << Out;
  EXPECT_NE(Out.find("ingested 100/100 files"), std::string::npos) << Out;
}

TEST(Progress, ClearsOnlyForLinesOnItsTerminal) {
  for (bool SameTerminal : {false, true}) {
    SCOPED_TRACE(SameTerminal ? "results on the meter's terminal" : "results elsewhere");
    std::string Out = captureStandardError([&](auto WaitForDraw) {
      Progress Meter(true, 10, SameTerminal);
      Meter.fileDone(1);
      WaitForDraw();
      Meter.withLineCleared([] {}, /*ToStandardError=*/false);
      Meter.finish();
    });
    ASSERT_GE(count(Out, "ingesting "), 1u) << Out;
    EXPECT_EQ(bareErasures(Out), SameTerminal ? 1u : 0u) << Out;
  }
  // A line to standard error always clears the meter first.
  std::string Err = captureStandardError([](auto WaitForDraw) {
    Progress Meter(true, 10, false);
    WaitForDraw();
    Meter.withLineCleared([] { errs() << "problem\n"; }, /*ToStandardError=*/true);
    Meter.finish();
  });
  EXPECT_NE(Err.find(std::string(Erase) + "problem\n"), std::string::npos) << Err;
}

} // namespace
