// Compact coding of the per-object ELF structures (section header table,
// relocation entries, symbol entries), and the relocated fields of the DWARF
// sections, which a relocatable object leaves zero and which are stored with
// the values the relocations give them.
#pragma once

#include "ElfReader.h"
#include "vorn/support/Error.h"

#include <string>
#include <string_view>

namespace vorn::mccasformats::v1::elfcodec {

/// Bits of the first byte of the coded section header table.
enum SectionHeaderFlags : uint8_t {
  /// The DWARF sections are stored with their relocated fields resolved.
  ResolvedDebugFields = 1,
};

/// Section header table: flags byte, ULEB count, then per header the name
/// offset (delta from the previous one), type, flags and address (ULEB),
/// offset (delta from the end of the previous section's bytes, aligned),
/// size, link, info, alignment and entry size (ULEB).
std::string encodeSectionHeaders(const elf::File &F, uint8_t Flags);
Error decodeSectionHeaders(std::string_view Coded, std::string &Out, uint8_t &Flags);

/// RELA entries: ULEB count, then per entry the offset (delta from the
/// previous entry's), the symbol index (delta from the previous entry's),
/// the type (ULEB) and the addend (delta from the previous addend of the same
/// symbol, so that string offsets into one section code short).
std::string encodeRelocations(std::string_view Entries);
Error decodeRelocations(std::string_view Coded, std::string &Out);

/// Symbol entries: ULEB count, then per symbol the name offset (delta from
/// the previous one), info and other bytes, the section index (delta from
/// the previous one), value and size (ULEB).
std::string encodeSymbols(std::string_view Entries);
Error decodeSymbols(std::string_view Coded, std::string &Out);

/// Writes into every field of a DWARF section that a plain absolute
/// relocation (32 or 64 bits) targets the value it gives: the addend plus
/// the value of a symbol defined in a section. Compressed sections are left
/// alone. Answers whether every such field of F was zero, so that clearing
/// them gives F back.
bool resolveDebugFields(const elf::File &F, std::string &Image);
/// Zeroes those fields again (Image holds the file F describes).
void clearDebugFields(const elf::File &F, std::string &Image);

} // namespace vorn::mccasformats::v1::elfcodec
