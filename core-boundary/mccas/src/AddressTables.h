// Compact coding of the DWARF sections that list address ranges
// (__debug_aranges, __debug_rnglists, __debug_ranges). They are per object
// through and through, so they are one block each (range lists may be cut
// into pieces after list ends, for a change to rewrite a piece); addresses are coded
// against the end of the previous range, so that they stay small and the same
// when code before them grows or shrinks.
#pragma once

#include "vorn/support/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::mccasformats::v1::addrtables {

enum class TableKind : uint8_t { ARanges = 1, RngLists = 2, Ranges = 3 };

/// Which table a debug section holds, if it is one of them.
std::optional<TableKind> tableKindOf(std::string_view SectionName);

/// The block payload for Section: kind, address size, coded contents; nothing
/// when the section does not parse as expected (it is then kept whole).
/// With ListEnds, the offsets in the payload just past each range list's
/// end (range lists of DWARF 5 and 4), where the payload may be cut into pieces.
std::optional<std::string> encodeAddressTable(TableKind K, std::string_view Section,
                                              uint8_t AddrSize,
                                              std::vector<size_t> *ListEnds = nullptr);

/// Appends the section a payload of encodeAddressTable stands for.
Error decodeAddressTable(std::string_view Payload, std::string &Out);

} // namespace vorn::mccasformats::v1::addrtables
