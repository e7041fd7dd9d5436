/*
 * Adds two DWARF-specific reads to the plain extractor: unit lengths, whose encoding selects the
 * 32- or 64-bit format, and values adjusted by a relocation. The overloads taking a Cursor forward
 * its offset and error to the pointer versions.
 */
#include "vorn/dwarf/DWARFDataExtractor.h"

#include <cinttypes>

namespace vorn::dwarf {

// Moves *OffsetPtr by 4, or by 12 with the escape, and leaves it alone on failure. The failure
// result looks like a real length of 0, so callers need Err or the offset to tell them apart.
std::pair<uint64_t, DwarfFormat> DWARFDataExtractor::getInitialLength(uint64_t *OffsetPtr,
                                                                      Error *Err) const {
  if (hasError(Err))
    return {0, DWARF32};
  uint64_t Pos = *OffsetPtr;
  Error ReadErr = Error::success();
  uint64_t Length = getU32(&Pos, &ReadErr);
  DwarfFormat Format = DWARF32;
  if (!ReadErr && Length == DW_LENGTH_DWARF64) {
    Length = getU64(&Pos, &ReadErr);
    Format = DWARF64;
  } else if (!ReadErr && Length >= DW_LENGTH_lo_reserved) {
    ReadErr = createStringError(std::errc::invalid_argument,
                                "unsupported reserved unit length of value 0x%8.8" PRIx64
                                " at offset 0x%" PRIx64,
                                Length, *OffsetPtr);
  }
  if (ReadErr) {
    if (Err)
      *Err = std::move(ReadErr);
    else
      consumeError(std::move(ReadErr));
    return {0, DWARF32};
  }
  *OffsetPtr = Pos;
  return {Length, Format};
}

std::pair<uint64_t, DwarfFormat> DWARFDataExtractor::getInitialLength(Cursor &C) const {
  return getInitialLength(offsetOf(C), errorOf(C));
}

uint64_t DWARFDataExtractor::getRelocatedValue(uint32_t Size, uint64_t *OffsetPtr,
                                               uint64_t *SectionIndex, Error *Err) const {
  if (SectionIndex)
    *SectionIndex = ~uint64_t(0);
  uint64_t Pos = *OffsetPtr;
  uint64_t V = getUnsigned(OffsetPtr, Size, Err);
  // An unmoved offset is how a failed read shows here, as Err may be null. Relocations are looked
  // up by the offset where the field starts, hence Pos.
  if (*OffsetPtr == Pos || !Obj || !Section)
    return V;
  std::optional<RelocAddrEntry> R = Obj->find(*Section, Pos);
  if (!R)
    return V;
  if (SectionIndex)
    *SectionIndex = R->SectionIndex;
  return V + R->Value;
}

uint64_t DWARFDataExtractor::getRelocatedValue(Cursor &C, uint32_t Size,
                                               uint64_t *SectionIndex) const {
  return getRelocatedValue(Size, offsetOf(C), SectionIndex, errorOf(C));
}

} // namespace vorn::dwarf
