// The header every store file starts with, and opening a store file.
//
// Layout of the first page (little-endian, see docs/ondisk-format.md):
//
//   0  Magic[8]       "VORNIDX\0", "VORNKV\0\0" or "VORNDAT\0"
//   8  Version        u32, StoreFileVersion
//  12  HeaderSize     u32, 4096: records start here
//  16  HashSize       u32, digest bytes
//  20  TableBits      u32, trie files: bits of the root table; else 0
//  24  HashName[16]   NUL-padded
//  40  Check          u64, FNV-1a of bytes 0..39
//  48  AllocEnd       u64, bump pointer; changes
//  56  Writers        u64, in the first data stripe: writer tickets taken
#pragma once

#include "MappedFile.h"
#include "PagePreparer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vorn::cas::ondisk {

/// The store format version, the same in every store file. 3: the data pool
/// in stripes, index values naming stripe and offset. 4: the index's root
/// table of 2^18 slots. 5: data records without the owner field (8- and
/// 16-byte headers), the owner seeding their checksum. 6: the checksum
/// seeded with the data's own hash, so that a writer hashes the data before
/// it knows the object's ID.
inline constexpr uint32_t StoreFileVersion = 6;
inline constexpr uint64_t StoreHeaderSize = 4096;
inline constexpr size_t HashNameField = 16;

struct StoreHeader {
  char Magic[8];
  uint32_t Version;
  uint32_t HeaderSize;
  uint32_t HashSize;
  uint32_t TableBits;
  char HashName[HashNameField];
  uint64_t Check;
  uint64_t AllocEnd;
  uint64_t Writers;
};
static_assert(sizeof(StoreHeader) == 64);

/// What a file of one kind looks like when it is created.
struct StoreFileKind {
  std::string_view Magic; // 8 bytes with the NULs
  std::string_view Description;
  uint32_t TableBits;
  /// Bytes below the first allocation, header included; zero-filled.
  uint64_t InitialAllocEnd;
};

/// A store file: header checked, bump allocator over the mapping.
class StoreFile {
public:
  /// Opens or creates Name in Dir. A new file gets a header; an existing one
  /// must have the kind's magic, the version and the hash given here.
  /// Only a file opened with StoreAccess::Create is created or completed; an
  /// existing file shorter than its header says is damage.
  static Expected<std::unique_ptr<StoreFile>> open(const DirHandle &Dir, std::string_view Name,
                                                   const StoreFileKind &Kind,
                                                   std::string_view HashName, unsigned HashSize,
                                                   uint64_t Capacity, FileUse Use,
                                                   StoreAccess Access);

  MappedFile &file() { return *File; }
  const MappedFile &file() const { return *File; }
  const std::string &path() const { return File->path(); }
  bool readOnly() const { return File->readOnly(); }
  char *base() const { return File->base(); }
  const StoreHeader &header() const { return *reinterpret_cast<const StoreHeader *>(base()); }

  std::atomic_ref<uint64_t> allocEnd() const {
    return std::atomic_ref<uint64_t>(reinterpret_cast<StoreHeader *>(base())->AllocEnd);
  }
  uint64_t usedSize() const { return allocEnd().load(std::memory_order_relaxed); }
  /// The writer ticket count (see writerTicket).
  std::atomic_ref<uint64_t> writers() const;

