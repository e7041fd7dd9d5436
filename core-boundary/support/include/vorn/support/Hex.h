// Bytes as lower-case hex text (two digits a byte, high nibble first), and
// the way back (digits of either case); numbers as "0x" and hex digits.
#pragma once

#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn {

inline constexpr char LowerHexDigits[] = "0123456789abcdef";

/// Writes 2 * Bytes.size() digits at Out (no terminator); answers their end.
inline char *writeHex(std::span<const uint8_t> Bytes, char *Out) {
  for (uint8_t B : Bytes) {
    *Out++ = LowerHexDigits[B >> 4];
    *Out++ = LowerHexDigits[B & 15];
  }
  return Out;
}

inline std::string toHex(std::span<const uint8_t> Bytes) {
  std::string S(2 * Bytes.size(), '\0');
  writeHex(Bytes, S.data());
  return S;
}

/// V as "0x" and its lower-case hex digits, no leading zeros ("0x0" for 0):
/// how messages name offsets, IDs and values.
inline std::string hexNumber(uint64_t V) {
  char Buf[2 + 16] = {'0', 'x'};
  char *End = std::to_chars(Buf + 2, Buf + sizeof(Buf), V, 16).ptr;
  return std::string(Buf, End);
}

/// The value of one hex digit, or -1 for any other character.
inline int hexDigitValue(char C) {
  if (C >= '0' && C <= '9')
    return C - '0';
  if (C >= 'a' && C <= 'f')
    return C - 'a' + 10;
  if (C >= 'A' && C <= 'F')
    return C - 'A' + 10;
  return -1;
}

/// Decodes Text, which must hold exactly 2 * Out.size() digits, into Out.
/// False when it does not; Out may then be partly written.
inline bool decodeHex(std::string_view Text, std::span<uint8_t> Out) {
  if (Text.size() != 2 * Out.size())
    return false;
  for (size_t I = 0; I != Out.size(); ++I) {
    int High = hexDigitValue(Text[2 * I]);
    int Low = hexDigitValue(Text[2 * I + 1]);
    if (High < 0 || Low < 0)
      return false;
    Out[I] = static_cast<uint8_t>(High << 4 | Low);
  }
  return true;
}

} // namespace vorn
