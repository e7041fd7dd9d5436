// A thread that gets a store file's next pages ready before its writers
// reach them.
//
// New pages of a file are expensive here on the writer's path: the file must
// grow (the kernel allocates and zeroes each page) and every page the writer
// then stores into through the mapping takes a fault of its own. The
// preparer keeps a stretch just past the file's allocation end grown (with
// zeros, as any grower does: only past the file's end, under the growth
// lock) and mapped into this process (MADV_POPULATE_WRITE), so that writers
// copy into pages that are already there. It hands out no space and writes
// no byte into space anyone was handed: a killed preparer leaves the file
// longer, with zeros past the allocation end, and nothing else. What it grew
// and nobody used when the store closes stays in the file as room for the
// next writers (it is counted as used disk space, never as stored data).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace vorn::cas::ondisk {

class StoreFile;

class PagePreparer {
public:
  /// Starts the thread, which keeps up to Ahead bytes past File's
  /// allocation end ready. File must outlive this object.
  PagePreparer(StoreFile &File, uint64_t Ahead);
  /// Stops and joins the thread.
  ~PagePreparer();
  PagePreparer(const PagePreparer &) = delete;
  PagePreparer &operator=(const PagePreparer &) = delete;

  /// Tells the thread that the allocation end moved to Used. It is woken
  /// (a system call, and a switch to it) only when less than half of the
  /// stretch it keeps is left, so that it prepares half a stretch at a time.
  void nudge(uint64_t Used) {
    if (Ready.load(std::memory_order_relaxed) >= Used + Ahead / 2)
      return;
    Wake.fetch_add(1, std::memory_order_seq_cst);
    if (Waiting.load(std::memory_order_seq_cst))
      Wake.notify_one();
  }

  /// The end of the pages the thread has mapped in (they are in the file).
  uint64_t ready() const { return Ready.load(std::memory_order_relaxed); }

private:
  void run();

  StoreFile &File;
  uint64_t Ahead;
  // Sequentially consistent with the thread's Waiting-then-Wake: either it
  // sees the new count, or nudge sees it waiting and wakes it.
  std::atomic<uint32_t> Wake{0};
  std::atomic<unsigned> Waiting{0};
  std::atomic<bool> Stop{false};
  // The end of the pages this thread has mapped in; below the allocation
  // end, pages are the writers' own to fault in.
  std::atomic<uint64_t> Ready{0};
  std::thread Thread;
};

} // namespace vorn::cas::ondisk
