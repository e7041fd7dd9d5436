// A data extractor over one DWARF section: reads initial lengths (32- and
// 64-bit DWARF), offset-sized values and values that a relocation may change.
#pragma once

#include "vorn/dwarf/DataExtractor.h"
#include "vorn/dwarf/DWARFObject.h"
#include "vorn/dwarf/Dwarf.h"

#include <utility>

namespace vorn::dwarf {

class DWARFDataExtractor : public DataExtractor {
public:
  /// Over Section of Obj; relocated reads ask Obj for the relocation at the
  /// read position. Offsets are relative to the start of the section.
  DWARFDataExtractor(const DWARFObject &Obj, const DWARFSection &Section, bool IsLittleEndian,
                     uint8_t AddressSize)
      : DataExtractor(Section.Data, IsLittleEndian, AddressSize), Obj(&Obj), Section(&Section) {}
  /// Over plain bytes, without relocations.
  DWARFDataExtractor(std::string_view Data, bool IsLittleEndian, uint8_t AddressSize)
      : DataExtractor(Data, IsLittleEndian, AddressSize) {}

  /// Reads an initial length: a 32-bit length, or the escape 0xffffffff and a
  /// 64-bit length. On a reserved value (0xfffffff0 to 0xfffffffe) or a
  /// truncation it records an error naming the offset and returns {0, DWARF32};
  /// the offset then stays where it was.
  std::pair<uint64_t, DwarfFormat> getInitialLength(uint64_t *OffsetPtr,
                                                    Error *Err = nullptr) const;
  std::pair<uint64_t, DwarfFormat> getInitialLength(Cursor &C) const;

  /// A Size-byte value with the relocation at its position applied. When
  /// SectionIndex is given it receives the relocation's section index (or
  /// ~0 when there is none).
  uint64_t getRelocatedValue(uint32_t Size, uint64_t *OffsetPtr, uint64_t *SectionIndex = nullptr,
                             Error *Err = nullptr) const;
  uint64_t getRelocatedValue(Cursor &C, uint32_t Size, uint64_t *SectionIndex = nullptr) const;
  uint64_t getRelocatedAddress(uint64_t *OffsetPtr, uint64_t *SectionIndex = nullptr,
                               Error *Err = nullptr) const {
    return getRelocatedValue(getAddressSize(), OffsetPtr, SectionIndex, Err);
  }
  /// A section offset of the format's size (4 or 8 bytes), relocated.
  uint64_t getSectionOffset(uint64_t *OffsetPtr, DwarfFormat Format, Error *Err = nullptr) const {
    return getRelocatedValue(getDwarfOffsetByteSize(Format), OffsetPtr, nullptr, Err);
  }

  /// The same extractor (object, section, relocations) limited to the first
  /// Size bytes, so that reads past a table's or unit's end fail.
  DWARFDataExtractor getTruncated(uint64_t Size) const {
    DWARFDataExtractor R = *this;
    R.Data = Data.substr(0, Size);
    return R;
  }

  const DWARFObject *getObject() const { return Obj; }
  const DWARFSection *getSection() const { return Section; }

private:
  const DWARFObject *Obj = nullptr;
  const DWARFSection *Section = nullptr;
};

} // namespace vorn::dwarf

namespace vorn {
using dwarf::DWARFDataExtractor;
} // namespace vorn
