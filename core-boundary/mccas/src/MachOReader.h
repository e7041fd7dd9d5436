// Parsing and validation of 64-bit little-endian Mach-O relocatable objects.
#pragma once

#include "vorn/support/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::mccasformats::v1::macho {

inline constexpr uint32_t MH_MAGIC_64 = 0xfeedfacf;
inline constexpr uint32_t MH_OBJECT = 1;
inline constexpr uint32_t CPU_TYPE_X86_64 = 0x01000007;
inline constexpr uint32_t CPU_TYPE_ARM64 = 0x0100000c;
inline constexpr uint32_t HeaderSize = 32;
inline constexpr uint32_t SegmentCommandSize = 72;
inline constexpr uint32_t SectionHeaderSize = 80;
inline constexpr uint32_t RelocationSize = 8;
inline constexpr uint32_t NListSize = 16;

inline constexpr uint32_t LC_SYMTAB = 0x2;
inline constexpr uint32_t LC_DYSYMTAB = 0xb;
inline constexpr uint32_t LC_SEGMENT_64 = 0x19;
inline constexpr uint32_t LC_BUILD_VERSION = 0x32;

inline constexpr uint32_t ARM64_RELOC_ADDEND = 10;

inline constexpr uint32_t SECTION_TYPE = 0xff;
inline constexpr uint32_t S_ZEROFILL = 0x1;
inline constexpr uint32_t S_CSTRING_LITERALS = 0x2;
inline constexpr uint32_t S_GB_ZEROFILL = 0xc;
inline constexpr uint32_t S_THREAD_LOCAL_ZEROFILL = 0x12;
inline constexpr uint32_t S_ATTR_DEBUG = 0x02000000;

inline constexpr uint8_t N_STAB = 0xe0;
inline constexpr uint8_t N_TYPE = 0x0e;
inline constexpr uint8_t N_SECT = 0x0e;

struct Section {
  std::string SegName;
  std::string SectName;
  uint64_t Addr = 0;
  uint64_t Size = 0;
  uint32_t Offset = 0;
  uint32_t Align = 0;
  uint32_t RelOff = 0;
  uint32_t NReloc = 0;
  uint32_t Flags = 0;
  uint32_t LoadCommandIndex = 0;

  bool isZeroFill() const {
    uint32_t T = Flags & SECTION_TYPE;
    return T == S_ZEROFILL || T == S_GB_ZEROFILL || T == S_THREAD_LOCAL_ZEROFILL;
  }
  bool isDebug() const { return SegName == "__DWARF" || (Flags & S_ATTR_DEBUG); }
  bool isCString() const { return (Flags & SECTION_TYPE) == S_CSTRING_LITERALS; }
  /// "__TEXT,__text".
  std::string getName() const { return SegName + "," + SectName; }
};

struct Symbol {
  uint32_t StrX = 0;
  uint8_t Type = 0;
  uint8_t Sect = 0;
  uint16_t Desc = 0;
  uint64_t Value = 0;
};

/// A byte range of the file owned by one structure. Ranges never overlap.
struct FileRange {
  enum RangeKind { LoadCommand, SectionContents, Relocations, SymbolEntries, StringTable, Other };
  uint64_t Begin = 0;
  uint64_t End = 0;
  RangeKind Kind = Other;
  uint32_t Index = 0; // load command or section index
  // What the range is, for messages (built only when one is needed).
  uint32_t Cmd = 0;             // the load command's type
  uint64_t CmdOffset = 0;       // where the load command starts
  const char *What = nullptr;   // the table an Other range holds
};

struct File {
  std::string_view Bytes;
  uint32_t CpuType = 0;
  uint32_t NCmds = 0;
  uint32_t SizeOfCmds = 0;
  std::vector<Section> Sections;
  std::vector<Symbol> Symbols;
  std::optional<uint32_t> SymOff, StrOff, StrSize;
  /// macOS minimum version from the build-version command (x.y.z packed).
  std::optional<uint32_t> MinOS;
  /// Load commands and every structure the load commands place in the file,
  /// sorted by offset; the bytes between them are gaps.
  std::vector<FileRange> Ranges;

  std::string getTriple() const;
};

/// Parses and checks the whole file: every count, offset and size must fit in
/// the file and no two structures may share a byte. Errors start with Name.
Expected<File> parseFile(std::string_view Bytes, std::string_view Name);

} // namespace vorn::mccasformats::v1::macho