  /// Reserves Size bytes (a multiple of 8) and returns their offset. The
  /// bytes are zero (the file grows with zeros) unless writeRecord is used on
  /// the file: past the space handed out, a record written at the file's end
  /// and never published (its writer was killed or lost the race, see
  /// writeRecord) leaves its bytes, so such a file's users write every byte
  /// of what they store.
  Expected<uint64_t> allocate(uint64_t Size);
  /// The same, but small requests are carved out of a chunk reserved for the
  /// calling thread, so threads write disjoint pages (no false sharing, no
  /// waiting on each other's page faults) and rarely touch AllocEnd. The rest
  /// of a chunk is unused when its thread or process ends, except that of the
  /// thread that closes the instance, given back when nothing was allocated
  /// after it.
  Expected<uint64_t> allocateLocal(uint64_t Size);
  /// Writes a record of Size bytes (a multiple of 8, the sum of the pieces)
  /// into space of its own and answers its offset. Where the file has no
  /// room left it goes at the file's end, extending the file with the record
  /// itself, so its pages are written once (not zeroed first). A failed
  /// write leaves the space unused; a failed, lost or killed write at the
  /// file's end leaves its bytes in space handed out later.
  Expected<uint64_t> writeRecord(uint64_t Size, std::span<const iovec> Pieces);
  /// True when Size more bytes fit in the mapped capacity.
  bool hasRoomFor(uint64_t Size) const {
    uint64_t Used = usedSize();
    return Used <= File->capacity() && Size + 4096 <= File->capacity() - Used;
  }
  /// A number for the calling thread, the same on every call on this
  /// instance: the count of writer tickets taken from this file before, kept
  /// in the header (offset 56) so that it is shared by every process. An
  /// instance gives its tickets back when it closes, so that writers one
  /// after the other get the same small numbers and writers at the same
  /// time different ones. A killed process keeps its tickets; the numbers
  /// only spread writers, so that costs nothing but the spread.
  uint64_t writerTicket();

  /// Chunks for allocateLocal: a thread's chunks have between MinChunk and
  /// MaxChunk bytes (0: no chunks), at most a quarter of what the thread
  /// wrote before, so threads that write little waste little. With Populate
  /// each chunk's pages are mapped with one call rather than a fault each.
  void setChunking(uint64_t MinChunk, uint64_t MaxChunk, bool Populate) {
    this->MinChunk = MinChunk;
    this->MaxChunk = MaxChunk;
    this->Populate = Populate;
  }
  /// Once this instance has handed out StartAfter bytes in records too
  /// large for a thread's chunk, a PagePreparer keeps Ahead bytes past the
  /// allocation end ready for all its writers (0: no preparer). Only the
  /// process that opened the instance starts one.
  void setPreparation(uint64_t Ahead, uint64_t StartAfter) {
    PrepareAhead = Ahead;
    PrepareAfter = StartAfter;
  }
  /// True when the next Size bytes past the allocation end are in the file
  /// and mapped by this instance's preparer, so that allocating them grows
  /// nothing and writing them through the mapping takes no fault.
  bool hasPreparedRoomFor(uint64_t Size) const;
  ~StoreFile();

  /// True when [Offset, Offset + Size) is inside the file.
  bool inBounds(uint64_t Offset, uint64_t Size) const { return File->inBounds(Offset, Size); }
  /// True when [Offset, Offset + Size) is inside the space handed out (and so
  /// inside the file). One comparison on the common path.
  bool inUsedSpace(uint64_t Offset, uint64_t Size) const {
    uint64_t Used = usedSize();
    if (Offset > Used || Size > Used - Offset)
      return false;
    return Offset + Size <= File->knownSize() || File->inBounds(Offset, Size);
  }

private:
  explicit StoreFile(std::unique_ptr<MappedFile> File);
  Expected<uint64_t> allocateChunk(uint64_t Size);
  Error readOnlyError() const;
  Expected<uint64_t> reserveChunk(uint64_t Size);
  void populate(uint64_t Start, uint64_t Size);
  /// At closing: the unused end of the closing thread's chunk, when it is
  /// the last space handed out.
  void giveBackChunks();
  /// Tells the preparer that Size bytes were handed out; a Large record's
  /// bytes count towards starting it.
  void notePreparer(uint64_t Size, bool Large);

  std::unique_ptr<MappedFile> File;
  uint64_t InstanceID; // never reused, names this instance's thread chunks
  uint64_t OpenEpoch;  // the fork epoch this instance was opened in
  std::atomic<uint64_t> TicketsTaken{0};
  uint64_t MinChunk = 0, MaxChunk = 0;
  bool Populate = false;
  uint64_t PrepareAhead = 0, PrepareAfter = 0;
  std::atomic<uint64_t> HandedOut{0};
  std::atomic<PagePreparer *> Preparer{nullptr};
};

uint64_t computeHeaderCheck(const StoreHeader &H);

} // namespace vorn::cas::ondisk
