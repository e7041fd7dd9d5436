// The data records this instance has already checked, so that a record's
// checksum is computed once per opening rather than on every load.
//
// One bit per 8 bytes of the index file, keyed by ObjectID (an index record
// offset), in anonymous memory private to this instance and never written
// to any file: what an instance remembers is what it checked (or wrote)
// itself, through its own mapping. A record's bytes never change once it is
// published (space is never reused), so a record that passed its checksum
// once still holds the bytes it passed with, unless the file is damaged
// while this instance has it open; a handle handed out earlier would see
// that damage just the same. The next opening checks again.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn::cas::ondisk {

class VerifiedRecords {
public:
  /// Room for IDs below IndexCapacity. Without address space for it nothing
  /// is remembered and every load checks.
  explicit VerifiedRecords(uint64_t IndexCapacity);
  ~VerifiedRecords();
  VerifiedRecords(const VerifiedRecords &) = delete;
  VerifiedRecords &operator=(const VerifiedRecords &) = delete;

  bool contains(uint64_t ID) const {
    uint64_t Bit = ID / 8;
    if (Bit >= NumBits)
      return false;
    return (word(Bit).load(std::memory_order_relaxed) >> (Bit % 64)) & 1;
  }
  /// Not a read-modify-write: two threads setting bits of one word at once
  /// may lose one, whose record is then simply checked again. A locked
  /// instruction here would make the processor finish this load before it
  /// starts the next one's reads.
  void insert(uint64_t ID) {
    uint64_t Bit = ID / 8;
    if (Bit >= NumBits)
      return;
    std::atomic_ref<uint64_t> W = word(Bit);
    W.store(W.load(std::memory_order_relaxed) | uint64_t(1) << (Bit % 64),
            std::memory_order_relaxed);
  }

private:
  std::atomic_ref<uint64_t> word(uint64_t Bit) const {
    return std::atomic_ref<uint64_t>(Words[Bit / 64]);
  }

  uint64_t *Words = nullptr;
  uint64_t NumBits = 0;
  uint64_t MappedBytes = 0;
};

} // namespace vorn::cas::ondisk
