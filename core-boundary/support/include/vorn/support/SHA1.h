// SHA-1 (FIPS 180-4), incremental and one-shot.
#pragma once

#include "vorn/support/FixedHash.h"

namespace vorn {

class SHA1 final : public FixedHash<SHA1Algorithm> {};

} // namespace vorn
