// Parsing and validation of 64-bit little-endian ELF relocatable objects
// (ET_REL) for x86-64 and AArch64.
#pragma once

#include "vorn/support/Error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::mccasformats::v1::elf {

inline constexpr uint32_t HeaderSize = 64;
inline constexpr uint32_t SectionHeaderSize = 64;
inline constexpr uint32_t SymbolSize = 24;
inline constexpr uint32_t RelaSize = 24;
inline constexpr uint32_t RelSize = 16;
/// Of a SHF_COMPRESSED section: type, reserved, uncompressed size, alignment.
inline constexpr uint32_t CompressionHeaderSize = 24;

inline constexpr uint16_t ET_REL = 1;
inline constexpr uint16_t EM_X86_64 = 62;
inline constexpr uint16_t EM_AARCH64 = 183;

// Section types.
inline constexpr uint32_t SHT_NULL = 0;
inline constexpr uint32_t SHT_PROGBITS = 1;
inline constexpr uint32_t SHT_SYMTAB = 2;
inline constexpr uint32_t SHT_STRTAB = 3;
inline constexpr uint32_t SHT_RELA = 4;
inline constexpr uint32_t SHT_NOBITS = 8;
inline constexpr uint32_t SHT_REL = 9;
inline constexpr uint32_t SHT_GROUP = 17;
inline constexpr uint32_t SHT_SYMTAB_SHNDX = 18;

// Section flags.
inline constexpr uint64_t SHF_EXECINSTR = 0x4;
inline constexpr uint64_t SHF_MERGE = 0x10;
inline constexpr uint64_t SHF_STRINGS = 0x20;
inline constexpr uint64_t SHF_COMPRESSED = 0x800;

// Special section indices.
inline constexpr uint16_t SHN_UNDEF = 0;
inline constexpr uint16_t SHN_LORESERVE = 0xff00;
inline constexpr uint16_t SHN_XINDEX = 0xffff;

// Symbol types (low four bits of st_info).
inline constexpr uint8_t STT_OBJECT = 1;
inline constexpr uint8_t STT_FUNC = 2;
inline constexpr uint8_t STT_SECTION = 3;

struct Section {
  uint32_t NameOffset = 0;
  uint32_t Type = 0;
  uint64_t Flags = 0;
  uint64_t Addr = 0;
  uint64_t Offset = 0;
  uint64_t Size = 0;
  uint32_t Link = 0;
  uint32_t Info = 0;
  uint64_t AddrAlign = 0;
  uint64_t EntSize = 0;
  /// The name from the section-name string table.
  std::string_view Name;

  /// True when the section occupies Size bytes of the file at Offset.
  bool hasFileBytes() const { return Type != SHT_NOBITS && Type != SHT_NULL && Size > 0; }
  bool isCompressed() const { return Flags & SHF_COMPRESSED; }
  /// DWARF sections: ".debug_*" (and ".zdebug_*", kept whole).
  bool isDebug() const {
    return Name.substr(0, 7) == ".debug_" || Name.substr(0, 8) == ".zdebug_";
  }
};

struct Symbol {
  uint32_t NameOffset = 0;
  uint8_t Info = 0;
  uint8_t Other = 0;
  uint16_t Shndx = 0;
  uint64_t Value = 0;
  uint64_t Size = 0;
  /// The section the symbol is defined in, with SHN_XINDEX resolved; 0 for
  /// undefined, absolute and common symbols.
  uint32_t Section = 0;

  uint8_t getType() const { return Info & 0xf; }
};

/// A byte range of the file owned by one structure. Ranges never overlap.
struct FileRange {
  enum RangeKind { Header, SectionHeaders, SectionContents };
  uint64_t Begin = 0;
  uint64_t End = 0;
  RangeKind Kind = SectionContents;
  uint32_t Index = 0; // section index for SectionContents
};

struct File {
  std::string_view Bytes;
  uint16_t Machine = 0;
  uint64_t SectionHeaderOffset = 0;
  /// Every section header, the null section 0 included (none when the file
  /// has no section header table).
  std::vector<Section> Sections;
  uint32_t SectionNameTable = 0;
  /// The symbol table section (0 when there is none) and its entries, the
  /// null symbol 0 included.
  uint32_t SymbolTable = 0;
  std::vector<Symbol> Symbols;
  /// The header, the section header table and every section's contents,
  /// sorted by offset; the bytes between them are gaps.
  std::vector<FileRange> Ranges;

  std::string getTriple() const;
  /// The section's contents (empty for one without file bytes).
  std::string_view contents(const Section &S) const {
    return S.hasFileBytes() ? Bytes.substr(S.Offset, S.Size) : std::string_view();
  }
};

/// Parses and checks the whole file: the header, every section header, that
/// section contents and tables lie inside the file without overlapping, that
/// names, links, symbol, relocation and group entries name what exists.
/// Errors start with Name and say what is wrong and where.
Expected<File> parseFile(std::string_view Bytes, std::string_view Name);

} // namespace vorn::mccasformats::v1::elf
