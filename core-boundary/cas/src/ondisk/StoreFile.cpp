#include "StoreFile.h"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <system_error>
#include <vector>

namespace vorn::cas::ondisk {

uint64_t computeHeaderCheck(const StoreHeader &H) {
  const auto *P = reinterpret_cast<const uint8_t *>(&H);
  uint64_t V = 0xcbf29ce484222325ull;
  for (size_t I = 0; I < offsetof(StoreHeader, Check); ++I)
    V = (V ^ P[I]) * 0x100000001b3ull;
  return V;
}

namespace {

std::string hashText(std::string_view Name, uint64_t Size) {
  return std::string(Name) + " (" + std::to_string(Size) + " bytes)";
}

Error headerError(const std::string &Path, std::string Msg) {
  return createFileError(Path, createError(ErrorKind::Corrupt, std::move(Msg)));
}

// Checks a header page read from a file of at least StoreHeaderSize bytes.
Error checkHeader(const std::string &Path, const StoreHeader &H, const StoreFileKind &Kind,
                  std::string_view HashName, unsigned HashSize, uint64_t FileSize) {
  static const char Zero[sizeof(StoreHeader)] = {};
  if (std::memcmp(&H, Zero, sizeof(H)) == 0)
    return headerError(Path, "header is zeroed");
  if (std::memcmp(H.Magic, Kind.Magic.data(), sizeof(H.Magic)) != 0)
    return headerError(Path, "bad magic: not a " + std::string(Kind.Description) + " file");
  if (H.Version != StoreFileVersion)
    return headerError(Path, "unsupported version " + std::to_string(H.Version) +
                                 ": written in store format version " +
                                 std::to_string(H.Version) + ", this build reads version " +
                                 std::to_string(StoreFileVersion) + " only");
  if (H.Check != computeHeaderCheck(H))
    return headerError(Path, "header checksum mismatch at offset 0");
  if (H.HeaderSize != StoreHeaderSize || H.TableBits != Kind.TableBits)
    return headerError(Path, "unexpected header geometry");
  std::string_view Recorded(H.HashName, strnlen(H.HashName, HashNameField));
  if (Recorded != HashName || H.HashSize != HashSize)
    return headerError(Path, "created with hash " + hashText(Recorded, H.HashSize) +
                                 ", opened with " + hashText(HashName, HashSize));
  uint64_t End = std::atomic_ref<const uint64_t>(H.AllocEnd).load(std::memory_order_acquire);
  if (End < Kind.InitialAllocEnd || End % 8 != 0)
    return headerError(Path, "allocation pointer " + std::to_string(End) +
                                 " at offset 48 is invalid");
  if (End > FileSize)
    return headerError(Path, "allocation pointer " + std::to_string(End) +
                                 " at offset 48 is beyond the end of the file (" +
                                 std::to_string(FileSize) + " bytes): file is truncated");
  return Error::success();
}

Error writeAll(int FD, const char *P, size_t N, const std::string &Path) {
  off_t Off = 0;
  while (N) {
    ssize_t W = ::pwrite(FD, P, N, Off);
    if (W < 0 && errno == EINTR)
      continue;
    if (W <= 0) {
      int E = errno;
      return createFileError(Path, std::error_code(E ? E : EIO, std::generic_category()));
    }
    P += W;
    N -= static_cast<size_t>(W);
    Off += W;
  }
  return Error::success();
}

} // namespace

Expected<std::unique_ptr<StoreFile>> StoreFile::open(const DirHandle &Dir, std::string_view Name,
                                                     const StoreFileKind &Kind,
                                                     std::string_view HashName, unsigned HashSize,
                                                     uint64_t Capacity, FileUse Use,
                                                     StoreAccess Access) {
  if (HashName.size() >= HashNameField || HashName.empty())
    return createStringError(std::errc::invalid_argument,
                             "invalid hash name '" + std::string(HashName) + "'");
  Expected<std::unique_ptr<MappedFile>> MF =
      MappedFile::open(Dir, Name, Capacity, Use, Access);
  if (!MF)
    return MF.takeError();
  MappedFile &F = **MF;
  const auto &H = *reinterpret_cast<const StoreHeader *>(F.base());

  // Most openings find a complete file and need only a shared lock.
  if (Error E = F.lockShared())
    return E;
  Expected<uint64_t> Size = F.querySize();
  if (!Size) {
    F.unlock();
    return Size.takeError();
  }
  if (*Size >= Kind.InitialAllocEnd) {
    Error E = checkHeader(F.path(), H, Kind, HashName, HashSize, *Size);
    F.unlock();
    if (E)
      return E;
    return std::unique_ptr<StoreFile>(new StoreFile(std::move(*MF)));
  }
  F.unlock();
  // Files of a generation are complete before it is renamed into place, so
  // only a file being created may be short; any other short file lost bytes.
  if (Access != StoreAccess::Create) {
    if (*Size < StoreHeaderSize)
      return headerError(F.path(), "file is truncated: " + std::to_string(*Size) +
                                       " bytes, the header needs " +
                                       std::to_string(StoreHeaderSize));
    if (Error E = checkHeader(F.path(), H, Kind, HashName, HashSize, *Size))
      return E;
    return headerError(F.path(), "file is truncated: " + std::to_string(*Size) +
                                     " bytes, its tables need " +
                                     std::to_string(Kind.InitialAllocEnd));
  }

  if (Error E = F.lockExclusive())
    return E;
  Error Result = [&]() -> Error {
    Expected<uint64_t> Size = F.querySize();
    if (!Size)
      return Size.takeError();
    if (*Size == 0) {
      // The header goes in with one single-page write before the file is
      // extended: a killed creator leaves an empty file or a whole header.
      std::vector<char> Page(StoreHeaderSize, 0);
      auto &NH = *reinterpret_cast<StoreHeader *>(Page.data());
      std::memcpy(NH.Magic, Kind.Magic.data(), sizeof(NH.Magic));
      NH.Version = StoreFileVersion;
      NH.HeaderSize = StoreHeaderSize;
      NH.HashSize = HashSize;
      NH.TableBits = Kind.TableBits;
      std::memcpy(NH.HashName, HashName.data(), HashName.size());
      NH.Check = computeHeaderCheck(NH);
      NH.AllocEnd = Kind.InitialAllocEnd;
      if (Error E = writeAll(F.fd(), Page.data(), Page.size(), F.path()))
        return E;
      *Size = StoreHeaderSize;
    } else if (*Size < StoreHeaderSize) {
      return headerError(F.path(), "file is truncated: " + std::to_string(*Size) +
                                       " bytes, the header needs " +
                                       std::to_string(StoreHeaderSize));
    }
    // A creator killed after writing the header leaves the file short.
    if (*Size < Kind.InitialAllocEnd)
      if (Error E = F.growLocked(Kind.InitialAllocEnd))
        return E;
    Expected<uint64_t> NewSize = F.querySize();
    if (!NewSize)
      return NewSize.takeError();
    return checkHeader(F.path(), H, Kind, HashName, HashSize, *NewSize);
  }();
  F.unlock();
  if (Result)
    return Result;
  return std::unique_ptr<StoreFile>(new StoreFile(std::move(*MF)));
}

namespace {

std::atomic<uint64_t> NextInstanceID{1};

// Bumped in a forked child: chunks reserved before the fork belong to the
// parent, which keeps writing into them.
std::atomic<uint64_t> ForkEpoch{0};
void noteFork() { ForkEpoch.fetch_add(1, std::memory_order_relaxed); }
const bool ForkHandlerInstalled = [] {
  pthread_atfork(nullptr, nullptr, noteFork);
  return true;
}();

struct ThreadChunk {
  uint64_t Owner = 0; // StoreFile::InstanceID
  uint64_t Epoch = 0;
  uint64_t Cur = 0, End = 0;
  uint64_t Written = 0; // chunk bytes this thread took so far
};

constexpr size_t ChunksPerThread = 8;
thread_local ThreadChunk Chunks[ChunksPerThread];
thread_local unsigned NextVictim = 0;

struct ThreadTicket {
  uint64_t Owner = 0; // StoreFile::InstanceID
  uint64_t Epoch = 0;
  uint64_t Ticket = 0;
};
constexpr size_t TicketsPerThread = 4;
thread_local ThreadTicket Tickets[TicketsPerThread];
thread_local unsigned NextTicketVictim = 0;

} // namespace

StoreFile::StoreFile(std::unique_ptr<MappedFile> File)
    : File(std::move(File)), InstanceID(NextInstanceID.fetch_add(1)),
      OpenEpoch(ForkEpoch.load(std::memory_order_relaxed)) {
  (void)ForkHandlerInstalled;
}

void StoreFile::giveBackChunks() {
  // The unused end of this thread's chunk goes back when nothing was
  // allocated after it: a process that stores a few objects (a compile-cache
  // call) would otherwise leave most of a chunk unused in every file.
  if (!File || File->readOnly())
    return;
  uint64_t Epoch = ForkEpoch.load(std::memory_order_relaxed);
  for (ThreadChunk &T : Chunks) {
    if (T.Owner != InstanceID || T.Epoch != Epoch)
      continue;
    uint64_t Expected = T.End;
    allocEnd().compare_exchange_strong(Expected, T.Cur, std::memory_order_acq_rel,
                                       std::memory_order_relaxed);
    T = ThreadChunk{};
  }
}

std::atomic_ref<uint64_t> StoreFile::writers() const {
  return std::atomic_ref<uint64_t>(reinterpret_cast<StoreHeader *>(base())->Writers);
}

uint64_t StoreFile::writerTicket() {
  uint64_t Epoch = ForkEpoch.load(std::memory_order_relaxed);
  for (const ThreadTicket &T : Tickets)
    if (T.Owner == InstanceID && T.Epoch == Epoch)
      return T.Ticket;
  uint64_t Ticket = 0;
  if (!File->readOnly()) {
    Ticket = writers().fetch_add(1, std::memory_order_relaxed);
    // A forked child's tickets are not the parent's to give back.
    if (Epoch == OpenEpoch)
      TicketsTaken.fetch_add(1, std::memory_order_relaxed);
  }
  Tickets[NextTicketVictim] = ThreadTicket{InstanceID, Epoch, Ticket};
  NextTicketVictim = (NextTicketVictim + 1) % TicketsPerThread;
  return Ticket;
}

void StoreFile::notePreparer(uint64_t Size, bool Large) {
  if (PrepareAhead == 0)
    return;
  // A forked child has no preparer thread; the parent's is not its own.
  if (ForkEpoch.load(std::memory_order_relaxed) != OpenEpoch)
    return;
  PagePreparer *P = Preparer.load(std::memory_order_acquire);
  if (!P) {
    if (!Large)
      return;
    uint64_t Before = HandedOut.fetch_add(Size, std::memory_order_relaxed);
    if (Before + Size < PrepareAfter)
      return;
    std::unique_ptr<PagePreparer> New;
    try {
      New = std::make_unique<PagePreparer>(*this, PrepareAhead);
    } catch (const std::system_error &) {
      return; // no thread to be had: the writers prepare their own pages
    }
    if (Preparer.compare_exchange_strong(P, New.get(), std::memory_order_acq_rel))
      P = New.release();
  }
  P->nudge(usedSize());
}

bool StoreFile::hasPreparedRoomFor(uint64_t Size) const {
  if (ForkEpoch.load(std::memory_order_relaxed) != OpenEpoch)
    return false;
  const PagePreparer *P = Preparer.load(std::memory_order_acquire);
  uint64_t Used = usedSize();
  return P && P->ready() > Used && Size <= P->ready() - Used;
}

StoreFile::~StoreFile() {
  // The preparer first: it uses the mapping. In a forked child it is the
  // parent's thread (not running here), so its memory is left alone.
  if (PagePreparer *P = Preparer.load(std::memory_order_acquire))
    if (ForkEpoch.load(std::memory_order_relaxed) == OpenEpoch)
      delete P;
  giveBackChunks();
  // Given back only by the process that took them; a count damaged below
  // them (it is not checked) is left alone rather than wrapped.
  uint64_t Mine = TicketsTaken.load(std::memory_order_relaxed);
  if (Mine == 0 || ForkEpoch.load(std::memory_order_relaxed) != OpenEpoch)
    return;
  std::atomic_ref<uint64_t> W = writers();
  uint64_t Cur = W.load(std::memory_order_relaxed);
  while (!W.compare_exchange_weak(Cur, Cur >= Mine ? Cur - Mine : 0, std::memory_order_relaxed)) {
  }
}

Expected<uint64_t> StoreFile::reserveChunk(uint64_t ChunkSize) {
  // Chunks start on a page boundary so that no page is shared by two
  // threads; the bytes skipped to get there stay unused.
  std::atomic_ref<uint64_t> End = allocEnd();
  uint64_t Cur = End.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t Start = (Cur + 4095) & ~uint64_t(4095);
    if (Start > File->capacity() || ChunkSize > File->capacity() - Start)
      return createFileError(path(), createStringError(std::errc::file_too_large,
                                                       "store file is full: capacity " +
                                                           std::to_string(File->capacity())));
    if (Error E = File->ensureSize(Start + ChunkSize))
      return E;
    if (End.compare_exchange_weak(Cur, Start + ChunkSize, std::memory_order_acq_rel,
                                  std::memory_order_relaxed))
      return Start;
  }
}

