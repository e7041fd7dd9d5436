// A file shared through one MAP_SHARED mapping of its whole capacity.
//
// The mapping is made once, larger than the file, so addresses inside it never
// move; the file itself grows (never shrinks) under an exclusive flock as the
// bump pointers in the mapped headers pass its end. Pages past the end of the
// file must not be touched, so every offset read from the file is checked with
// inBounds() first.
#pragma once

#include "DirHandle.h"
#include "vorn/cas/ondisk/StoreAccess.h"
#include "vorn/support/Error.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <sys/types.h>
#include <sys/uio.h>
#include <utility>

namespace vorn::cas::ondisk {

/// How a store file is used, which sets its growth granule and the advice
/// given for its mapping.
enum class FileUse {
  /// Written at its end in long runs (the data pool): grown 64 KiB at a time
  /// just ahead of the writers, and pages of the ordinary size, which the
  /// kernel fills fastest when they are new.
  Appended,
  /// Read at random and large (the index): 2 MiB granules and large folios,
  /// mapped whole where the kernel can, so lookups miss the TLB less.
  RandomLarge,
  /// Read at random and small (the action cache): 64 KiB granules, no read
  /// ahead.
  RandomSmall,
};

class MappedFile {
public:
  /// Opens the file Name in Dir (never through a symbolic link) and maps
  /// Capacity bytes of it, or the whole file if it is larger.
  static Expected<std::unique_ptr<MappedFile>> open(const DirHandle &Dir, std::string_view Name,
                                                    uint64_t Capacity, FileUse Use,
                                                    StoreAccess Access);
  ~MappedFile();
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;

  char *base() const { return Base; }
  uint64_t capacity() const { return Capacity; }
  const std::string &path() const { return Path; }
  int fd() const { return FD; }
  bool readOnly() const { return ReadOnly; }

  /// Current size of the file, read from the file system.
  Expected<uint64_t> querySize() const;
  /// The largest size this instance knows the file has.
  uint64_t knownSize() const { return KnownSize.load(std::memory_order_acquire); }
  /// True when [Offset, Offset + Size) lies inside both the file and the
  /// mapping; asks the file system when the cached size is too small.
  bool inBounds(uint64_t Offset, uint64_t Size) const;

  /// Makes the file at least End bytes long. Growth happens under an exclusive
  /// flock so that concurrent growers, in any process, only ever extend it.
  Error ensureSize(uint64_t End);
  /// The same with the exclusive flock already held by the caller.
  Error growLocked(uint64_t End);
  /// Takes and gives back what ensureSize holds while it grows the file (this
  /// instance's mutex, the exclusive flock, then this process's record lock
  /// on the file), for a caller that extends the file by writing past its
  /// end itself.
  Error lockGrowth();
  void unlockGrowth();

  /// Writes the pieces, in order, at Offset with pwritev (repeated until all
  /// is written). Bytes written this way are seen through the mapping too:
  /// both are the same page cache. A write past the end extends the file.
  Error writeAt(uint64_t Offset, std::span<const iovec> Pieces);

  /// Whole-file advisory locks (flock), shared by every process.
  Error lockExclusive();
  Error lockShared();
  void unlock();

private:
  using FileKey = std::pair<dev_t, ino_t>;
  MappedFile(std::string Path, int FD, FileKey Key, char *Base, uint64_t Capacity, uint64_t Size,
             uint64_t Granule, bool GrowInSteps, bool ReadOnly);
  void noteSize(uint64_t Size) const;
  Error lockProcesses();
  void unlockProcesses();
  /// Counts the record lock as no longer held by this process's growths.
  void releaseRecordLock();
  /// Closes a descriptor of the file Key once no growth here holds its
  /// record lock.
  static void closeFile(int FD, FileKey Key);
  /// Around fork: every open file's growth mutex, so that the child gets
  /// none held by a thread it does not have.
  static void lockAllGrowthForFork();
  static void unlockAllGrowthAfterFork();

  std::string Path;
  int FD;
  FileKey Key; // the file's device and inode
  char *Base;
  uint64_t Capacity;
  uint64_t Granule;  // the file grows by multiples of this
  bool GrowInSteps;  // by an eighth of its size at least, else as asked
  bool ReadOnly;
  mutable std::atomic<uint64_t> KnownSize;
  // flock excludes other open file descriptions only; threads of this
  // instance share one, so they also take this mutex to grow the file, and
  // a process forked from this one shares it too, so growth also takes a
  // record lock (fcntl), which is held per process, once the process has
  // forked at all (HoldsRecordLock: taken for the growth in progress). A
  // record lock is released by closing any descriptor of the file in the
  // process, so closing waits for the growths holding it (see MappedFile.cpp).
  std::mutex GrowMutex;
  bool HoldsRecordLock = false;
};

} // namespace vorn::cas::ondisk
