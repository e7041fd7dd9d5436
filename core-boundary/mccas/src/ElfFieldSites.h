// Where the relocated fields of an ELF object's DWARF sections are expected,
// read from the DWARF itself: the relocation coder predicts each entry's
// offset and target from them instead of storing them.
#pragma once

#include "ElfReader.h"

#include <cstdint>
#include <optional>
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

/// What the debug info gives: its own sites and the location lists its DIEs
/// name. Reading it is most of the cost of the sites, and both the debug
/// info's relocations and the location lists' need it.
struct DebugInfoFields {
  std::string_view ReadFrom; // the debug-info bytes these were read from
  std::vector<FieldSite> Sites;
  std::vector<uint64_t> LocationLists;
  /// Where each DIE starts, in order (the targets of implicit pointers).
  std::vector<uint64_t> DieOffsets;
};

/// The sites of section Target of F, sorted by offset without repeats, read
/// from Image (the file with resolved DWARF fields, whose abbreviation
/// offsets and sections it uses). Only a prediction: whatever does not read
/// as DWARF gives no sites, and a section this knows nothing of gives none.
/// Memo, when given, keeps the debug info's fields from call to call: the
/// calls that share one must pass the same F and unchanged debug sections.
/// For a location-list section, DieOffsets (when given) gets the debug
/// info's DieOffsets.
std::vector<FieldSite> debugFieldSites(const elf::File &F, uint32_t Target, std::string_view Image,
                                       std::optional<DebugInfoFields> *Memo = nullptr,
                                       std::vector<uint64_t> *DieOffsets = nullptr);

} // namespace vorn::mccasformats::v1::elfcodec
