// SHA-256 (FIPS 180-4), incremental and one-shot.
#pragma once

#include "vorn/support/FixedHash.h"

namespace vorn {

class SHA256 final : public FixedHash<SHA256Algorithm> {};

} // namespace vorn
