// Rebuilding one debug-info unit from its "mc:debug_DIE_top_level" block.
//
// The block's payload is the unit header (VBR8 length, then its bytes), then
// a flags byte saying which string sections the unit's string offsets are
// coded against; its references are the unit's distinct data, its address
// data (each one piece, or an "mc:atom" of pieces), the abbreviation section
// and the root DIE block, in that order, then those string sections.
#pragma once

#include "DIECodec.h"
#include "vorn/mccas/DebugBlocks.h"
#include "vorn/mccas/MCObjectProxy.h"
#include "vorn/support/Error.h"
#include "vorn/support/FunctionRef.h"

#include <string>
#include <string_view>

namespace vorn::mccasformats::v1 {

inline constexpr size_t TopLevelReferences = UnitOwnReferences;
/// Flags of a top-level block: DW_FORM_strp values coded against the
/// debug_str section (the next reference), DW_FORM_line_strp values against
/// debug_line_str (the reference after); DW_FORM_strp values all 0 and not
/// in the distinct data (not with UnitStringsCoded).
inline constexpr uint8_t UnitStringsCoded = 1, UnitLineStringsCoded = 2, UnitStringsZero = 4;
/// String offsets are coded by content against string sections of at least
/// this many bytes (offsets of three ULEB bytes or more).
inline constexpr size_t MinStringsCodedByContent = 1u << 14;
/// A piece of a unit's distinct or address data holds at least this many
/// bytes (but the last): a piece costs a store record.
inline constexpr size_t MinUnitStreamPiece = 512;

/// The unit header a top-level block holds.
Expected<std::string_view> topLevelHeader(const MCObjectProxy &Top);

/// The abbreviation set at an offset of an abbreviation section block.
using AbbrevLookup = function_ref<Expected<const diecodec::AbbrevTable *>(
    const MCObjectProxy &AbbrevBlock, uint64_t Offset)>;

/// Appends the unit's bytes to Out, reporting to Visitor (may be null) and,
/// when given, to the debug info's field sites.
Error decodeUnit(const MCObjectProxy &Top, AbbrevLookup GetAbbrevs,
                 diecodec::DIEVisitor *Visitor, std::string &Out,
                 elfcodec::InfoSiteRecorder *Sites = nullptr);

} // namespace vorn::mccasformats::v1
