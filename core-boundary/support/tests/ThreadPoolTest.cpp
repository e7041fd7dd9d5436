/*
 * Runs the thread pool with real threads and checks that wait() and destruction both finish queued
 * work, that futures carry results, and that tasks may queue more tasks. The tasks report through
 * counters on the test's stack, captured by reference. Each test therefore has to wait for its
 * tasks, or destroy the pool, before those variables go out of scope.
 */
#include "vorn/support/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace vorn;

namespace {

/// A gate the test opens; waiting gives up after a generous bound so a bug
/// fails the test instead of hanging it.
class Gate {
public:
  // The gate never closes again, so a task that arrives after open() passes at once.
  void open() {
    std::lock_guard<std::mutex> G(M);
    Open = true;
    CV.notify_all();
  }
  bool waitOpen() {
    std::unique_lock<std::mutex> G(M);
    // The predicate covers a gate opened before the wait began as well as spurious wake-ups. The
    // result is false when 20 seconds pass without an opening.
    return CV.wait_for(G, std::chrono::seconds(20), [&] { return Open; });
  }

private:
  std::mutex M;
  std::condition_variable CV;
  bool Open = false;
};

TEST(ThreadPoolTest, WaitSeesEveryTaskDone) {
  StdThreadPool Pool(hardware_concurrency(4));
  std::atomic<int> Done{0};
  for (int Round = 0; Round < 3; ++Round) {
    for (int I = 0; I < 100; ++I)
      Pool.async([&] {
        // The pause keeps tasks unfinished while wait() is called, so a wait that returned too
        // early would see a smaller count.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        Done.fetch_add(1);
      });
    Pool.wait();
    EXPECT_EQ(Done.load(), 100 * (Round + 1));
  }
  // Waiting on an idle pool returns at once.
  Pool.wait();
}

TEST(ThreadPoolTest, DestructionRunsQueuedAndRunningTasks) {
  std::atomic<int> Done{0};
  Gate Start;
  // Declared outside the pool's block, because it is joined only after the pool's destructor has
  // returned.
  std::thread Opener;
  {
    StdThreadPool Pool(hardware_concurrency(2));
    for (int I = 0; I < 50; ++I)
      Pool.async([&] {
        Start.waitOpen();
        Done.fetch_add(1);
      });
    // Everything is still queued or blocked when destruction begins.
    EXPECT_EQ(Done.load(), 0);
    // This thread is about to block in the pool's destructor, so another one has to open the gate.
    // Its 50 ms delay gives destruction time to begin while the tasks are still held.
    Opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Start.open();
    });
  }
  EXPECT_EQ(Done.load(), 50);
  Opener.join();
}

TEST(ThreadPoolTest, FuturesCarryResultsAndMayBeDropped) {
  StdThreadPool Pool(hardware_concurrency(2));
  auto Sum = Pool.async([](int A, int B) { return A + B; }, 2, 3);
  auto Text = Pool.async([] { return std::string("done"); });
  EXPECT_EQ(Sum.get(), 5);
  EXPECT_EQ(Text.get(), "done");

  // A dropped future must not block the caller while the task runs.
  Gate Release;
  std::atomic<bool> Ran{false};
  (void)Pool.async([&] {
    Release.waitOpen();
    Ran = true;
  });
  // If dropping the future blocked, the task would sit out the gate's 20 seconds and Ran would
  // already be true here.
  EXPECT_FALSE(Ran.load());
  Release.open();
  Pool.wait();
  EXPECT_TRUE(Ran.load());
}

TEST(ThreadPoolTest, RunsUpToItsThreadCountAtOnce) {
  constexpr int Threads = 4;
  StdThreadPool Pool(hardware_concurrency(Threads));
  EXPECT_EQ(Pool.getMaxConcurrency(), static_cast<unsigned>(Threads));
  std::mutex M;
  std::condition_variable CV;
  int Running = 0, MaxRunning = 0;
  bool AllMet = true;
  for (int I = 0; I < Threads * 3; ++I)
    Pool.async([&] {
      std::unique_lock<std::mutex> G(M);
      // MaxRunning never falls, so once four tasks have met, the condition below stays true and
      // the other eight pass straight through. The wait releases M, which is what lets further
      // tasks get in and be counted.
      MaxRunning = std::max(MaxRunning, ++Running);
      CV.notify_all();
      // The first Threads tasks only finish once all of them run together.
      if (!CV.wait_for(G, std::chrono::seconds(20), [&] { return MaxRunning >= Threads; }))
        AllMet = false;
      --Running;
    });
  Pool.wait();
  EXPECT_TRUE(AllMet);
  // Checks both sides: fewer would mean idle threads, more would mean that the pool exceeded its
  // limit.
  EXPECT_EQ(MaxRunning, Threads);
}

TEST(ThreadPoolTest, DefaultStrategyUsesHardwareThreads) {
  StdThreadPool Pool;
  EXPECT_EQ(Pool.getMaxConcurrency(), getHardwareConcurrency());
  EXPECT_GE(getHardwareConcurrency(), 1u);
  EXPECT_EQ(ThreadPoolStrategy{3}.compute_thread_count(), 3u);
  EXPECT_FALSE(Pool.isWorkerThread());
  EXPECT_TRUE(Pool.async([&] { return Pool.isWorkerThread(); }).get());
}

TEST(ThreadPoolTest, TasksMayQueueMoreTasks) {
  StdThreadPool Pool(hardware_concurrency(2));
  std::atomic<int> Done{0};
  for (int I = 0; I < 10; ++I)
    Pool.async([&] {
      // The inner task is queued while the outer one still runs, so the pool is never idle between
      // the two. wait() has to cover both kinds: 10 outer and 10 inner tasks make 20.
      Pool.async([&] { Done.fetch_add(1); });
      Done.fetch_add(1);
    });
  Pool.wait();
  EXPECT_EQ(Done.load(), 20);
}

} // namespace
