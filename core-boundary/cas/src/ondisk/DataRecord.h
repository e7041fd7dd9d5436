// A data record of a data stripe ("v10.data.<S>"): one object's references and bytes, with a
// checksum that every load verifies. Little-endian, 8-byte aligned, two forms
// (see docs/ondisk-format.md):
//
//   small (8-byte header): u32 Check, u32 Shape
//     Shape bit 0 = 0, bits 1..10 NumRefs (< 1024), bits 11..31 DataSize
//     (< 2 MiB); references are 4 bytes wide
//   large (16-byte header): u32 Check, u32 Shape, u64 DataSize
//     Shape bit 0 = 1, bit 1 = 4-byte references, bits 2..31 NumRefs
//
// then NumRefs raw ObjectIDs, DataSize bytes, a NUL, zero padding to 8.
// The record does not name its object: the index value that leads to it
// does. Check is the low 32 bits of a 64-bit XXH3 of bytes 4 .. end of the
// references seeded with the XXH3 of the data xor the owning ObjectID / 8,
// so a record read for another object than the one it was written for
// fails the check like a damaged one. A writer hashes the caller's bytes
// (before it knows the object's ID, while the index is looked up) rather
// than the record's, and a damaged bit anywhere but the padding fails the
// check.
#pragma once

#include <cstdint>
#include <cstring>

namespace vorn::cas::ondisk {

struct RecordShape {
  uint64_t NumRefs = 0;
  uint64_t DataSize = 0;
  bool FourByteRefs = true;
  bool Large = false;

  static constexpr uint64_t SmallHeader = 8, LargeHeader = 16;
  static constexpr uint64_t MaxSmallRefs = 1023, MaxSmallData = (1u << 21) - 1;
  static constexpr uint64_t MaxRefs = (1u << 30) - 1;

  /// The smallest form that holds the object.
  static RecordShape choose(uint64_t NumRefs, uint64_t DataSize, bool FourByteRefs) {
    bool Large = !FourByteRefs || NumRefs > MaxSmallRefs || DataSize > MaxSmallData;
    return {NumRefs, DataSize, FourByteRefs, Large};
  }

  uint64_t headerSize() const { return Large ? LargeHeader : SmallHeader; }
  uint64_t refWidth() const { return FourByteRefs ? 4 : 8; }
  uint64_t refBytes() const { return NumRefs * refWidth(); }
  /// Offset of the data from the record's start.
  uint64_t dataOffset() const { return headerSize() + refBytes(); }
  /// The record's size: header, references, data, NUL, padding to 8.
  uint64_t totalSize() const { return (dataOffset() + DataSize + 1 + 7) & ~uint64_t(7); }
};

namespace record {

inline uint32_t load32(const char *P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;
}
inline uint64_t load64(const char *P) {
  uint64_t V;
  std::memcpy(&V, P, 8);
  return V;
}

constexpr uint32_t LargeBit = 1, LargeFourByteBit = 2;

/// Writes the shape after the checksum slot.
inline void writeHeader(char *P, const RecordShape &S) {
  uint32_t Shape = S.Large ? LargeBit | (S.FourByteRefs ? LargeFourByteBit : 0) |
                                 uint32_t(S.NumRefs << 2)
                           : uint32_t(S.NumRefs << 1 | S.DataSize << 11);
  std::memcpy(P + 4, &Shape, 4);
  if (S.Large)
    std::memcpy(P + 8, &S.DataSize, 8);
}

/// The shape the header at P records. Only the header is read (the large
/// form's size word only when the shape word says so): the caller checks
/// that it lies in the file.
inline RecordShape readShape(const char *P) {
  uint32_t Shape = load32(P + 4);
  if (!(Shape & LargeBit))
    return {(Shape >> 1) & 1023, Shape >> 11, true, false};
  return {Shape >> 2, load64(P + 8), (Shape & LargeFourByteBit) != 0, true};
}

inline bool isLarge(const char *P) { return load32(P + 4) & LargeBit; }
inline uint32_t storedCheck(const char *P) { return load32(P); }

/// The hash of a record's data (in the record, or the writer's copy of it).
uint64_t hashData(const char *Data, uint64_t DataSize);
/// The checksum of the record of the object Owner (its ObjectID / 8) whose
/// header and references are at P and whose data hashes to DataHash.
uint32_t computeCheck(uint32_t Owner, const char *P, const RecordShape &S, uint64_t DataHash);

} // namespace record

} // namespace vorn::cas::ondisk
