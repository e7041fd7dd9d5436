// Byte counts as users type and read them.
#pragma once

#include "vorn/support/Error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

/// "123", "64K", "10M", "2G" (binary multiples, upper or lower case, an
/// optional trailing "B" or "iB"): the byte count. Anything else, or a count
/// that does not fit 64 bits, is an error quoting Text.
Expected<uint64_t> parseSize(std::string_view Text);
/// "1536 (1.5 KiB)"; plain "512" below 1 KiB.
std::string formatSize(uint64_t Bytes);

} // namespace vorn
