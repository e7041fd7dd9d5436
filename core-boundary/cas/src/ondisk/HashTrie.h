// A persistent, lock-free hash trie in a store file, keyed by digest.
//
// The root table (2^RootBits slots) follows the header; sub-tables of
// 2^SubBits slots are allocated on demand. A slot is 0 (empty), a record
// offset (multiple of 8), or a sub-table offset with bit 0 set. A record is
// { u64 Value; u8 Digest[HashSize]; padding to 8 }: the record offset is the
// stable name of its digest. Every level consumes digest bits, so walks are
// bounded by the digest length whatever the file holds. Insertion publishes a record, or a sub-table
// that splits a slot, with one compare-and-swap on the slot, after the new
// bytes are written, so readers and killed writers never see half of one.
#pragma once

#include "StoreFile.h"
#include "vorn/support/FunctionRef.h"

#include <cstdint>
#include <optional>
#include <span>

namespace vorn::cas::ondisk {

class HashTrie {
public:
  static constexpr uint32_t SubBits = 4;

  /// Opens or creates a trie file with a root table of 2^RootBits slots.
  static Expected<std::unique_ptr<HashTrie>> open(const DirHandle &Dir, std::string_view Name,
                                                  std::string_view Magic,
                                                  std::string_view Description,
                                                  std::string_view HashName, unsigned HashSize,
                                                  uint32_t RootBits, uint64_t Capacity,
                                                  StoreAccess Access);

  /// The record of Digest, if one was inserted. Damage reads as absent.
  std::optional<uint64_t> find(std::span<const uint8_t> Digest) const;
  /// The record of Digest, inserting one holding InitialValue if there is
  /// none. Created tells which happened.
  Expected<uint64_t> insert(std::span<const uint8_t> Digest, uint64_t InitialValue,
                            bool *Created = nullptr);

  /// True when Offset can be a record of this file (alignment and bounds).
  bool isRecord(uint64_t Offset) const;
  std::atomic_ref<uint64_t> value(uint64_t Record) const {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(File->base() + Record));
  }
  const uint8_t *digest(uint64_t Record) const {
    return reinterpret_cast<const uint8_t *>(File->base() + Record + 8);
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
  HashTrie(std::unique_ptr<StoreFile> File, unsigned HashSize, uint32_t RootBits);
  std::atomic_ref<uint64_t> slot(uint64_t Offset) const {
    return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t *>(File->base() + Offset));
  }
  bool isTable(uint64_t Offset, uint32_t Bits) const;
  Error damaged(uint64_t Offset, const std::string &What) const;

  std::unique_ptr<StoreFile> File;
  unsigned HashSize;
  uint32_t RootBits;
  uint64_t RecordSize;
  uint64_t RootOffset;
  uint64_t FirstAlloc;
};

} // namespace vorn::cas::ondisk
