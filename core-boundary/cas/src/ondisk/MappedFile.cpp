#include "MappedFile.h"

#include "vorn/cas/ondisk/StoreFaults.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <pthread.h>
#include <set>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::cas::ondisk {

namespace {
constexpr uint64_t SmallGranule = 64 * 1024;
constexpr uint64_t LargePage = 2ull << 20;
constexpr uint64_t MaxGrowStep = 64ull << 20;
// The source of the zeros a file grows with. Never written, so every page of
// it is the kernel's one zero page and reading it stays in the cache.
alignas(4096) char Zeros[1 << 20];

Error fileErrno(const std::string &Path, const char *What) { return errnoError(Path, What); }

// The byte whose record lock growth takes, far past any file's end (record
// locks need no bytes there).
constexpr off_t GrowthLockByte = off_t(1) << 62;

// Every MappedFile open in this process, for the fork handlers. Never
// destroyed, so that a file closed by a static object at exit still finds
// them.
std::mutex &openFilesMutex() {
  static std::mutex *M = new std::mutex;
  return *M;
}
std::set<MappedFile *> &openFiles() {
  static std::set<MappedFile *> *Files = new std::set<MappedFile *>;
  return *Files;
}
// The growth record locks this process holds, per file (device and inode).
// A record lock belongs to the process and the file, and closing any
// descriptor of the file in the process releases it: so a descriptor of a
// file is closed only while no growth of that file holds its record lock
// here, and no growth takes it while one is being closed. Never destroyed,
// like the list above.
struct RecordLocks {
  std::mutex M;
  std::condition_variable Released;
  std::map<std::pair<dev_t, ino_t>, unsigned> Held;
};
RecordLocks &recordLocks() {
  static RecordLocks *R = new RecordLocks;
  return *R;
}
std::once_flag ForkHandlersInstalled;
// Set once this process has forked (in the child too): before that, no
// other process shares this process's open files, and flock suffices.
std::atomic<bool> HasForked{false};

uint64_t roundUp(uint64_t V, uint64_t A) { return (V + A - 1) / A * A; }
} // namespace

MappedFile::MappedFile(std::string Path, int FD, FileKey Key, char *Base, uint64_t Capacity,
                       uint64_t Size, uint64_t Granule, bool GrowInSteps, bool ReadOnly)
    : Path(std::move(Path)), FD(FD), Key(Key), Base(Base), Capacity(Capacity), Granule(Granule),
      GrowInSteps(GrowInSteps), ReadOnly(ReadOnly), KnownSize(Size) {
  std::call_once(ForkHandlersInstalled, [] {
    ::pthread_atfork(lockAllGrowthForFork, unlockAllGrowthAfterFork, unlockAllGrowthAfterFork);
  });
  std::lock_guard<std::mutex> Guard(openFilesMutex());
  openFiles().insert(this);
}

MappedFile::~MappedFile() {
  {
    std::lock_guard<std::mutex> Guard(openFilesMutex());
    openFiles().erase(this);
  }
  ::munmap(Base, Capacity);
  closeFile(FD, Key);
}

void MappedFile::closeFile(int FD, FileKey Key) {
  // Not while a growth of this file, through another opening in this
  // process, holds the record lock that the close would release.
  RecordLocks &R = recordLocks();
  std::unique_lock<std::mutex> Guard(R.M);
  R.Released.wait(Guard, [&] { return !R.Held.count(Key); });
  ::close(FD);
}

// A fork waits for the growths in progress (each holds its file's mutex)
// and lets none start until it is done. The child's only thread is the one
// that forked, which gives the mutexes back in both processes.
void MappedFile::lockAllGrowthForFork() {
  HasForked.store(true, std::memory_order_relaxed);
  openFilesMutex().lock();
  for (MappedFile *F : openFiles())
    F->GrowMutex.lock();
  recordLocks().M.lock();
}

void MappedFile::unlockAllGrowthAfterFork() {
  recordLocks().M.unlock();
  for (MappedFile *F : openFiles())
    F->GrowMutex.unlock();
  openFilesMutex().unlock();
}

