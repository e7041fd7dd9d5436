// A fixed-size pool of worker threads running queued tasks in FIFO order.
//
// Workers are started on demand, up to the strategy's thread count. Tasks
// must not throw (the code base uses no exceptions). `wait()` must not be
// called from one of the pool's own tasks: it waits for that task too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn {

/// How many workers a pool gets. ThreadsRequested 0 means one per hardware
/// thread available to this process (its CPU affinity mask).
struct ThreadPoolStrategy {
  unsigned ThreadsRequested = 0;
  /// The number of workers this strategy gives; at least 1.
  unsigned compute_thread_count() const;
};

/// The number of hardware threads this process may run on; at least 1.
unsigned getHardwareConcurrency();

inline ThreadPoolStrategy hardware_concurrency(unsigned ThreadCount = 0) {
  return ThreadPoolStrategy{ThreadCount};
}
/// One worker per thread requested, or per hardware thread.
inline ThreadPoolStrategy heavyweight_hardware_concurrency(unsigned ThreadCount = 0) {
  return ThreadPoolStrategy{ThreadCount};
}

class StdThreadPool {
public:
  explicit StdThreadPool(ThreadPoolStrategy S = hardware_concurrency());
  StdThreadPool(const StdThreadPool &) = delete;
  StdThreadPool &operator=(const StdThreadPool &) = delete;
  /// Runs every queued task and waits for the running ones, then joins.
  ~StdThreadPool();

  /// Queues F(Args...) and returns a future of its result. Dropping the
  /// future does not wait for the task.
  template <typename Function, typename... Args>
  auto async(Function &&F, Args &&...ArgList) {
    auto Bound = std::bind(std::forward<Function>(F), std::forward<Args>(ArgList)...);
    return asyncImpl(std::function<decltype(Bound())()>(std::move(Bound)));
  }
  template <typename Function> auto async(Function &&F) {
    using R = std::invoke_result_t<std::decay_t<Function> &>;
    return asyncImpl(std::function<R()>(std::forward<Function>(F)));
  }

  /// Blocks until the queue is empty and no task is running.
  void wait();

  unsigned getMaxConcurrency() const { return MaxThreads; }
  /// True on one of this pool's workers.
  bool isWorkerThread() const;

private:
  template <typename R> std::shared_future<R> asyncImpl(std::function<R()> Task) {
    auto Packaged = std::make_shared<std::packaged_task<R()>>(std::move(Task));
    std::shared_future<R> Future = Packaged->get_future().share();
    enqueue([Packaged] { (*Packaged)(); });
    return Future;
  }
  void enqueue(std::function<void()> Task);
  void workerLoop();

  mutable std::mutex Lock;
  std::condition_variable WorkAvailable;
  std::condition_variable Done;
  std::deque<std::function<void()>> Queue;
  std::vector<std::thread> Threads;
  unsigned MaxThreads;
  unsigned ActiveTasks = 0;
  unsigned IdleWorkers = 0;
  bool Stopping = false;
};

using DefaultThreadPool = StdThreadPool;
using ThreadPool = StdThreadPool;

} // namespace vorn
