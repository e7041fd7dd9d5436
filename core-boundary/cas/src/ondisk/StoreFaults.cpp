/*
 * Holds process-wide atomics: a hook that can make file operations fail, and the capacities for
 * index, data and action files.
 */
#include "vorn/cas/ondisk/StoreFaults.h"

#include "Capacity.h"

#include <atomic>

namespace vorn::cas::ondisk::faults {

namespace {
std::atomic<Hook> CurrentHook{nullptr};
std::atomic<uint64_t> IndexCapacity{DefaultIndexFileCapacity};
std::atomic<uint64_t> DataCapacity{DefaultDataFileCapacity};
std::atomic<uint64_t> ActionCapacity{DefaultActionFileCapacity};
} // namespace

void setHook(Hook H) { CurrentHook.store(H); }

// Callers such as renameIn treat a nonzero result as the errno of a failed operation and skip the
// real call; 0, also the answer without a hook, lets it run.
int injected(Operation Op, const char *Path) {
  Hook H = CurrentHook.load(std::memory_order_relaxed);
  return H ? H(Op, Path) : 0;
}

// Passing nothing restores the defaults.
void setCapacities(std::optional<Capacities> C) {
  Capacities V = C.value_or(
      Capacities{DefaultIndexFileCapacity, DefaultDataFileCapacity, DefaultActionFileCapacity});
  IndexCapacity.store(V.Index);
  DataCapacity.store(V.Data);
  ActionCapacity.store(V.Actions);
}

Capacities capacities() {
  return {IndexCapacity.load(), DataCapacity.load(), ActionCapacity.load()};
}

} // namespace vorn::cas::ondisk::faults
