/*
 * Runs queued tasks on worker threads that are started on demand, up to a fixed maximum. Lock
 * guards the queue, the counters and the stop flag; enqueue wakes workers through WorkAvailable,
 * and the last one to finish wakes wait() through Done.
 */
#include "vorn/support/ThreadPool.h"

#include <sched.h>

namespace vorn {

namespace {
// The pool whose task the current thread runs, for isWorkerThread().
thread_local const StdThreadPool *CurrentPool = nullptr;
} // namespace

unsigned getHardwareConcurrency() {
  cpu_set_t Set;
  CPU_ZERO(&Set);
  // Counts the CPUs the calling thread may run on, so a process pinned to 2 of 16 gets 2.
  if (sched_getaffinity(0, sizeof(Set), &Set) == 0) {
    int N = CPU_COUNT(&Set);
    if (N > 0)
      return static_cast<unsigned>(N);
  }
  unsigned N = std::thread::hardware_concurrency();
  return N ? N : 1;
}

unsigned ThreadPoolStrategy::compute_thread_count() const {
  return ThreadsRequested ? ThreadsRequested : getHardwareConcurrency();
}

StdThreadPool::StdThreadPool(ThreadPoolStrategy S) : MaxThreads(S.compute_thread_count()) {}

StdThreadPool::~StdThreadPool() {
  {
    std::unique_lock<std::mutex> G(Lock);
    // Set under Lock so that a worker cannot miss the change between testing its condition and
    // going to sleep.
    Stopping = true;
  }
  WorkAvailable.notify_all();
  for (std::thread &T : Threads)
    T.join();
}

void StdThreadPool::enqueue(std::function<void()> Task) {
  {
    std::unique_lock<std::mutex> G(Lock);
    Queue.push_back(std::move(Task));
    // Grow only when no idle worker will pick the task up.
    if (Queue.size() > IdleWorkers && Threads.size() < MaxThreads)
      Threads.emplace_back([this] { workerLoop(); });
  }
  WorkAvailable.notify_one();
}

void StdThreadPool::workerLoop() {
  CurrentPool = this;
  std::unique_lock<std::mutex> G(Lock);
  for (;;) {
    ++IdleWorkers;
    WorkAvailable.wait(G, [this] { return Stopping || !Queue.empty(); });
    --IdleWorkers;
    // On shutdown the queue is drained first: queued tasks still run.
    if (Queue.empty())
      return;
    std::function<void()> Task = std::move(Queue.front());
    Queue.pop_front();
    ++ActiveTasks;
    G.unlock();
    Task();
    // Destroys the task's captures without holding Lock, and before ActiveTasks drops, so they are
    // gone when wait() returns.
    Task = nullptr;
    G.lock();
    --ActiveTasks;
    if (ActiveTasks == 0 && Queue.empty())
      Done.notify_all();
  }
}

// A task must not call this on its own pool: it counts as active itself, so the condition would
// never hold.
void StdThreadPool::wait() {
  std::unique_lock<std::mutex> G(Lock);
  Done.wait(G, [this] { return ActiveTasks == 0 && Queue.empty(); });
}

bool StdThreadPool::isWorkerThread() const { return CurrentPool == this; }

} // namespace vorn
