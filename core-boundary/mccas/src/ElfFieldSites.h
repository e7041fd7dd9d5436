// Where the relocated fields of an ELF object's DWARF sections are expected,
// read from the DWARF itself: the relocation coder predicts each entry's
// offset and target from them instead of storing them.
#pragma once

#include "ElfReader.h"
#include "vorn/dwarf/Dwarf.h"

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

/// Adds the sites of one attribute value to Out: a value in form Form (not
/// DW_FORM_indirect) of attribute Attr at debug-info offset Offset, whose
/// bytes are Value, in a unit with the form parameters P.
void addAttributeSites(uint16_t Attr, uint16_t Form, uint64_t Offset, std::string_view Value,
                       const dwarf::FormParams &P, DebugInfoFields &Out);

/// Whether a value of Form can hold a site (addAttributeSites adds none for
/// the others).
inline bool mayHoldSites(uint16_t Form) {
  using namespace dwarf;
  switch (Form) {
  case DW_FORM_addr: case DW_FORM_strp: case DW_FORM_line_strp: case DW_FORM_strp_sup:
  case DW_FORM_GNU_strp_alt: case DW_FORM_ref_addr: case DW_FORM_GNU_ref_alt:
  case DW_FORM_sec_offset: case DW_FORM_exprloc: case DW_FORM_block1:
    return true;
  default:
    return false;
  }
}

/// The debug info's fields as its units are rebuilt, told each unit, DIE
/// and attribute value by the DIE decoder in section order: the same fields
/// a walk of the rebuilt DIEs reads, without that second walk.
class InfoSiteRecorder {
public:
  /// The debug-info section starts at file offset Base.
  void start(uint64_t Base) {
    this->Base = Base;
    Next = Base;
    Fields = DebugInfoFields();
    Recording = true;
    Started = true;
  }
  /// It ends at file offset End: the fields are complete when its units
  /// covered it all.
  void finish(uint64_t End) {
    Recording = false;
    Complete = Complete && Next == End;
    this->End = End;
  }
  bool recording() const { return Recording; }
  bool started() const { return Started; }

  /// A unit with header U starts at file offset At.
  void unit(uint64_t At, const dwarf::FormParams &P, uint64_t TotalSize);
  void die(uint64_t At) { Fields.DieOffsets.push_back(At - Base); }
  void attribute(uint16_t Attr, uint16_t Form, uint64_t At, std::string_view Value) {
    if (mayHoldSites(Form))
      addAttributeSites(Attr, Form, At - Base, Value, Params, Fields);
  }

  /// The fields, when they cover the section F's debug info is read from
  /// (Image being F's bytes); nothing otherwise, and then the debug info is
  /// walked instead.
  std::optional<DebugInfoFields> take(const elf::File &F, std::string_view Image);

private:
  uint64_t Base = 0, Next = 0, End = 0;
  bool Recording = false, Started = false, Complete = true;
  dwarf::FormParams Params;
  DebugInfoFields Fields;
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
