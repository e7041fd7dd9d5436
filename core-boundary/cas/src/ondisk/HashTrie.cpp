#include "HashTrie.h"
#include "vorn/support/Hex.h"

#include <cstring>
#include <unordered_set>
#include <vector>

namespace vorn::cas::ondisk {

namespace {

// Bits [Pos, Pos + N) of the digest, most significant bit first; N <= 16.
uint32_t digestBits(std::span<const uint8_t> D, uint32_t Pos, uint32_t N) {
  uint32_t V = 0;
  size_t Byte = Pos / 8;
  for (size_t I = 0; I < 3; ++I)
    V = (V << 8) | (Byte + I < D.size() ? D[Byte + I] : 0);
  return (V >> (24 - (Pos % 8) - N)) & ((1u << N) - 1);
}

// The digest's first 64 bits, most significant first: the bits a walk
// consumes in every store that holds fewer than about 2^40 objects.
uint64_t leadingBits(std::span<const uint8_t> D) {
  uint64_t V = 0;
  if (D.size() >= 8) {
    std::memcpy(&V, D.data(), 8);
    return __builtin_bswap64(V);
  }
  for (size_t I = 0; I < 8; ++I)
    V = V << 8 | (I < D.size() ? D[I] : 0);
  return V;
}

constexpr uint32_t TableTag = 1;
// Slots hold offsets / 4, so every offset in a trie file stays below this.
constexpr uint64_t MaxTrieOffset = 1ull << 34;

uint64_t slotTarget(uint32_t V) { return uint64_t(V & ~TableTag) << 2; }
uint32_t recordSlot(uint64_t Offset) { return uint32_t(Offset >> 2); }
uint32_t tableSlot(uint64_t Offset) { return uint32_t(Offset >> 2) | TableTag; }
// In the header's table geometry: records carry a check.
constexpr uint32_t CheckedRecordsBit = 1u << 16;

// Digests are 20 or 32 bytes; comparing them inline in words (the last one
// overlapping the one before) avoids a library call on the hottest path.
[[gnu::always_inline]] inline bool sameDigest(const uint8_t *A, const uint8_t *B, unsigned Size) {
  auto Word = [](const uint8_t *P) {
    uint64_t V;
    std::memcpy(&V, P, 8);
    return V;
  };
  if (Size < 8) {
    uint64_t Diff = 0;
    for (unsigned I = 0; I < Size; ++I)
      Diff |= A[I] ^ B[I];
    return Diff == 0;
  }
  uint64_t Diff = Word(A + Size - 8) ^ Word(B + Size - 8);
  for (unsigned I = 0; I + 8 < Size; I += 8)
    Diff |= Word(A + I) ^ Word(B + I);
  return Diff == 0;
}

} // namespace

HashTrie::HashTrie(std::unique_ptr<StoreFile> F, unsigned HashSize, uint32_t RootBits,
                   bool CheckedRecords)
    : File(std::move(F)), HashSize(HashSize), RootBits(RootBits), CheckedRecords(CheckedRecords),
      RecordSize((4 + HashSize + 7) / 8 * 8 + (CheckedRecords ? 8 : 0)),
      RootOffset(StoreHeaderSize),
      FirstAlloc(StoreHeaderSize + (4ull << RootBits)) {
  // Records and sub-tables come from per-thread chunks of a few pages.
  File->setChunking(16 * 1024, 64 * 1024, true);
}

Expected<std::unique_ptr<HashTrie>> HashTrie::open(const DirHandle &Dir, std::string_view Name,
                                                   std::string_view Magic,
                                                   std::string_view Description,
                                                   std::string_view HashName, unsigned HashSize,
                                                   uint32_t RootBits, uint64_t Capacity,
                                                   StoreAccess Access, bool CheckedRecords) {
  StoreFileKind Kind{Magic, Description,
                     (CheckedRecords ? CheckedRecordsBit : 0) | (SubBits << 8) | RootBits,
                     StoreHeaderSize + (4ull << RootBits)};
  // A trie with a large root table (the index) grows in large pages; a
  // small one (the action cache) in 64 KiB steps, so that it takes little
  // disk space while it holds few entries.
  FileUse Use = (4ull << RootBits) >= (256u << 10) ? FileUse::RandomLarge : FileUse::RandomSmall;
  Expected<std::unique_ptr<StoreFile>> F =
      StoreFile::open(Dir, Name, Kind, HashName, HashSize, Capacity, Use, Access);
  if (!F)
    return F.takeError();
  return std::unique_ptr<HashTrie>(
      new HashTrie(std::move(*F), HashSize, RootBits, CheckedRecords));
}

bool HashTrie::isRecord(uint64_t Offset) const {
  return Offset >= FirstAlloc && Offset % 8 == 0 && File->inUsedSpace(Offset, RecordSize);
}

// FNV-1a over the value and the digest: cheap, and any flip in them changes
// it.
uint64_t HashTrie::computeCheck(uint64_t Record) const {
  const auto *P = reinterpret_cast<const uint8_t *>(File->base() + Record);
  uint64_t V = 0xcbf29ce484222325ull;
  for (uint64_t I = 0; I < 4 + HashSize; ++I)
    V = (V ^ P[I]) * 0x100000001b3ull;
  return V;
}

Error HashTrie::checkRecord(uint64_t Record) const {
  if (!CheckedRecords)
    return Error::success();
  uint64_t Stored;
  std::memcpy(&Stored, File->base() + Record + RecordSize - 8, 8);
  if (Stored == computeCheck(Record))
    return Error::success();
  return damaged(Record, "record check does not match its digest and value");
}

bool HashTrie::isTable(uint64_t Offset, uint32_t Bits) const {
  return Offset >= FirstAlloc && Offset % 8 == 0 && File->inUsedSpace(Offset, 4ull << Bits);
}

Expected<uint64_t> HashTrie::allocate(uint64_t Size) {
  Expected<uint64_t> R = File->allocateLocal(Size);
  if (R && *R + Size > MaxTrieOffset)
    return createFileError(path(), createStringError(std::errc::file_too_large,
                                                     "trie file is full: 16 GiB"));
  return R;
}

Error HashTrie::damaged(uint64_t Offset, const std::string &What) const {
  return createFileError(path(), createError(ErrorKind::Corrupt,
                                             "at offset " + hexNumber(Offset) + ": " + What));
}

void HashTrie::prefetch(std::span<const uint8_t> D) const {
  if (D.size() == HashSize)
    __builtin_prefetch(File->base() + RootOffset + 4 * (leadingBits(D) >> (64 - RootBits)));
}

HashTrie::Walk HashTrie::descend(uint64_t Head, uint64_t Table, uint32_t Pos, uint32_t Bits,
                                 uint64_t Limit) const {
  const char *Base = File->base();
  for (;;) {
    uint64_t SlotOff = Table + 4 * ((Head << Pos) >> (64 - Bits));
    uint32_t V = std::atomic_ref<const uint32_t>(
                     *reinterpret_cast<const uint32_t *>(Base + SlotOff))
                     .load(std::memory_order_acquire);
    uint64_t Target = slotTarget(V);
    if (!(V & TableTag) || Pos + Bits + SubBits > 64)
      return {SlotOff, V, Table, Pos, Bits};
    // A sub-table must lie in the space handed out; the bound read once by
    // the caller covers the common case, the full check (which asks the
    // file system about a file grown by another instance) the rest.
    if ((Target % 8 != 0 || Target < FirstAlloc || Target + (4u << SubBits) > Limit) &&
        !isTable(Target, SubBits))
      return {SlotOff, V, Table, Pos, Bits};
    Table = Target;
    Pos += Bits;
    Bits = SubBits;
  }
}

// Lookups overlap in the processor only as far as little work waits on each
// read of the walk, so this loop is kept short: the digest's bits come from
// one word, bounds are compared against one limit read before the walk, and
// the full checks run only where that limit does not decide.
uint64_t HashTrie::lookup(std::span<const uint8_t> D) const {
  if (D.size() != HashSize)
    return 0;
  const char *Base = File->base();
  uint64_t Limit = readableEnd();
  uint64_t Head = leadingBits(D);
  uint32_t V = std::atomic_ref<const uint32_t>(*reinterpret_cast<const uint32_t *>(
                   Base + RootOffset + 4 * (Head >> (64 - RootBits))))
                   .load(std::memory_order_acquire);
  uint32_t Pos = RootBits;
  while (V & TableTag) {
    uint64_t Target = slotTarget(V);
    if (Target % 8 != 0 || Target < FirstAlloc || Target + (4u << SubBits) > Limit ||
        Pos + SubBits > 64) [[unlikely]]
      return findFrom(D, Target, Pos);
    V = std::atomic_ref<const uint32_t>(*reinterpret_cast<const uint32_t *>(
            Base + Target + 4 * ((Head << Pos) >> (64 - SubBits))))
            .load(std::memory_order_acquire);
    Pos += SubBits;
  }
  uint64_t Target = slotTarget(V);
  if (V == 0 || Target % 8 != 0 || Target < FirstAlloc || Target + RecordSize > Limit)
    [[unlikely]] {
    if (V == 0 || !isRecord(Target))
      return 0;
  }
  if (!sameDigest(digest(Target), D.data(), HashSize))
    return 0;
  return Target;
}

// The rest of a walk that reached the sub-table at Table (after digest bits
// [0, Pos)) where the fast loop does not decide: a table it must check in
// full, or bits past the digest's first 64.
uint64_t HashTrie::findFrom(std::span<const uint8_t> D, uint64_t Table, uint32_t Pos) const {
  uint32_t V = TableTag;
  uint64_t Target = Table;
  while (V & TableTag) {
    if (!isTable(Target, SubBits) || Pos + SubBits > HashSize * 8)
      return 0;
    V = slot(Target + 4 * digestBits(D, Pos, SubBits)).load(std::memory_order_acquire);
    Pos += SubBits;
    Target = slotTarget(V);
  }
  if (V == 0 || !isRecord(Target) || !sameDigest(digest(Target), D.data(), HashSize))
    return 0;
  return Target;
}

Expected<uint64_t> HashTrie::insert(std::span<const uint8_t> D, uint64_t InitialValue,
                                    bool *Created) {
  if (D.size() != HashSize)
    return createStringError(std::errc::invalid_argument,
                             "digest of " + std::to_string(D.size()) + " bytes given to '" +
                                 path() + "', which holds " + std::to_string(HashSize) +
                                 "-byte digests");
  if (Created)
    *Created = false;
  uint64_t NewRecord = 0;
  uint64_t Head = leadingBits(D);
  uint64_t Table = RootOffset;
  uint32_t Pos = 0, Bits = RootBits;
  while (Pos + Bits <= HashSize * 8) {
    uint64_t SlotOff;
    uint32_t V;
    if (Pos + Bits <= 64) {
      Walk W = descend(Head, Table, Pos, Bits, readableEnd());
      SlotOff = W.SlotOff;
      V = W.Word;
      Table = W.Table;
      Pos = W.Pos;
      Bits = W.Bits;
    } else {
      SlotOff = Table + 4 * digestBits(D, Pos, Bits);
      V = slot(SlotOff).load(std::memory_order_acquire);
    }
    std::atomic_ref<uint32_t> Slot = slot(SlotOff);
    if (V == 0) {
      if (!NewRecord) {
        Expected<uint64_t> R = allocate(RecordSize);
        if (!R)
          return R.takeError();
        NewRecord = *R;
        std::memcpy(File->base() + NewRecord + 4, D.data(), HashSize);
        value(NewRecord).store(InitialValue, std::memory_order_relaxed);
        if (CheckedRecords) {
          uint64_t Check = computeCheck(NewRecord);
          std::memcpy(File->base() + NewRecord + RecordSize - 8, &Check, 8);
        }
      }
      if (Slot.compare_exchange_strong(V, recordSlot(NewRecord), std::memory_order_release,
                                       std::memory_order_acquire)) {
        if (Created)
          *Created = true;
        return NewRecord;
      }
      continue; // someone else filled the slot; look again
    }
    uint64_t Target = slotTarget(V);
    if (V & TableTag) {
      if (!isTable(Target, SubBits))
        return damaged(SlotOff, "slot holds an invalid sub-table offset " + hexNumber(Target));
      Table = Target;
      Pos += Bits;
      Bits = SubBits;
      continue;
    }
    if (!isRecord(Target))
      return damaged(SlotOff, "slot holds an invalid record offset " + hexNumber(Target));
    std::span<const uint8_t> Existing = digestSpan(Target);
    if (sameDigest(Existing.data(), D.data(), HashSize))
      return Target; // a record allocated above, if any, stays unreachable
    // Split the slot: a sub-table holding the existing record replaces it.
    uint32_t NextPos = Pos + Bits;
    if (NextPos + SubBits > HashSize * 8)
      return damaged(SlotOff, "trie is deeper than the digest");
    Expected<uint64_t> Sub = allocate(4ull << SubBits);
    if (!Sub)
      return Sub.takeError();
    slot(*Sub + 4 * digestBits(Existing, NextPos, SubBits)).store(V, std::memory_order_relaxed);
    Slot.compare_exchange_strong(V, tableSlot(*Sub), std::memory_order_release,
                                 std::memory_order_acquire);
    // Either way the slot now holds something newer; look again.
  }
  return damaged(Table, "trie is deeper than the digest");
}

Error HashTrie::validate(function_ref<Error(uint64_t Record)> Fn) const {
  struct Frame {
    uint64_t Table;
    uint32_t Pos, Bits;
  };
  std::vector<Frame> Stack{{RootOffset, 0, RootBits}};
  std::unordered_set<uint64_t> SeenTables;
  Error Errors = Error::success();
  auto Report = [&](Error E) { Errors = joinErrors(std::move(Errors), std::move(E)); };
  unsigned NumErrors = 0;
  while (!Stack.empty() && NumErrors < 16) {
    Frame F = Stack.back();
    Stack.pop_back();
    for (uint64_t I = 0, N = 1ull << F.Bits; I < N; ++I) {
      uint64_t SlotOff = F.Table + 4 * I;
      uint32_t Word = slot(SlotOff).load(std::memory_order_acquire);
      if (Word == 0)
        continue;
      uint64_t V = slotTarget(Word);
      if (Word & TableTag) {
        uint64_t Next = V;
        if (!isTable(Next, SubBits) || F.Pos + F.Bits + SubBits > HashSize * 8) {
          Report(damaged(SlotOff, "slot holds an invalid sub-table offset " + hexNumber(V)));
          ++NumErrors;
          continue;
        }
        if (!SeenTables.insert(Next).second) {
          Report(damaged(SlotOff, "sub-table " + hexNumber(Next) + " is referenced twice"));
          ++NumErrors;
          continue;
        }
        Stack.push_back({Next, F.Pos + F.Bits, SubBits});
        continue;
      }
      if (!isRecord(V)) {
        Report(damaged(SlotOff, "slot holds an invalid record offset " + hexNumber(V)));
        ++NumErrors;
        continue;
      }
      if (digestBits(digestSpan(V), F.Pos, F.Bits) != I || find(digestSpan(V)) != V) {
        Report(damaged(V, "record digest does not match its place in the trie"));
        ++NumErrors;
        continue;
      }
      if (Error E = checkRecord(V)) {
        Report(std::move(E));
        ++NumErrors;
        continue;
      }
      if (Error E = Fn(V)) {
        Report(std::move(E));
        ++NumErrors;
      }
    }
  }
  return Errors;
}

} // namespace vorn::cas::ondisk
