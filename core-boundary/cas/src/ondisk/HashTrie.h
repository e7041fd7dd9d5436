// A persistent, lock-free hash trie in a store file, keyed by digest.
//
// The root table (2^RootBits slots) follows the header; sub-tables of
// 2^SubBits slots are allocated on demand. A slot is a u32: 0 (empty), a
// record offset / 4 (records are 8-byte aligned, so bit 0 is clear), or a
// sub-table offset / 4 with bit 0 set; offsets stay below 16 GiB. A record is
// { u32 Value; u8 Digest[HashSize]; padding to 8 }, Value holding a multiple
// of 8 divided by 8: the record offset is the stable name of its digest. A
// trie whose values never change once inserted (the action cache) keeps a u64
// check of value and digest after each record, so that damage to either is
// found rather than read as another key or value. Every level consumes digest
// bits, so walks are bounded by the digest
// length whatever the file holds. Insertion publishes a record, or a
// sub-table that splits a slot, with one compare-and-swap on the slot, after
// the new bytes are written, so readers and killed writers never see half of
// one.
#pragma once

#include "StoreFile.h"
#include "vorn/support/FunctionRef.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace vorn::cas::ondisk {

class HashTrie {
public:
  static constexpr uint32_t SubBits = 2;

  /// Opens or creates a trie file with a root table of 2^RootBits slots.
  static Expected<std::unique_ptr<HashTrie>> open(const DirHandle &Dir, std::string_view Name,
                                                  std::string_view Magic,
                                                  std::string_view Description,
                                                  std::string_view HashName, unsigned HashSize,
                                                  uint32_t RootBits, uint64_t Capacity,
                                                  StoreAccess Access,
                                                  bool CheckedRecords = false);

  /// Asks for the root slot of Digest, to be walked soon (a hint).
  void prefetch(std::span<const uint8_t> Digest) const;
  /// The record of Digest, if one was inserted. Damage reads as absent.
  std::optional<uint64_t> find(std::span<const uint8_t> Digest) const {
    if (uint64_t R = lookup(Digest))
      return R;
    return std::nullopt;
  }
  /// The same as an offset, 0 when absent (no record is at 0): a plain word
  /// comes back in a register, where an optional may take a trip through
  /// memory that makes the caller wait for this lookup's reads to finish.
  uint64_t lookup(std::span<const uint8_t> Digest) const;
  /// The record of Digest, inserting one holding InitialValue if there is
  /// none. Created tells which happened.
  Expected<uint64_t> insert(std::span<const uint8_t> Digest, uint64_t InitialValue,
                            bool *Created = nullptr);

  /// True when Offset can be a record of this file (alignment and bounds).
  bool isRecord(uint64_t Offset) const;
  /// An error naming the record when its check says its value or digest is
  /// damaged (never in a trie without checks).
  Error checkRecord(uint64_t Record) const;
  /// A record's value: a multiple of 8 below MaxValue, kept divided by 8.
  class Value {
  public:
    explicit Value(uint32_t &Word) : Ref(Word) {}
    uint64_t load(std::memory_order O) const { return uint64_t(Ref.load(O)) << 3; }
    void store(uint64_t V, std::memory_order O) { Ref.store(uint32_t(V >> 3), O); }
    bool compare_exchange_strong(uint64_t &Expected, uint64_t Desired, std::memory_order Success,
                                 std::memory_order Failure) {
      uint32_t E = uint32_t(Expected >> 3);
      bool Done = Ref.compare_exchange_strong(E, uint32_t(Desired >> 3), Success, Failure);
      Expected = uint64_t(E) << 3;
      return Done;
    }
    bool compare_exchange_strong(uint64_t &Expected, uint64_t Desired, std::memory_order O) {
      return compare_exchange_strong(Expected, Desired, O, std::memory_order_acquire);
    }

  private:
    std::atomic_ref<uint32_t> Ref;
  };
  /// Values are below this (the data pool's and the index's offsets).
  static constexpr uint64_t MaxValue = 1ull << 35;

  Value value(uint64_t Record) const {
    return Value(*reinterpret_cast<uint32_t *>(File->base() + Record));
  }
  const uint8_t *digest(uint64_t Record) const {
    return reinterpret_cast<const uint8_t *>(File->base() + Record + 4);
  }
  std::span<const uint8_t> digestSpan(uint64_t Record) const { return {digest(Record), HashSize}; }

  /// Walks the whole trie, checking every table and record; calls Fn for each
  /// record that is sound. Failures name the file and the offset.
  Error validate(function_ref<Error(uint64_t Record)> Fn) const;

  unsigned hashSize() const { return HashSize; }
  uint64_t recordSize() const { return RecordSize; }
  StoreFile &file() { return *File; }
  const StoreFile &file() const { return *File; }
  const std::string &path() const { return File->path(); }

private:
  HashTrie(std::unique_ptr<StoreFile> File, unsigned HashSize, uint32_t RootBits,
           bool CheckedRecords);
  uint64_t computeCheck(uint64_t Record) const;
  /// Where a walk stopped: the slot (its offset and the word read), in the
  /// table at Table, which consumes digest bits [Pos, Pos + Bits).
  struct Walk {
    uint64_t SlotOff;
    uint32_t Word;
    uint64_t Table;
    uint32_t Pos, Bits;
  };
  /// Walks from the slot of Table that digest bits [Pos, Pos + Bits) select
  /// down through sound sub-tables while the digest's first 64 bits (Head)
  /// select the slots; stops at the first slot holding anything else (empty,
  /// a record, a sub-table outside the file or below those 64 bits). Limit
  /// is readableEnd().
  Walk descend(uint64_t Head, uint64_t Table, uint32_t Pos, uint32_t Bits,
               uint64_t Limit) const;
  uint64_t findFrom(std::span<const uint8_t> D, uint64_t Table, uint32_t Pos) const;
  /// The end of what can be read without asking the file system: the space
  /// handed out, as far as this instance knows the file to be that long.
  uint64_t readableEnd() const { return std::min(File->usedSize(), File->file().knownSize()); }
  std::atomic_ref<uint32_t> slot(uint64_t Offset) const {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(File->base() + Offset));
  }
  Expected<uint64_t> allocate(uint64_t Size);
  bool isTable(uint64_t Offset, uint32_t Bits) const;
  Error damaged(uint64_t Offset, const std::string &What) const;

  std::unique_ptr<StoreFile> File;
  unsigned HashSize;
  uint32_t RootBits;
  bool CheckedRecords;
  uint64_t RecordSize;
  uint64_t RootOffset;
  uint64_t FirstAlloc;
};

} // namespace vorn::cas::ondisk
