// The sections a DWARF reader works on, as supplied by a view of an object
// file (or of anything else that holds DWARF sections).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn::dwarf {

/// The bytes of one section. Sections are compared by identity (address) when
/// relocations are looked up, so a view hands out references to its own
/// DWARFSection objects.
struct DWARFSection {
  std::string_view Data;
};

/// The result of a relocation look-up: the value read at the position is
/// added to Value (the relocation's resolved target and addend).
struct RelocAddrEntry {
  uint64_t SectionIndex = 0;
  uint64_t Value = 0;
};

/// The interface a view implements. Every section is empty and every look-up
/// answers "nothing" unless the view overrides it; only the byte order must be
/// given.
class DWARFObject {
public:
  virtual ~DWARFObject();

  virtual std::string_view getFileName() const { return {}; }
  virtual bool isLittleEndian() const = 0;
  /// The address size of the object, or 0 when unknown (units then say it).
  virtual uint8_t getAddressSize() const { return 0; }
  /// Names of the sections the view holds, for diagnostics.
  virtual std::vector<std::string_view> getSectionNames() const { return {}; }

  virtual const DWARFSection &getInfoSection() const { return emptySection(); }
  /// Version-4 type units (.debug_types).
  virtual const DWARFSection &getTypesSection() const { return emptySection(); }
  virtual std::string_view getAbbrevSection() const { return {}; }
  virtual const DWARFSection &getLineSection() const { return emptySection(); }
  virtual std::string_view getLineStrSection() const { return {}; }
  virtual std::string_view getStrSection() const { return {}; }
  virtual const DWARFSection &getStrOffsetsSection() const { return emptySection(); }
  virtual const DWARFSection &getAddrSection() const { return emptySection(); }
  virtual const DWARFSection &getRangesSection() const { return emptySection(); }
  virtual const DWARFSection &getRnglistsSection() const { return emptySection(); }
  virtual const DWARFSection &getLoclistsSection() const { return emptySection(); }

  /// The relocation that applies to the bytes at Pos in Sec, if any.
  virtual std::optional<RelocAddrEntry> find(const DWARFSection &Sec, uint64_t Pos) const {
    (void)Sec;
    (void)Pos;
    return std::nullopt;
  }

protected:
  DWARFObject() = default;
  DWARFObject(const DWARFObject &) = default;
  DWARFObject &operator=(const DWARFObject &) = default;

  /// A shared empty section for the defaults.
  static const DWARFSection &emptySection();
};

} // namespace vorn::dwarf

namespace vorn {
using dwarf::DWARFObject;
using dwarf::DWARFSection;
} // namespace vorn
