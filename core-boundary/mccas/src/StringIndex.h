// Naming the strings of a debug string section by their contents. Compilers
// write these sections in hash order, so one string added moves the offsets
// of most others; a string offset coded as the hash of the string it points
// at stays the same wherever the strings sit, and the offset comes back from
// the section when the object is rebuilt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn::mccasformats::v1 {

/// Bytes of the hash that names a string.
inline constexpr size_t StringHashBytes = 3;

/// The hash that names a string whose 64-bit FNV-1a hash (coding::contentHash
/// of its bytes) is H: 24 bits of it folded.
inline uint32_t foldStringHash(uint64_t H) {
  return static_cast<uint32_t>((H ^ (H >> 24) ^ (H >> 48)) & 0xffffff);
}
/// The hash that names the string S (without its NUL).
uint32_t stringHash(std::string_view S);

/// The strings of one section by hash and by offset. Only hashes that one
/// string alone has name it. Open-addressing tables: the units of an object
/// look up every string offset they hold, and ingestion builds an index per
/// object.
class StringIndex {
public:
  /// Indexes every NUL-terminated string of Section (bytes after the last
  /// NUL are no string).
  static StringIndex build(std::string_view Section);

  /// Adds the string at Offset whose hash is Hash (each offset once), then,
  /// after the last, finish() makes the tables.
  void add(uint64_t Offset, uint32_t Hash) { Added.emplace_back(Offset, Hash); }
  void finish();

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
