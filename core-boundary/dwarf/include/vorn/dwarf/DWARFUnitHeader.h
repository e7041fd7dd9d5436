// The header of a unit in .debug_info (versions 2 to 5, every v5 unit type)
// or .debug_types (version 4 type units).
#pragma once

#include "vorn/dwarf/DWARFDataExtractor.h"
#include "vorn/dwarf/Dwarf.h"
#include "vorn/support/Error.h"

#include <cstdint>
#include <optional>

namespace vorn::dwarf {

class DWARFUnitHeader {
public:
  /// Reads the header at *OffsetPtr. On success *OffsetPtr is the first DIE's
  /// offset. Fails, naming the unit offset, on a truncated header, a reserved
  /// length, a unit that runs past the section, a version outside 2..5, an
  /// unknown v5 unit type, an address size other than 1, 2, 4 or 8, or a type
  /// offset outside the unit. IsTypesSection reads the .debug_types layout.
  /// With WholeUnit false, Data may hold the header alone: a unit length that
  /// runs past the end of Data is then not an error (the caller checks it).
  static Expected<DWARFUnitHeader> extract(const DWARFDataExtractor &Data, uint64_t *OffsetPtr,
                                           bool IsTypesSection = false, bool WholeUnit = true);

  /// Offset of the unit's initial length.
  uint64_t getOffset() const { return Offset; }
  /// The unit length as stored (bytes after the initial length field).
  uint64_t getLength() const { return Length; }
  DwarfFormat getFormat() const { return Params.Format; }
  uint16_t getVersion() const { return Params.Version; }
  uint8_t getAddressByteSize() const { return Params.AddrSize; }
  FormParams getFormParams() const { return Params; }
  /// DW_UT_compile for v2-4 compile units, DW_UT_type for v4 type units.
  dwarf::UnitType getUnitType() const { return UnitType; }
  uint64_t getAbbrOffset() const { return AbbrOffset; }
  uint64_t getTypeSignature() const { return TypeSignature; }
  /// Unit-relative offset of the type DIE of a type unit.
  uint64_t getTypeOffset() const { return TypeOffset; }
  std::optional<uint64_t> getDWOId() const { return DWOId; }
  bool isTypeUnit() const { return UnitType == DW_UT_type || UnitType == DW_UT_split_type; }
  bool isFromTypesSection() const { return FromTypesSection; }

  /// Bytes of the header, initial length included.
  uint32_t getSize() const { return Size; }
  uint64_t getFirstDIEOffset() const { return Offset + Size; }
  uint64_t getNextUnitOffset() const {
    return Offset + getUnitLengthFieldByteSize(Params.Format) + Length;
  }
  /// Bytes of the whole unit, initial length included.
  uint64_t getTotalSize() const { return getNextUnitOffset() - Offset; }

private:
  uint64_t Offset = 0;
  uint64_t Length = 0;
  FormParams Params;
  dwarf::UnitType UnitType = DW_UT_compile;
  uint64_t AbbrOffset = 0;
  uint64_t TypeSignature = 0;
  uint64_t TypeOffset = 0;
  std::optional<uint64_t> DWOId;
  uint32_t Size = 0;
  bool FromTypesSection = false;
};

} // namespace vorn::dwarf
