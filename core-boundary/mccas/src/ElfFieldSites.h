// Where the relocated fields of an ELF object's DWARF sections are expected,
// read from the DWARF itself: the relocation coder predicts each entry's
// offset and target from them instead of storing them.
#pragma once

#include "ElfReader.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn::mccasformats::v1::elfcodec {

/// A field that an assembler relocates, and what kind of field it is: fields
/// of one class relocate against the same target, mostly (all string offsets
/// against the string section, all addresses of a function against its code
/// section).
struct FieldSite {
  uint64_t Offset;
  uint32_t Class;
};

/// The sites of section Target of F, sorted by offset without repeats, read
/// from Image (the file with resolved DWARF fields, whose abbreviation
/// offsets and sections it uses). Only a prediction: whatever does not read
/// as DWARF gives no sites, and a section this knows nothing of gives none.
std::vector<FieldSite> debugFieldSites(const elf::File &F, uint32_t Target, std::string_view Image);

} // namespace vorn::mccasformats::v1::elfcodec
