// printf-style formatting and fixed-width numbers for raw_ostream.
//
//   OS << format("0x%8.8lx: ", Offset);
//   OS << format_hex(Value, 10);            // "0x0000002a": the width counts "0x"
//   OS << format_hex_no_prefix(Byte, 2);    // "2a"
//   OS << format_decimal(N, 6);             // "    42"
#pragma once

#include "vorn/support/raw_ostream.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace vorn {

/// Base of the objects `format` returns; formats into a caller's buffer.
class format_object_base {
public:
  /// Writes at most BufferSize bytes (NUL included) and returns the length the
  /// whole text needs, like snprintf.
  virtual int snprint(char *Buffer, unsigned BufferSize) const = 0;
  /// The whole formatted text.
  std::string str() const;

protected:
  ~format_object_base() = default;
};

/// The arguments are kept by value; only scalars and C strings belong in a
/// printf format, which the static_assert enforces.
template <typename... Ts> class format_object final : public format_object_base {
public:
  format_object(const char *Fmt, const Ts &...Vals) : Fmt(Fmt), Vals(Vals...) {
    static_assert((std::is_scalar_v<Ts> && ...), "format arguments must be scalars");
  }
  int snprint(char *Buffer, unsigned BufferSize) const override {
    return std::apply(
        [&](const Ts &...Vs) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
          return std::snprintf(Buffer, BufferSize, Fmt, Vs...);
#pragma GCC diagnostic pop
        },
        Vals);
  }

private:
  const char *Fmt;
  std::tuple<Ts...> Vals;
};

/// A printf-style format object, written when streamed.
template <typename... Ts>
format_object<std::decay_t<const Ts &>...> format(const char *Fmt, const Ts &...Vals) {
  return format_object<std::decay_t<const Ts &>...>(Fmt, Vals...);
}

raw_ostream &operator<<(raw_ostream &OS, const format_object_base &Fmt);

/// A number in hexadecimal or decimal, padded to a minimum width.
class FormattedNumber {
public:
  FormattedNumber(uint64_t HexValue, int64_t DecValue, unsigned Width, bool Hex, bool Upper,
                  bool HexPrefix)
      : HexValue(HexValue), DecValue(DecValue), Width(Width), Hex(Hex), Upper(Upper),
        HexPrefix(HexPrefix) {}
  std::string str() const;

private:
  uint64_t HexValue;
  int64_t DecValue;
  unsigned Width;
  bool Hex;
  bool Upper;
  bool HexPrefix;
};

raw_ostream &operator<<(raw_ostream &OS, const FormattedNumber &N);

/// "0x" and hex digits, zero-padded so that the whole text, prefix included,
/// is at least Width characters.
inline FormattedNumber format_hex(uint64_t N, unsigned Width, bool Upper = false) {
  return FormattedNumber(N, 0, Width, true, Upper, true);
}
/// Hex digits without prefix, zero-padded to at least Width characters.
inline FormattedNumber format_hex_no_prefix(uint64_t N, unsigned Width, bool Upper = false) {
  return FormattedNumber(N, 0, Width, true, Upper, false);
}
/// Decimal, right-aligned with spaces in at least Width characters.
inline FormattedNumber format_decimal(int64_t N, unsigned Width) {
  return FormattedNumber(0, N, Width, false, false, false);
}

/// A text padded with spaces to at least Width characters; never cut.
class FormattedString {
public:
  enum Justification { JustifyLeft, JustifyRight, JustifyCenter };
  FormattedString(std::string_view S, unsigned Width, Justification J)
      : Str(S), Width(Width), Justify(J) {}

private:
  friend raw_ostream &operator<<(raw_ostream &OS, const FormattedString &S);
  std::string_view Str;
  unsigned Width;
  Justification Justify;
};

raw_ostream &operator<<(raw_ostream &OS, const FormattedString &S);

inline FormattedString left_justify(std::string_view S, unsigned Width) {
  return FormattedString(S, Width, FormattedString::JustifyLeft);
}
inline FormattedString right_justify(std::string_view S, unsigned Width) {
  return FormattedString(S, Width, FormattedString::JustifyRight);
}
inline FormattedString center_justify(std::string_view S, unsigned Width) {
  return FormattedString(S, Width, FormattedString::JustifyCenter);
}

} // namespace vorn
