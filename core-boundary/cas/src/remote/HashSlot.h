// Redis Cluster hash slots: CRC-16 (XMODEM: polynomial 0x1021, initial value
// 0) of the key, or of its hash tag (the text between the first '{' and the
// next '}', when not empty), modulo 16384.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn::cas::remote {

inline constexpr unsigned NumHashSlots = 16384;

uint16_t keyHashSlot(std::string_view Key);

} // namespace vorn::cas::remote
