// Seams below the store for tests: smaller store-file capacities, and
// failures of file growth, mapping, record writes, renames and removals, so
// that what a full disk, a full mapping or a failing rename does can be
// provoked on any machine; and points where a test can act as another
// process would between two steps (just after a store file's size is read,
// just before a rename, a removal or a record's allocation in a data stripe). Nothing here is set outside tests.
#pragma once

#include <cstdint>
#include <optional>

namespace vorn::cas::ondisk::faults {

enum class Operation {
  Grow,   // extending a store file (writing zeros past its end)
  Map,    // mapping a store file
  Rename, // renaming a generation or lock file into place
  Write,  // writing a large data record into a store file (pwritev)
  SizeRead, // reading a store file's size (fstat); the hook runs once it is read
  Remove,   // removing a file or the directory of a generation being deleted
  Allocate, // a data stripe just chosen for a record, before the record takes space there
};

/// Called before each such operation (for SizeRead: just after it) with the
/// path it acts on; a non-zero answer makes the operation fail with that
/// errno. nullptr: no hook.
using Hook = int (*)(Operation Op, const char *Path);
void setHook(Hook H);
/// What the hook answers (0 without one).
int injected(Operation Op, const char *Path);

/// Address space reserved per store file of a newly opened database; nothing
/// restores the built-in sizes.
struct Capacities {
  uint64_t Index, Data, Actions;
};
void setCapacities(std::optional<Capacities> C);
Capacities capacities();

} // namespace vorn::cas::ondisk::faults
