#include "PagePreparer.h"

#include "StoreFile.h"

#include <algorithm>
#include <pthread.h>
#include <sys/mman.h>

namespace vorn::cas::ondisk {

namespace {
constexpr uint64_t PageSize = 4096;
// Growth is done in steps this large, so that the growth lock, which a
// writer at the file's end waits for, is held only briefly.
constexpr uint64_t GrowStep = 128 * 1024;
} // namespace

PagePreparer::PagePreparer(StoreFile &File, uint64_t Ahead)
    : File(File), Ahead(Ahead), Thread([this] { run(); }) {}

PagePreparer::~PagePreparer() {
  Stop.store(true, std::memory_order_seq_cst);
  Wake.fetch_add(1, std::memory_order_seq_cst);
  Wake.notify_one();
  Thread.join();
}

void PagePreparer::run() {
  ::pthread_setname_np(::pthread_self(), "vorn-prepare");
  MappedFile &F = File.file();
  while (!Stop.load(std::memory_order_acquire)) {
    uint32_t Seen = Wake.load(std::memory_order_seq_cst);
    uint64_t Used = File.usedSize() & ~(PageSize - 1);
    uint64_t From = std::max(Ready.load(std::memory_order_relaxed), Used);
    uint64_t Goal = std::min(Used + Ahead, F.capacity());
    if (From < Goal) {
      uint64_t To = std::min(Goal, From + GrowStep);
      // A failed growth (a full disk) is left to the writers, who report
      // it; this thread tries again when they have moved on.
      if (F.knownSize() < To) {
        if (Error E = F.ensureSize(To))
          consumeError(std::move(E));
      }
      uint64_t In = std::min(To, F.knownSize() & ~(PageSize - 1));
      if (In > From) {
#ifdef MADV_POPULATE_WRITE
        // Maps pages the growth (or an earlier one) left in the page cache;
        // a failure only costs the writers their own faults.
        ::madvise(F.base() + From, In - From, MADV_POPULATE_WRITE);
#endif
        Ready.store(In, std::memory_order_relaxed);
        continue;
      }
    }
    Waiting.fetch_add(1, std::memory_order_seq_cst);
    if (Wake.load(std::memory_order_seq_cst) == Seen && !Stop.load(std::memory_order_seq_cst))
      Wake.wait(Seen, std::memory_order_seq_cst);
    Waiting.fetch_sub(1, std::memory_order_seq_cst);
  }
}

} // namespace vorn::cas::ondisk
