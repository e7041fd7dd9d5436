// Views of the DWARF blocks: line tables, debug-info units and their DIEs.
#pragma once

#include "vorn/dwarf/Dwarf.h"
#include "vorn/mccas/MCCASReader.h"
#include "vorn/mccas/MCObjectProxy.h"
#include "vorn/support/Error.h"
#include "vorn/support/FunctionRef.h"
#include "vorn/support/raw_ostream.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::mccasformats::v1 {

/// One "mc:debug_line_section" block: one line table of the line section (or
/// the part of the section kept whole).
class DebugLineSectionRef {
public:
  static Expected<DebugLineSectionRef> get(MCObjectProxy Block);

  /// Writes this block's part of the original line section, to Stream when
  /// given, else to the reader's stream.
  Error materialize(MCCASReader &Reader, raw_ostream *Stream = nullptr) const;

  const MCObjectProxy &getBlock() const { return Block; }

private:
  explicit DebugLineSectionRef(MCObjectProxy Block) : Block(Block) {}
  MCObjectProxy Block;
};

/// The references of a "mc:debug_DIE_top_level" block that are the unit's
/// own (distinct data, address data, abbreviations, root DIE block); those
/// after them name the string sections its string offsets are coded against,
/// which a walk of the object meets in their own place.
inline constexpr size_t UnitOwnReferences = 4;

/// One "mc:debug_DIE_top_level" block: one unit of the debug-info section.
/// References: the unit's distinct data, its address data, the abbreviation
/// section, the root DIE block, then the string sections it is coded against.
class DIETopLevelRef {
public:
  static Expected<DIETopLevelRef> get(MCObjectProxy Block);

  const MCObjectProxy &getBlock() const { return Block; }

private:
  explicit DIETopLevelRef(MCObjectProxy Block) : Block(Block) {}
  MCObjectProxy Block;
};

/// Decodes one unit and reports, in unit order: the unit header's bytes, the
/// CAS ID of each DIE block as it is entered, each DIE's tag and
/// abbreviation code, each attribute's form and bytes (InDistinctData: the
/// bytes came from the per-object distinct data), and the end of each DIE
/// (HadChildren: its abbreviation declares children).
///
/// TotAbbrevEntries caches the abbreviation declarations of the section the
/// units refer to (8-byte little-endian set offset, then the declaration's
/// bytes); share one list between the units of one "mc:debug_info_section"
/// block and start each section with an empty one. The address size of a
/// unit comes from its header; AddressSize must agree with it unless it is 0.
/// Stored objects are little-endian, so IsLittleEndian false is refused.
///
/// Fields that the object file relocates are stored in a position-independent
/// form. ObjectUnit, when not empty, is the unit as the object file holds it
/// (from rebuildObjectDebugSections): the attribute bytes are then reported
/// from it, so that addresses read as the object has them.
Error visitDebugInfo(
    std::vector<std::string> &TotAbbrevEntries, Expected<DIETopLevelRef> TopLevelRef,
    function_ref<void(std::string_view HeaderBytes)> HeaderCallback,
    function_ref<void(dwarf::Tag, uint64_t AbbrevIdx)> StartTagCallback,
    function_ref<void(dwarf::Attribute, dwarf::Form, std::string_view Bytes, bool InDistinctData)>
        AttrCallback,
    function_ref<void(bool HadChildren)> EndTagCallback, bool IsLittleEndian, uint8_t AddressSize,
    function_ref<void(std::string_view CASIDText)> NewBlockCallback,
    std::string_view ObjectUnit = {});

/// The DWARF sections of the object file under an "mc:assembler" Root, by
/// section name ("__debug_info"), as the file holds them: the whole file is
/// rebuilt, so that relocated fields carry the file's values rather than the
/// stored position-independent ones. For an ELF object, whose relocated
/// fields are zero in the file, they carry the values its relocations give
/// them; its sections are named the same way (".debug_info" as "__debug_info").
Expected<std::map<std::string, std::string>>
rebuildObjectDebugSections(const MCObjectProxy &Root);

} // namespace vorn::mccasformats::v1
