// The debugging-information entries of one "mc:debug_DIE_top_level" block,
// one indented line per report of the schema's unit decoder.
#pragma once

#include "vorn/mccas/DebugBlocks.h"
#include "vorn/support/Error.h"
#include "vorn/support/raw_ostream.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::inspect {

/// Writes the unit under TopLevel starting at Indent; each DIE's attributes
/// and children go 2 columns deeper than its tag line. AbbrevEntries is shared
/// by the units of one debug-info section block. ObjectUnit, when not empty,
/// is the unit as the object file holds it: attribute bytes are printed from
/// it, so relocated addresses show the object's values.
Error printDIE(const mccasformats::v1::DIETopLevelRef &TopLevel, raw_ostream &OS, int32_t Indent,
               std::vector<std::string> &AbbrevEntries, bool IsLittleEndian, uint8_t AddressSize,
               std::string_view ObjectUnit = {});

/// Bytes as upper-case hex numbers without leading zeros, one space apart
/// ("0 A FF").
void writeHexBytes(raw_ostream &OS, std::string_view Bytes);

} // namespace vorn::inspect
