// Hex text for diagnostics.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vorn::dwarf {

/// "0x" and lower-case hex digits.
inline std::string hexString(uint64_t V) {
  char Buf[24];
  std::snprintf(Buf, sizeof(Buf), "0x%" PRIx64, V);
  return Buf;
}

} // namespace vorn::dwarf