void StoreFile::populate(uint64_t Start, uint64_t Size) {
#ifdef MADV_POPULATE_WRITE
  // One call instead of a fault per page; failure only costs speed.
  if (Populate)
    ::madvise(File->base() + Start, Size, MADV_POPULATE_WRITE);
#else
  (void)Start;
  (void)Size;
#endif
}

Expected<uint64_t> StoreFile::allocateChunk(uint64_t Size) {
  Expected<uint64_t> C = reserveChunk(Size);
  if (C) {
    populate(*C, Size);
    notePreparer(Size, /*Large=*/false);
  }
  return C;
}

Expected<uint64_t> StoreFile::writeRecord(uint64_t Size, std::span<const iovec> Pieces) {
  if (File->readOnly())
    return readOnlyError();
  std::atomic_ref<uint64_t> End = allocEnd();
  for (;;) {
    // Where the file has room, the record takes its space like any other.
    uint64_t Cur = End.load(std::memory_order_relaxed);
    if (Size > File->capacity() || Cur > File->capacity() - Size)
      return createFileError(path(), createStringError(std::errc::file_too_large,
                                                       "store file is full: capacity " +
                                                           std::to_string(File->capacity())));
    if (Cur + Size <= File->knownSize()) {
      if (!End.compare_exchange_weak(Cur, Cur + Size, std::memory_order_acq_rel,
                                     std::memory_order_relaxed))
        continue;
      notePreparer(Size, /*Large=*/true);
      if (Error E = File->writeAt(Cur, Pieces))
        return E;
      return Cur;
    }
    // Otherwise it goes where the file ends, under the lock that growth
    // takes, so that no grower writes zeros over it: first the rest of the
    // file is handed out to it (AllocEnd up to the size read under the
    // lock), then the record is written from AllocEnd on, extending the
    // file, and only then does AllocEnd move past it, so that AllocEnd never
    // passes the end of the file. A writer handed space in the stretch the
    // record made (it saw the larger size first) wins the last step, and the
    // record, never published, is written again elsewhere; that writer's
    // space holds the record's bytes (as does the file's end after a writer
    // killed before the last step), hence allocate's caveat.
    if (Error E = File->lockGrowth())
      return E;
    Expected<uint64_t> Result = [&]() -> Expected<uint64_t> {
      Expected<uint64_t> FileSize = File->querySize();
      if (!FileSize)
        return FileSize.takeError();
      if (*FileSize % 8 != 0) // a failed write stopped mid-way
        if (Error E = File->growLocked((*FileSize + 7) & ~uint64_t(7)))
          return E;
      uint64_t Start = End.load(std::memory_order_relaxed);
      if (Start + Size <= File->knownSize())
        return uint64_t(0); // room after all: claim it as above
      if (Start > File->capacity() || Size > File->capacity() - Start)
        return uint64_t(0); // reported above
      uint64_t Tail = File->knownSize();
      while (Start < Tail && !End.compare_exchange_weak(Start, Tail, std::memory_order_acq_rel,
                                                        std::memory_order_relaxed)) {
      }
      if (Start > Tail) // impossible while growth is locked; look again
        return uint64_t(0);
      if (Error E = File->writeAt(Start, Pieces))
        return E;
      uint64_t Claimed = std::max(Start, Tail);
      if (!End.compare_exchange_strong(Claimed, Start + Size, std::memory_order_acq_rel,
                                       std::memory_order_relaxed))
        return uint64_t(0); // lost to a writer that took the new space
      return Start;
    }();
    File->unlockGrowth();
    if (!Result)
      return Result.takeError();
    if (*Result != 0) {
      notePreparer(Size, /*Large=*/true);
      return *Result;
    }
  }
}

