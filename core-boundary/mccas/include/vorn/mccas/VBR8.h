// VBR8: the schema's variable-length unsigned 32-bit number.
//
// Seven bits per byte, least significant group first, high bit set when
// another byte follows; a fifth byte, if reached, gives its eight bits at
// shift 28 and ends the number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::mccasformats::v1 {

inline void encodeVBR8(uint32_t Value, std::string &Out) {
  for (int I = 0; I < 4; ++I) {
    if (Value < 0x80) {
      Out.push_back(static_cast<char>(Value));
      return;
    }
    Out.push_back(static_cast<char>((Value & 0x7f) | 0x80));
    Value >>= 7;
  }
  Out.push_back(static_cast<char>(Value));
}

/// Reads one number at Pos and advances Pos; nothing when the bytes run out.
inline std::optional<uint32_t> decodeVBR8(std::string_view Bytes, size_t &Pos) {
  uint32_t Value = 0;
  for (int I = 0; I < 5; ++I) {
    if (Pos >= Bytes.size())
      return std::nullopt;
    uint8_t B = static_cast<uint8_t>(Bytes[Pos++]);
    if (I == 4)
      return Value | (static_cast<uint32_t>(B) << 28);
    Value |= static_cast<uint32_t>(B & 0x7f) << (7 * I);
    if (!(B & 0x80))
      return Value;
  }
  return Value;
}

} // namespace vorn::mccasformats::v1
