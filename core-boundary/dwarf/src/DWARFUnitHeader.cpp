/*
 * Parses and validates a unit header for DWARF versions 2 to 5, in both the 32-bit and 64-bit
 * formats. The length is read first and fixes where the unit ends; the version then decides the
 * order of the remaining fields. Reads go through a local position, and the caller's offset moves
 * to the first DIE only on success, so a failed call leaves it unchanged.
 */
#include "vorn/dwarf/DWARFUnitHeader.h"

#include <cinttypes>

namespace vorn::dwarf {

Expected<DWARFUnitHeader> DWARFUnitHeader::extract(const DWARFDataExtractor &Data,
                                                   uint64_t *OffsetPtr, bool IsTypesSection,
                                                   bool WholeUnit) {
  DWARFUnitHeader H;
  H.Offset = *OffsetPtr;
  H.FromTypesSection = IsTypesSection;
  const uint64_t Start = *OffsetPtr;
  auto fail = [&](const char *What, Error Inner) -> Error {
    return createStringError(std::errc::illegal_byte_sequence,
                             "unit at offset 0x%" PRIx64 ": %s: %s", Start, What,
                             toString(std::move(Inner)).c_str());
  };

  uint64_t Pos = Start;
  Error Err = Error::success();
  auto [Length, Format] = Data.getInitialLength(&Pos, &Err);
  if (Err)
    return fail("cannot read the unit length", std::move(Err));
  H.Length = Length;
  H.Params.Format = Format;
  // Pos is now just past the length field, so this ensures that the end of the unit fits in 64
  // bits before it is computed.
  if (Length > UINT64_MAX - Pos)
    return createStringError(std::errc::illegal_byte_sequence,
                             "unit at offset 0x%" PRIx64 ": length 0x%" PRIx64 " overflows",
                             Start, Length);
  uint64_t End = H.getNextUnitOffset();
  // Without WholeUnit the body may run past the available data; only the header fields themselves
  // have to be readable.
  if (WholeUnit && (Length > Data.size() || End > Data.size() || End < Start))
    return createStringError(std::errc::illegal_byte_sequence,
                             "unit at offset 0x%" PRIx64 ": length 0x%" PRIx64
                             " runs past the end of the section (size 0x%" PRIx64 ")",
                             Start, Length, Data.size());
  const DWARFDataExtractor &Unit = Data;
  H.Params.Version = Unit.getU16(&Pos, &Err);
  if (Err)
    return fail("cannot read the version", std::move(Err));
  if (H.Params.Version < 2 || H.Params.Version > 5)
    return createStringError(std::errc::not_supported,
                             "unit at offset 0x%" PRIx64 ": unsupported version %u", Start,
                             unsigned(H.Params.Version));
  const uint8_t OffsetSize = getDwarfOffsetByteSize(Format);
  if (H.Params.Version >= 5) {
    // Version 5 puts the unit type and address size before the abbreviation offset; older versions
    // have the offset first and no type byte. A plain DWARF32 header is 4 + 2 + 1 + 1 + 4 = 12
    // bytes in version 5 and 4 + 2 + 4 + 1 = 11 before.
    uint8_t Type = Unit.getU8(&Pos, &Err);
    H.Params.AddrSize = Unit.getU8(&Pos, &Err);
    H.AbbrOffset = Unit.getSectionOffset(&Pos, Format, &Err);
    // One check covers the reads above, since a read does nothing once Err is set. It has to
    // precede the type test, because a failed read yields type 0.
    if (Err)
      return fail("truncated unit header", std::move(Err));
    if (Type < DW_UT_compile || Type > DW_UT_split_type)
      return createStringError(std::errc::illegal_byte_sequence,
                               "unit at offset 0x%" PRIx64 ": unsupported unit type 0x%x", Start,
                               unsigned(Type));
    H.UnitType = static_cast<dwarf::UnitType>(Type);
    switch (H.UnitType) {
    case DW_UT_type:
    case DW_UT_split_type:
      H.TypeSignature = Unit.getU64(&Pos, &Err);
      H.TypeOffset = Unit.getUnsigned(&Pos, OffsetSize, &Err);
      break;
    case DW_UT_skeleton:
    case DW_UT_split_compile:
      H.DWOId = Unit.getU64(&Pos, &Err);
      break;
    default:
      break;
    }
    if (Err)
      return fail("truncated unit header", std::move(Err));
  } else {
    H.AbbrOffset = Unit.getSectionOffset(&Pos, Format, &Err);
    H.Params.AddrSize = Unit.getU8(&Pos, &Err);
    // Before version 5, type units are recognised by their section, not by a field in the header.
    if (IsTypesSection) {
      H.UnitType = DW_UT_type;
      H.TypeSignature = Unit.getU64(&Pos, &Err);
      H.TypeOffset = Unit.getUnsigned(&Pos, OffsetSize, &Err);
    }
    if (Err)
      return fail("truncated unit header", std::move(Err));
  }
  // Every field must lie inside the unit, not merely inside the section.
  if (Pos > End)
    return createStringError(std::errc::illegal_byte_sequence,
                             "unit at offset 0x%" PRIx64 ": header (0x%" PRIx64
                             " bytes) is longer than the unit (0x%" PRIx64 " bytes)",
                             Start, Pos - Start, End - Start);
  uint8_t A = H.Params.AddrSize;
  if (A != 1 && A != 2 && A != 4 && A != 8)
    return createStringError(std::errc::illegal_byte_sequence,
                             "unit at offset 0x%" PRIx64 ": unsupported address size %u", Start,
                             unsigned(A));
  H.Size = static_cast<uint32_t>(Pos - Start);
  // TypeOffset counts from the start of the unit and must point past the header. A DWARF32 version
  // 5 type unit of length 0x30 spans 0x34 bytes with a 0x18-byte header, so 0x18 to 0x33 is
  // accepted.
  if (H.isTypeUnit() && (H.TypeOffset < H.Size || H.TypeOffset >= End - Start))
    return createStringError(std::errc::illegal_byte_sequence,
                             "unit at offset 0x%" PRIx64 ": type offset 0x%" PRIx64
                             " lies outside the unit's DIEs",
                             Start, H.TypeOffset);
  *OffsetPtr = Pos;
  return H;
}

} // namespace vorn::dwarf
