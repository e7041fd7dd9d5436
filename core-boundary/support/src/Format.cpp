/*
 * Renders printf-style objects, padded numbers and justified strings for a raw_ostream. Format
 * objects and numbers first become a std::string through str(), which the stream operators then
 * write, while strings are padded directly on the stream. Widths are minimums, so longer text is
 * written whole.
 */
#include "vorn/support/Format.h"

#include <vector>

namespace vorn {

std::string format_object_base::str() const {
  char Small[128];
  // Len is taken as the full untruncated length: 127 characters still fit here, while 128 need the
  // second pass because the terminator takes a byte.
  int Len = snprint(Small, sizeof(Small));
  if (Len < 0)
    return std::string();
  if (static_cast<size_t>(Len) < sizeof(Small))
    return std::string(Small, static_cast<size_t>(Len));
  std::vector<char> Big(static_cast<size_t>(Len) + 1);
  snprint(Big.data(), static_cast<unsigned>(Big.size()));
  return std::string(Big.data(), static_cast<size_t>(Len));
}

raw_ostream &operator<<(raw_ostream &OS, const format_object_base &Fmt) {
  return OS << Fmt.str();
}

std::string FormattedNumber::str() const {
  char Buf[32];
  int Len;
  if (Hex)
    Len = std::snprintf(Buf, sizeof(Buf), Upper ? "%llX" : "%llx",
                        static_cast<unsigned long long>(HexValue));
  else
    Len = std::snprintf(Buf, sizeof(Buf), "%lld", static_cast<long long>(DecValue));
  std::string Digits(Buf, static_cast<size_t>(Len));
  std::string Out;
  if (Hex) {
    // The width counts the prefix, so "0x" plus digits fill Width together.
    size_t Prefix = HexPrefix ? 2 : 0;
    // Comparing first keeps the unsigned subtraction from wrapping. Width 10 with prefixed ff
    // gives 10 - 2 - 2 = 6 zeros, so 0x000000ff.
    size_t Need = Width > Prefix + Digits.size() ? Width - Prefix - Digits.size() : 0;
    if (HexPrefix)
      Out = "0x";
    Out.append(Need, '0');
    Out += Digits;
  } else {
    if (Width > Digits.size())
      Out.append(Width - Digits.size(), ' ');
    Out += Digits;
  }
  return Out;
}

raw_ostream &operator<<(raw_ostream &OS, const FormattedNumber &N) { return OS << N.str(); }

raw_ostream &operator<<(raw_ostream &OS, const FormattedString &S) {
  size_t Pad = S.Str.size() < S.Width ? S.Width - S.Str.size() : 0;
  // Centering puts the odd space on the right: a Pad of 5 becomes 2 before and 3 after.
  size_t Before = S.Justify == FormattedString::JustifyRight    ? Pad
                  : S.Justify == FormattedString::JustifyCenter ? Pad / 2
                                                                : 0;
  OS.indent(static_cast<unsigned>(Before));
  OS << S.Str;
  OS.indent(static_cast<unsigned>(Pad - Before));
  return OS;
}

} // namespace vorn