Expected<std::unique_ptr<MappedFile>> MappedFile::open(const DirHandle &Dir, std::string_view Name,
                                                       uint64_t Capacity, FileUse Use,
                                                       StoreAccess Access) {
  bool ReadOnly = Access == StoreAccess::ReadOnly;
  std::string Path = Dir.path(Name);
  Expected<std::optional<int>> Opened = Dir.openFileIfExists(
      Name, ReadOnly ? O_RDONLY : (O_RDWR | (Access == StoreAccess::Create ? O_CREAT : 0)));
  if (!Opened)
    return Opened.takeError();
  // Only a file being created may be missing: a generation is whole.
  if (!*Opened)
    return createFileError(Path, createError(ErrorKind::Corrupt,
                                             "cannot open: No such file or directory; the "
                                             "generation has lost a file"));
  int FD = **Opened;
  struct stat St;
  if (::fstat(FD, &St) != 0) {
    Error E = fileErrno(Path, "cannot stat");
    ::close(FD);
    return E;
  }
  if (!S_ISREG(St.st_mode)) {
    ::close(FD);
    return createFileError(Path, createStringError(std::errc::invalid_argument,
                                                   "not a regular file"));
  }
  uint64_t Size = static_cast<uint64_t>(St.st_size);
  uint64_t Granule = Use == FileUse::RandomLarge ? LargePage : SmallGranule;
  Capacity = std::max(roundUp(Capacity, LargePage), roundUp(Size, LargePage));
  // Reserve room to place the mapping on a 2 MiB boundary, so that large
  // folios can be mapped whole.
  void *Area = ::mmap(nullptr, Capacity + LargePage, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (Area == MAP_FAILED) {
    Error E = fileErrno(Path, "cannot reserve address space to map");
    closeFile(FD, {St.st_dev, St.st_ino});
    return E;
  }
  uintptr_t Start = roundUp(reinterpret_cast<uintptr_t>(Area), LargePage);
  void *P = MAP_FAILED;
  if (int E = faults::injected(faults::Operation::Map, Path.c_str()))
    errno = E;
  else
    P = ::mmap(reinterpret_cast<void *>(Start), Capacity,
               ReadOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE | MAP_FIXED,
               FD, 0);
  if (P == MAP_FAILED) {
    Error E = fileErrno(Path, "cannot map");
    ::munmap(Area, Capacity + LargePage);
    closeFile(FD, {St.st_dev, St.st_ino});
    return E;
  }
  uintptr_t AreaStart = reinterpret_cast<uintptr_t>(Area);
  if (Start > AreaStart)
    ::munmap(Area, Start - AreaStart);
  if (AreaStart + LargePage > Start)
    ::munmap(reinterpret_cast<void *>(Start + Capacity), AreaStart + LargePage - Start);
  // The action cache must not read ahead. The index takes large folios for
  // its lookups. The data pool does not: fresh large folios are slower to
  // fill than small pages (measured: about half the speed of storing 1 KiB
  // objects on one thread), and its records are read one at a time.
  if (Use == FileUse::RandomLarge)
    ::madvise(P, Capacity, MADV_HUGEPAGE);
  else if (Use == FileUse::RandomSmall)
    ::madvise(P, Capacity, MADV_RANDOM);
  return std::unique_ptr<MappedFile>(
      new MappedFile(std::move(Path), FD, {St.st_dev, St.st_ino}, static_cast<char *>(P),
                     Capacity, Size, Granule, /*GrowInSteps=*/Use != FileUse::Appended,
                     ReadOnly));
}

Expected<uint64_t> MappedFile::querySize() const {
  struct stat St;
  if (::fstat(FD, &St) != 0)
    return fileErrno(Path, "cannot stat");
  if (int E = faults::injected(faults::Operation::SizeRead, Path.c_str())) {
    errno = E;
    return fileErrno(Path, "cannot stat");
  }
  uint64_t Size = static_cast<uint64_t>(St.st_size);
  noteSize(Size);
  return Size;
}

void MappedFile::noteSize(uint64_t Size) const {
  uint64_t Old = KnownSize.load(std::memory_order_relaxed);
  while (Old < Size &&
         !KnownSize.compare_exchange_weak(Old, Size, std::memory_order_release,
                                          std::memory_order_relaxed)) {
  }
}

bool MappedFile::inBounds(uint64_t Offset, uint64_t Size) const {
  if (Offset > Capacity || Size > Capacity - Offset)
    return false;
  uint64_t End = Offset + Size;
  if (End <= KnownSize.load(std::memory_order_acquire))
    return true;
  // Another instance may have grown the file since we last looked.
  struct stat St;
  if (::fstat(FD, &St) != 0)
    return false;
  noteSize(static_cast<uint64_t>(St.st_size));
  return End <= static_cast<uint64_t>(St.st_size);
}

Error MappedFile::writeAt(uint64_t Offset, std::span<const iovec> Pieces) {
  if (ReadOnly)
    return readOnlyStoreError(Path);
  iovec Rest[4];
  if (Pieces.size() > std::size(Rest))
    return createStringError(std::errc::invalid_argument,
                             "'" + Path + "': too many pieces for one write");
  size_t N = 0;
  for (const iovec &P : Pieces)
    if (P.iov_len)
      Rest[N++] = P;
  iovec *Cur = Rest;
  while (N) {
    ssize_t W;
    if (int E = faults::injected(faults::Operation::Write, Path.c_str())) {
      errno = E;
      W = -1;
    } else {
      W = ::pwritev(FD, Cur, static_cast<int>(N), static_cast<off_t>(Offset));
    }
    if (W < 0 && errno == EINTR)
      continue;
    if (W <= 0) {
      if (W == 0)
        errno = EIO;
      return fileErrno(Path, ("cannot write at offset " + std::to_string(Offset)).c_str());
    }
    Offset += static_cast<uint64_t>(W);
    noteSize(Offset);
    for (size_t Done = static_cast<size_t>(W); Done;) {
      size_t Take = std::min(Done, Cur->iov_len);
      Cur->iov_base = static_cast<char *>(Cur->iov_base) + Take;
      Cur->iov_len -= Take;
      Done -= Take;
      if (Cur->iov_len == 0) {
        ++Cur;
        --N;
      }
    }
  }
  return Error::success();
}

Error MappedFile::lockExclusive() {
  while (::flock(FD, LOCK_EX) != 0)
    if (errno != EINTR)
      return fileErrno(Path, "cannot lock");
  return Error::success();
}

Error MappedFile::lockShared() {
  while (::flock(FD, LOCK_SH) != 0)
    if (errno != EINTR)
      return fileErrno(Path, "cannot lock");
  return Error::success();
}

void MappedFile::unlock() { ::flock(FD, LOCK_UN); }

Error MappedFile::lockProcesses() {
  // Under GrowMutex, which a fork also waits for: the answer cannot change
  // between here and unlockProcesses.
  HoldsRecordLock = HasForked.load(std::memory_order_relaxed);
  if (!HoldsRecordLock)
    return Error::success();
  {
    std::lock_guard<std::mutex> Guard(recordLocks().M);
    ++recordLocks().Held[Key];
  }
  struct flock L = {};
  L.l_type = F_WRLCK;
  L.l_whence = SEEK_SET;
  L.l_start = GrowthLockByte;
  L.l_len = 1;
  while (::fcntl(FD, F_SETLKW, &L) != 0)
    if (errno != EINTR) {
      Error E = fileErrno(Path, "cannot lock");
      releaseRecordLock();
      return E;
    }
  return Error::success();
}

void MappedFile::releaseRecordLock() {
  HoldsRecordLock = false;
  RecordLocks &R = recordLocks();
  std::lock_guard<std::mutex> Guard(R.M);
  auto It = R.Held.find(Key);
  if (--It->second == 0) {
    R.Held.erase(It);
    R.Released.notify_all();
  }
}

void MappedFile::unlockProcesses() {
  if (!HoldsRecordLock)
    return;
  struct flock L = {};
  L.l_type = F_UNLCK;
  L.l_whence = SEEK_SET;
  L.l_start = GrowthLockByte;
  L.l_len = 1;
  ::fcntl(FD, F_SETLK, &L);
  releaseRecordLock();
}

Error MappedFile::lockGrowth() {
  GrowMutex.lock();
  if (Error E = lockExclusive()) {
    GrowMutex.unlock();
    return E;
  }
  if (Error E = lockProcesses()) {
    unlock();
    GrowMutex.unlock();
    return E;
  }
  return Error::success();
}

void MappedFile::unlockGrowth() {
  unlockProcesses();
  unlock();
  GrowMutex.unlock();
}

Error MappedFile::ensureSize(uint64_t End) {
  if (End <= KnownSize.load(std::memory_order_acquire))
    return Error::success();
  if (End > Capacity)
    return growLocked(End); // reports the full file
  if (Error E = lockGrowth())
    return E;
  Error Result = growLocked(End);
  unlockGrowth();
  return Result;
}

Error MappedFile::growLocked(uint64_t End) {
  if (ReadOnly)
    return readOnlyStoreError(Path);
  if (End > Capacity)
    return createFileError(
        Path, createStringError(std::errc::file_too_large,
                                "store file is full: " + std::to_string(End) +
                                    " bytes needed, capacity " + std::to_string(Capacity)));
  Expected<uint64_t> Cur = querySize();
  if (!Cur)
    return Cur.takeError();
  if (*Cur >= End)
    return Error::success();
  // Steps of an eighth of the size: few growths, and little space reserved
  // ahead of the writers (it counts as used disk space). A file appended to
  // grows only as far as asked, one granule at a time: the zeros are written
  // just before the writer writes over them, while their cache lines are
  // still in the processor's cache (measured: about 1.7 times the 1 KiB
  // objects stored per second and half the processor time of steps of an
  // eighth, which leave the writer to miss on every line).
  uint64_t Step = GrowInSteps ? std::clamp(*Cur / 8, Granule, MaxGrowStep) : Granule;
  uint64_t NewSize =
      std::min(std::max(roundUp(End, Granule), (*Cur + Step) / Granule * Granule), Capacity);
  // The new space is written with zeros (pwrite) rather than allocated
  // (fallocate): pages a write creates are in the page cache and dirty at
  // once, so the writers' later stores through the mapping take only minor
  // faults, where pages of allocated but unwritten space are each read in
  // and zeroed by the fault itself (measured: several times slower, all on
  // the writer's path). The blocks are reserved by the write, so a full disk
  // is an error here rather than a fault when a page of the mapping is first
  // written. Writing zeros is safe only past the end of the file, which
  // nobody has been handed space in: the size was read under the exclusive
  // lock, and the kernel raises the size only after each page is written,
  // so a writer that sees the larger size finds that page's zeros there.
  uint64_t Off = *Cur;
  while (Off < NewSize) {
    if (int E = faults::injected(faults::Operation::Grow, Path.c_str())) {
      errno = E;
      return fileErrno(Path, "cannot grow");
    }
    size_t N = static_cast<size_t>(std::min<uint64_t>(NewSize - Off, sizeof(Zeros)));
    ssize_t W = ::pwrite(FD, Zeros, N, static_cast<off_t>(Off));
    if (W < 0 && errno == EINTR)
      continue;
    if (W <= 0) {
      if (W == 0)
        errno = ENOSPC;
      // What was written stays: the file only grew, and the size is again
      // whatever the kernel recorded.
      return fileErrno(Path, "cannot grow");
    }
    Off += static_cast<uint64_t>(W);
  }
  noteSize(NewSize);
  return Error::success();
}

} // namespace vorn::cas::ondisk