Expected<uint64_t> StoreFile::allocateLocal(uint64_t Size) {
  if (File->readOnly())
    return readOnlyError();
  if (MaxChunk == 0 || Size > MaxChunk / 4)
    return allocate(Size);
  uint64_t Epoch = ForkEpoch.load(std::memory_order_relaxed);
  ThreadChunk *C = nullptr;
  for (ThreadChunk &T : Chunks)
    if (T.Owner == InstanceID && T.Epoch == Epoch) {
      C = &T;
      break;
    }
  if (C && C->End - C->Cur >= Size) {
    uint64_t Off = C->Cur;
    C->Cur += Size;
    return Off;
  }
  // A chunk is at most a quarter of what the thread wrote before, so the
  // part left unused when it stops is small next to what it stored.
  uint64_t Written = C ? C->Written : 0;
  uint64_t Want = std::clamp((Written / 4) & ~uint64_t(4095), MinChunk, MaxChunk);
  Want = std::max(Want, (Size + 4095) & ~uint64_t(4095));
  Expected<uint64_t> Start = allocateChunk(Want);
  if (!Start)
    return Start.takeError();
  if (!C) {
    C = &Chunks[NextVictim];
    NextVictim = (NextVictim + 1) % ChunksPerThread;
  }
  *C = ThreadChunk{InstanceID, Epoch, *Start + Size, *Start + Want, Written + Want};
  return *Start;
}

Error StoreFile::readOnlyError() const {
  return readOnlyStoreError(path());
}

Expected<uint64_t> StoreFile::allocate(uint64_t Size) {
  if (File->readOnly())
    return readOnlyError();
  std::atomic_ref<uint64_t> End = allocEnd();
  uint64_t Cur = End.load(std::memory_order_relaxed);
  for (;;) {
    if (Size > File->capacity() || Cur > File->capacity() - Size)
      return createFileError(path(), createStringError(std::errc::file_too_large,
                                                       "store file is full: capacity " +
                                                           std::to_string(File->capacity())));
    // The file grows before the pointer moves, so AllocEnd never passes the
    // end of the file, whoever dies in between.
    if (Error E = File->ensureSize(Cur + Size))
      return E;
    if (End.compare_exchange_weak(Cur, Cur + Size, std::memory_order_acq_rel,
                                  std::memory_order_relaxed)) {
      notePreparer(Size, /*Large=*/true);
      return Cur;
    }
  }
}

} // namespace vorn::cas::ondisk
