// The store's own size limit, kept in the store directory so that every
// opening without a limit of its own takes it:
//
//   <dir>/v1.limit   "<bytes>\n" in decimal; absent: no limit
//
// Written whole to a temporary file and renamed into place, so readers see
// the old or the new setting, never a mix.
#pragma once

#include "vorn/support/Error.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::cas::ondisk {

/// The recorded limit; nothing when none is set. A damaged file is an error
/// naming it.
Expected<std::optional<uint64_t>> readSizeLimitSetting(std::string_view StorePath);
/// Records Limit, or removes the setting when Limit is nothing.
Error writeSizeLimitSetting(std::string_view StorePath, std::optional<uint64_t> Limit);

} // namespace vorn::cas::ondisk
