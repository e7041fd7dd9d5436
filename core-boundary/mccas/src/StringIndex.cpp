/*
 * Maps 24-bit string names to section offsets and back through two open-addressing tables. Strings
 * are first gathered in a list, by build or by add, and finish turns that list into the tables;
 * until then lookups answer nothing. A name held by two strings is marked as shared, and neither
 * lookup gives an answer for it.
 */
#include "StringIndex.h"

#include "Coding.h"

namespace vorn::mccasformats::v1 {

uint32_t stringHash(std::string_view S) {
  uint64_t H = coding::contentHash(S);
  // The three shifted parts cover bits 0 to 23, 24 to 47 and 48 to 63, so the whole hash counts.
  return static_cast<uint32_t>((H ^ (H >> 24) ^ (H >> 48)) & 0xffffff);
}

StringIndex StringIndex::build(std::string_view B) {
  StringIndex I;
  for (size_t Pos = 0; Pos < B.size();) {
    size_t End = B.find('\0', Pos);
    if (End == std::string_view::npos)
      break;
    I.add(Pos, stringHash(B.substr(Pos, End - Pos)));
    Pos = End + 1;
  }
  I.finish();
  return I;
}

void StringIndex::finish(bool ByOffsetToo) {
  size_t Size = 16;
  // At least half the slots stay free, so each probe loop ends: 9 strings need 18 slots and get
  // 32.
  while (Size < 2 * Added.size())
    Size *= 2;
  Mask = Size - 1;
  ByHash.assign(Size, 0);
  ByOffset.assign(ByOffsetToo ? Size : 0, 0);
  for (auto [Offset, Hash] : Added) {
    if (Offset + 1 >= SharedOffset)
      continue; // beyond what a slot holds: not indexed
    for (size_t S = Hash & Mask;; S = (S + 1) & Mask) {
      uint64_t &Slot = ByHash[S];
      if (Slot == 0) {
        Slot = (Offset + 1) << 24 | Hash;
        break;
      }
      if ((Slot & 0xffffff) == Hash) {
        // The marked slot stays in place, so a third string with this name ends here too.
        Slot = SharedOffset << 24 | Hash;
        break;
      }
    }
  }
  if (ByOffsetToo)
    for (auto [Offset, Hash] : Added) {
      // Skips shared names as well as offsets too large to be indexed.
      if (offsetOf(Hash) != Offset)
        continue;
      for (size_t S = offsetSlot(Offset) & Mask;; S = (S + 1) & Mask)
        if (ByOffset[S] == 0) {
          ByOffset[S] = (Offset + 1) << 24 | Hash;
          break;
        }
    }
  Added = {};
}

std::optional<uint64_t> StringIndex::offsetOf(uint32_t Hash) const {
  if (ByHash.empty())
    return std::nullopt;
  for (size_t S = Hash & Mask; ByHash[S] != 0; S = (S + 1) & Mask) {
    uint64_t Slot = ByHash[S];
    if ((Slot & 0xffffff) == Hash) {
      uint64_t Offset = Slot >> 24;
      return Offset == SharedOffset ? std::nullopt : std::optional<uint64_t>(Offset - 1);
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> StringIndex::hashAt(uint64_t Offset) const {
  if (ByOffset.empty() || Offset + 1 >= SharedOffset)
    return std::nullopt;
  for (size_t S = offsetSlot(Offset) & Mask; ByOffset[S] != 0; S = (S + 1) & Mask)
    if ((ByOffset[S] >> 24) == Offset + 1)
      return static_cast<uint32_t>(ByOffset[S] & 0xffffff);
  return std::nullopt;
}

} // namespace vorn::mccasformats::v1
