// Where the relocated fields of an ELF object's DWARF sections are expected,
// read from the DWARF itself: the relocation coder predicts each entry's
// offset and target from them instead of storing them.
#pragma once

#include "ElfReader.h"
#include "vorn/dwarf/Dwarf.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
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

/// The sites of the line tables a rebuild wrote (file offsets of their
/// 4- and 8-byte values as the line-table codec wrote them, and the extents
/// of the tables), turned into those of the line section when the tables
/// cover it all.
class LineSiteRecorder {
public:
  /// A table rebuilt at file offsets [Start, End), with the sites of its
  /// values (file offsets) in Sites.
  void table(uint64_t Start, uint64_t End, std::vector<FieldSite> Sites);
  /// The sites of F's line section (Image being F's bytes), section
  /// offsets, when the tables recorded cover exactly that section.
  std::optional<std::vector<FieldSite>> take(const elf::File &F, std::string_view Image);

private:
  struct Table {
    uint64_t Start, End;
    std::vector<FieldSite> Sites;
  };
  std::vector<Table> Tables;
};

/// Adds the site of an N-byte value of a line table at offset At: 8 bytes
/// are an address, 4 a string offset (of a directory or file name); other
/// values hold none.
void addLineValueSite(size_t N, uint64_t At, std::vector<FieldSite> &Sites);

/// A cursor of the line-table codec (splitting or merging) that takes every
/// value it codes for a site, at Origin + its position: the sites are those
/// of the table whichever way it is coded.
template <class Cursor> class LineSiteCursor : public Cursor {
public:
  template <class... Args>
  LineSiteCursor(uint64_t Origin, std::vector<FieldSite> &Sites, Args &&...CursorArgs)
      : Cursor(std::forward<Args>(CursorArgs)...), Origin(Origin), Sites(Sites) {}
  bool value(size_t N, uint64_t Pred, uint64_t &V) {
    addLineValueSite(N, Origin + this->position(), Sites);
    return Cursor::value(N, Pred, V);
  }

private:
  uint64_t Origin;
  std::vector<FieldSite> &Sites;
};

/// The sites of section Target of F, sorted by offset without repeats, read
/// from Image (the file with resolved DWARF fields, whose abbreviation
/// offsets and sections it uses). Only a prediction: whatever does not read
/// as DWARF gives no sites, and a section this knows nothing of gives none.
/// Memo, when given, keeps the debug info's fields from call to call: the
/// calls that share one must pass the same F and unchanged debug sections.
/// For a location-list section, DieOffsets (when given) gets the debug
/// info's DieOffsets.
/// LineSites, when given, are the line section's sites a rebuild recorded.
std::vector<FieldSite> debugFieldSites(const elf::File &F, uint32_t Target, std::string_view Image,
                                       std::optional<DebugInfoFields> *Memo = nullptr,
                                       std::vector<uint64_t> *DieOffsets = nullptr,
                                       const std::vector<FieldSite> *LineSites = nullptr);

} // namespace vorn::mccasformats::v1::elfcodec
