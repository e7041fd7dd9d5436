// Rebuilding one debug-info unit from its "mc:debug_DIE_top_level" block.
//
// The block's payload is the unit header (VBR8 length, then its bytes); its
// references are the unit's distinct data, its address data, the
// abbreviation section and the root DIE block, in that order.
#pragma once

#include "DIECodec.h"
#include "vorn/mccas/MCObjectProxy.h"
#include "vorn/support/Error.h"
#include "vorn/support/FunctionRef.h"

#include <string>
#include <string_view>

namespace vorn::mccasformats::v1 {

inline constexpr size_t TopLevelReferences = 4;

/// The unit header a top-level block holds.
Expected<std::string_view> topLevelHeader(const MCObjectProxy &Top);

/// The abbreviation set at an offset of an abbreviation section block.
using AbbrevLookup = function_ref<Expected<const diecodec::AbbrevTable *>(
    const MCObjectProxy &AbbrevBlock, uint64_t Offset)>;

/// Appends the unit's bytes to Out, reporting to Visitor (may be null).
Error decodeUnit(const MCObjectProxy &Top, AbbrevLookup GetAbbrevs,
                 diecodec::DIEVisitor *Visitor, std::string &Out);

} // namespace vorn::mccasformats::v1
