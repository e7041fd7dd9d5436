// Test-only reader for x86_64 ELF relocatable objects: sections by name, with
// the RELA relocations of debug sections applied to private copies, and a
// DWARFObject view over them.
#pragma once

#include "vorn/dwarf/DWARFObject.h"
#include "vorn/support/Error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::dwarf::test {

struct ElfSection {
  std::string Name;
  uint32_t Type = 0;
  uint64_t Flags = 0;
  uint32_t Link = 0;
  uint32_t Info = 0;
  uint64_t Offset = 0;
  uint64_t Size = 0;
  uint64_t EntSize = 0;
  /// The contents; relocated for debug sections.
  std::string Data;
};

class ElfFile {
public:
  /// Reads the file and applies R_X86_64_64, _32, _32S and _PC32 relocations
  /// to every .debug_* section; symbols resolve to their st_value (sections
  /// sit at address 0). Thread-local DTPOFF relocations are left unapplied,
  /// as readelf leaves them, so that both read the same bytes.
  static Expected<std::unique_ptr<ElfFile>> read(const std::string &Path);

  const std::string &path() const { return Path; }
  const std::vector<ElfSection> &sections() const { return Sections; }
  /// The first section with this name, or null.
  const ElfSection *find(std::string_view Name) const;
  /// Every section with this name, in file order (COMDAT groups repeat them).
  std::vector<const ElfSection *> findAll(std::string_view Name) const;
  /// The number of relocations applied, by section name.
  size_t relocationsApplied() const { return Applied; }

private:
  std::string Path;
  std::vector<ElfSection> Sections;
  size_t Applied = 0;
};

/// A view of one .debug_info (or .debug_types) section of an ELF file with
/// the file's shared sections (abbrev, str, line, line_str, ...).
class ElfDWARFObject : public DWARFObject {
public:
  /// Info and Types may be null (no such section). Suffix picks the split
  /// (".dwo") sections of a split-debug object.
  ElfDWARFObject(const ElfFile &File, const ElfSection *Info, const ElfSection *Types,
                 std::string_view Suffix = "");
  /// The first .debug_info and .debug_types (with Suffix) of the file.
  explicit ElfDWARFObject(const ElfFile &File, std::string_view Suffix = "");

  std::string_view getFileName() const override { return FileName; }
  bool isLittleEndian() const override { return true; }
  uint8_t getAddressSize() const override { return 8; }
  const DWARFSection &getInfoSection() const override { return Info; }
  const DWARFSection &getTypesSection() const override { return Types; }
  std::string_view getAbbrevSection() const override { return Abbrev; }
  const DWARFSection &getLineSection() const override { return Line; }
  std::string_view getLineStrSection() const override { return LineStr; }
  std::string_view getStrSection() const override { return Str; }
  const DWARFSection &getStrOffsetsSection() const override { return StrOffsets; }
  const DWARFSection &getAddrSection() const override { return Addr; }
  const DWARFSection &getRangesSection() const override { return Ranges; }
  const DWARFSection &getRnglistsSection() const override { return Rnglists; }
  const DWARFSection &getLoclistsSection() const override { return Loclists; }

private:
  std::string FileName;
  DWARFSection Info, Types, Line, StrOffsets, Addr, Ranges, Rnglists, Loclists;
  std::string_view Abbrev, LineStr, Str;
};

} // namespace vorn::dwarf::test
