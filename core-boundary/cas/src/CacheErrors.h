// Errors shared by the action caches.
#pragma once

#include "vorn/cas/CASID.h"
#include "vorn/support/Error.h"

#include <span>

namespace vorn::cas {

inline std::string keyToHex(std::span<const uint8_t> Key) {
  static const char Digits[] = "0123456789abcdef";
  std::string S;
  for (uint8_t B : Key) {
    S += Digits[B >> 4];
    S += Digits[B & 15];
  }
  return S;
}

/// A put of New for a key that already maps to Existing.
inline Error createCachePoisonedError(std::span<const uint8_t> Key, const CASID &Existing,
                                      const CASID &New) {
  return createStringError(std::errc::invalid_argument,
                           "cache poisoned: key '" + keyToHex(Key) + "' maps to " +
                               Existing.toString() + ", refusing " + New.toString());
}

} // namespace vorn::cas
