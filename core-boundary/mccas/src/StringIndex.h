// Naming the strings of a debug string section by their contents. Compilers
// write these sections in hash order, so one string added moves the offsets
// of most others; a string offset coded as the name of the string it points
// at stays the same wherever the strings sit, and the offset comes back from
// the section when the object is rebuilt. A name is 24 bits of a hash of the
// string: of its bytes (stringHash), or of the digest of the block it is
// stored as (digestStringName).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorn::mccasformats::v1 {

/// Bytes of the hash that names a string.
inline constexpr size_t StringHashBytes = 3;

/// The hash that names the string S (without its NUL): its 64-bit FNV-1a
/// hash folded to 24 bits.
uint32_t stringHash(std::string_view S);
/// The name of a string stored as its own block, from that block's digest
/// (its first three bytes, little-endian): the store has hashed the string
/// already, so readers name the strings of a section without hashing them.
inline uint32_t digestStringName(std::span<const uint8_t> Digest) {
  uint32_t H = 0;
  for (size_t I = 0; I < 3 && I < Digest.size(); ++I)
    H |= uint32_t(Digest[I]) << (8 * I);
  return H;
}

/// The strings of one section by name and by offset. Only names that one
/// string alone has name it. Open-addressing tables: the units of an object
/// look up every string offset they hold, and ingestion builds an index per
/// object.
class StringIndex {
public:
  /// Indexes every NUL-terminated string of Section (bytes after the last
  /// NUL are no string).
  static StringIndex build(std::string_view Section);

  /// Adds the string at Offset whose hash is Hash (each offset once), then,
  /// after the last, finish() makes the tables. A reader, which only looks
  /// offsets up by hash, leaves the table by offset out (hashAt then answers
  /// nothing).
  void add(uint64_t Offset, uint32_t Hash) { Added.emplace_back(Offset, Hash); }
  void finish(bool ByOffsetToo = true);

  /// The offset of the one string with Hash.
  std::optional<uint64_t> offsetOf(uint32_t Hash) const;
  /// The hash of the string at Offset, when no other string has it.
  std::optional<uint32_t> hashAt(uint64_t Offset) const;

private:
  /// A slot holds (offset + 1) << 24 | hash, 0 when empty; in ByHash the
  /// offset part is all ones for a hash two strings have. One load a lookup
  /// mostly: the tables are half empty.
  static constexpr uint64_t SharedOffset = (uint64_t(1) << 40) - 1;
  static size_t offsetSlot(uint64_t Offset) { return (Offset * 0x9e3779b97f4a7c15ull) >> 24; }
  std::vector<std::pair<uint64_t, uint32_t>> Added;
  std::vector<uint64_t> ByHash, ByOffset;
  size_t Mask = 0;
};

} // namespace vorn::mccasformats::v1
