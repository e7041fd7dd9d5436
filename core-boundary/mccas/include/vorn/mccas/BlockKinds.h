// Kinds of the object-file schema's blocks.
//
// Every block's data starts with one kind byte; the rest is its payload. The
// byte values are part of the stored format: never renumber, only append.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::mccasformats::v1 {

enum class BlockKind : uint8_t {
  Assembler = 1,          // root: VBR8 length + target triple
  Header = 2,             // the 32-byte file header
  Group = 3,              // file body in file order (payload references)
  LoadCommand = 4,        // one load command: verbatim, or a template below mc:load_commands
  Section = 5,            // one section's file bytes (payload references)
  Atom = 6,               // section bytes from one symbol to the next (payload references)
  Data = 7,               // raw bytes
  Padding = 8,            // a run of zero bytes: VBR8 length
  Relocations = 9,        // one section's relocation entries, verbatim
  SymbolTable = 10,       // the symbol entries (payload references)
  SymbolEntries = 11,     // raw symbol entries
  StringTable = 12,       // the symbol string table (references in order)
  SymbolName = 13,        // one symbol name without its NUL
  DebugString = 14,       // one string of the DWARF string section, without its NUL
  DebugLineString = 15,   // one string of the DWARF line-string section
  DebugAbbrevSection = 16, // the abbreviation section (payload references)
  DebugAbbrev = 17,       // a few abbreviation declarations without their codes
  DebugAbbrevDistinct = 18, // abbreviation codes and set terminators
  DebugLineSection = 19,  // one line table (payload references)
  DebugLineHeader = 20,   // a line table's header after its length
  DebugLineSequence = 21, // line program bytes of (part of) a sequence
  DebugLineDistinct = 22, // line table length and addresses, coded
  DebugInfoSection = 23,  // the units of the debug-info section (references in order)
  DIETopLevel = 24,       // one unit: header bytes; distinct data, addresses, abbreviations,
                          // root DIE block
  DIEData = 25,           // a DIE subtree, or one DIE whose children are its references
  DIEDistinct = 26,       // a unit's position-dependent values, coded
  DebugData = 27,         // part of a debug section kept whole
  LoadCommands = 28,      // all load commands: distinct data, then one template per command
  LoadCommandDistinct = 29, // the per-object fields of the load commands, coded
  RelocationsCoded = 30,  // one section's relocation entries, coded
  SymbolEntriesCoded = 31, // the symbol entries, coded against the sections' atoms
  DIEAddressData = 32,    // a unit's addresses, coded
  DebugAddressTable = 33, // an address-range section (aranges, range lists), coded
  ElfSectionHeaders = 34, // an ELF section header table, coded, with the object's flags
  ElfRelocationsCoded = 35, // one ELF RELA section's entries, coded
  ElfSymbolEntriesCoded = 36, // the ELF symbol entries, coded in one block (read only)
  ElfSymbolPieces = 37,   // the ELF symbol entries, coded in content-cut pieces
  DebugLocSection = 38,   // a location-list section (payload references)
  DebugLoc = 39,          // kinds, lengths and expressions of a few location lists
  DebugLocDistinct = 40,  // a location-list section's lengths, addresses and offsets, coded
};

inline constexpr uint8_t FirstBlockKind = 1;
inline constexpr uint8_t LastBlockKind = 40;

inline constexpr std::array<std::string_view, LastBlockKind + 1> BlockKindNames = {
    "",
    "mc:assembler",
    "mc:header",
    "mc:group",
    "mc:load_command",
    "mc:section",
    "mc:atom",
    "mc:data",
    "mc:padding",
    "mc:relocations",
    "mc:symbol_table",
    "mc:symbol_entries",
    "mc:string_table",
    "mc:symbol_name",
    "mc:debug_string",
    "mc:debug_line_string",
    "mc:debug_abbrev_section",
    "mc:debug_abbrev",
    "mc:debug_abbrev_distinct_data",
    "mc:debug_line_section",
    "mc:debug_line_header",
    "mc:debug_line",
    "mc:debug_line_distinct_data",
    "mc:debug_info_section",
    "mc:debug_DIE_top_level",
    "mc:debug_DIE_data",
    "mc:debug_DIE_distinct_data",
    "mc:debug_data",
    "mc:load_commands",
    "mc:load_command_distinct_data",
    "mc:relocations_coded",
    "mc:symbol_entries_coded",
    "mc:debug_DIE_address_data",
    "mc:debug_address_table",
    "mc:elf_section_headers",
    "mc:elf_relocations_coded",
    "mc:elf_symbol_entries_coded",
    "mc:elf_symbol_pieces",
    "mc:debug_loc_section",
    "mc:debug_loc",
    "mc:debug_loc_distinct_data",
};

inline bool isValidKindByte(uint8_t B) { return B >= FirstBlockKind && B <= LastBlockKind; }

inline std::string_view getKindName(BlockKind K) {
  return BlockKindNames[static_cast<uint8_t>(K)];
}

inline std::optional<BlockKind> getKindForName(std::string_view Name) {
  for (uint8_t B = FirstBlockKind; B <= LastBlockKind; ++B)
    if (BlockKindNames[B] == Name)
      return static_cast<BlockKind>(B);
  return std::nullopt;
}

/// Kinds whose payload is a list of VBR8 indices into the block's references;
/// a child listed twice is referenced once.
inline bool isPayloadReferenceKind(BlockKind K) {
  switch (K) {
  case BlockKind::Group:
  case BlockKind::Section:
  case BlockKind::Atom:
  case BlockKind::SymbolTable:
  case BlockKind::DebugAbbrevSection:
  case BlockKind::DebugLineSection:
  case BlockKind::DebugLocSection:
    return true;
  default:
    return false;
  }
}

/// Data of the schema's root-type node. Its first byte is not a kind byte, so
/// the node is never taken for a block. The suffix names the layout of the
/// graph below a root; a root made for another layout is not taken for one.
inline constexpr std::string_view RootTypeNodeData = "vorn.mccas.v1:root:layout39";

/// How deep "mc:atom" runs may nest below a section; deeper is a damaged graph.
inline constexpr unsigned MaxAtomRunDepth = 4;

} // namespace vorn::mccasformats::v1
