// vorn-cc's own commands on a store: statistics (-s), zeroing them (-z),
// clearing the cache (-C) and its size limit (-M).
#pragma once

#include "vorn/support/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::cc {

/// Prints the statistics and the store's figures to standard output.
Error showStatistics(const std::string &Directory);
Error zeroStatistics(const std::string &Directory);
/// Removes the store's generations and log; statistics other than the
/// stored-object figures stay.
Error clearCache(const std::string &Directory);
/// Records the store's size limit (nothing: none).
Error setSizeLimit(const std::string &Directory, std::optional<uint64_t> Limit);

} // namespace vorn::cc
