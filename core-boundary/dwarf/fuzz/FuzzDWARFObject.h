// A DWARFObject over byte strings for the fuzz targets: the sections are
// views of the fuzzer's input.
#pragma once

#include "vorn/dwarf/DWARFObject.h"

#include <string_view>

namespace vorn::dwarf::fuzz {

class FuzzDWARFObject : public DWARFObject {
public:
  bool isLittleEndian() const override { return true; }
  uint8_t getAddressSize() const override { return 8; }
  const DWARFSection &getInfoSection() const override { return Info; }
  std::string_view getAbbrevSection() const override { return Abbrev; }
  const DWARFSection &getLineSection() const override { return Line; }
  std::string_view getStrSection() const override { return Str; }
  std::string_view getLineStrSection() const override { return Str; }
  const DWARFSection &getStrOffsetsSection() const override { return Info; }
  const DWARFSection &getAddrSection() const override { return Info; }

  DWARFSection Info, Line;
  std::string_view Abbrev, Str;
};

} // namespace vorn::dwarf::fuzz
