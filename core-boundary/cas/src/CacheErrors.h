// Errors shared by the action caches.
#pragma once

#include "vorn/cas/CASID.h"
#include "vorn/support/Error.h"
#include "vorn/support/Hex.h"

#include <span>

namespace vorn::cas {

/// A put of New for a key that already maps to Existing.
inline Error createCachePoisonedError(std::span<const uint8_t> Key, const CASID &Existing,
                                      const CASID &New) {
  return createStringError(std::errc::invalid_argument,
                           "cache poisoned: key '" + toHex(Key) + "' maps to " +
                               Existing.toString() + ", refusing " + New.toString());
}

} // namespace vorn::cas
