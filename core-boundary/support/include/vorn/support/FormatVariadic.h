// Brace-style formatting: `formatv("{0,-22} {1,+10:N}\n", Name, Count)`.
//
// A replacement field is "{" index ["," [fill] align width] [":" style] "}":
//   - index: which argument (0-based); an argument may be used many times.
//   - align: "-" left, "+" right, "=" centre, in at least `width` columns;
//     a longer text is written whole. Spaces around index and width are
//     allowed ("{0, -15}"). An optional fill character may precede the align
//     sign ("{0,*+8}").
//   - style, by argument type:
//       integers: "" or "D" decimal; "N" decimal grouped by commas
//                 (1,234,567); "x"/"X" hex with "0x" (lower/upper digits),
//                 "x-"/"X-" hex without prefix; an optional digit count after
//                 the letter zero-pads the digits ("x8").
//       floating: "" or "F" fixed, 6 decimals; "P" percentage, 2 decimals
//                 (0.1234 -> "12.34%"); "E" exponent; "N" grouped fixed with
//                 2 decimals; an optional digit count sets the precision.
//       strings:  the text; a style is ignored.
//   "{{" writes "{". A field that cannot be read (no closing brace, no index,
//   an index without argument) is written unchanged, so a bad format string
//   shows in the output instead of failing.
//
// Arguments are copied into the object (strings included), so it may outlive
// the expressions that produced them. Any type that can be streamed into a
// raw_ostream may be an argument; it is written as streamed (style ignored).
#pragma once

#include "vorn/support/raw_ostream.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn {

namespace detail {

/// Writes one argument with a style text (the part after ':').
class FormatAdapterBase {
public:
  virtual void format(raw_ostream &OS, std::string_view Style) const = 0;

protected:
  ~FormatAdapterBase() = default;
};

void formatUnsigned(raw_ostream &OS, uint64_t V, bool Negative, std::string_view Style);
void formatDouble(raw_ostream &OS, double V, std::string_view Style);

template <typename T, typename = void> struct FormatAdapter;

template <typename T> struct FormatAdapter<T, std::enable_if_t<std::is_integral_v<T>>> final
    : FormatAdapterBase {
  explicit FormatAdapter(T V) : V(V) {}
  void format(raw_ostream &OS, std::string_view Style) const override {
    if constexpr (std::is_same_v<T, bool>) {
      OS << (V ? "true" : "false");
    } else if constexpr (std::is_same_v<T, char>) {
      if (Style.empty())
        OS << V;
      else
        formatUnsigned(OS, static_cast<unsigned char>(V), false, Style);
    } else if constexpr (std::is_signed_v<T>) {
      bool Neg = V < 0;
      uint64_t Mag = Neg ? uint64_t(0) - static_cast<uint64_t>(V) : static_cast<uint64_t>(V);
      formatUnsigned(OS, Mag, Neg, Style);
    } else {
      formatUnsigned(OS, static_cast<uint64_t>(V), false, Style);
    }
  }
  T V;
};

template <typename T> struct FormatAdapter<T, std::enable_if_t<std::is_floating_point_v<T>>> final
    : FormatAdapterBase {
  explicit FormatAdapter(T V) : V(V) {}
  void format(raw_ostream &OS, std::string_view Style) const override {
    formatDouble(OS, static_cast<double>(V), Style);
  }
  T V;
};

template <typename T> struct FormatAdapter<T, std::enable_if_t<std::is_enum_v<T>>> final
    : FormatAdapterBase {
  explicit FormatAdapter(T V) : V(V) {}
  void format(raw_ostream &OS, std::string_view Style) const override {
    FormatAdapter<std::underlying_type_t<T>>(static_cast<std::underlying_type_t<T>>(V))
        .format(OS, Style);
  }
  T V;
};

/// Strings of every kind are owned as std::string.
struct StringFormatAdapter final : FormatAdapterBase {
  explicit StringFormatAdapter(std::string_view S) : S(S) {}
  void format(raw_ostream &OS, std::string_view) const override { OS << S; }
  std::string S;
};

template <typename T> struct StreamFormatAdapter final : FormatAdapterBase {
  explicit StreamFormatAdapter(const T &V) : V(V) {}
  void format(raw_ostream &OS, std::string_view) const override { OS << V; }
  T V;
};

template <typename T> auto makeFormatAdapter(T &&V) {
  using D = std::decay_t<T>;
  if constexpr (std::is_convertible_v<const D &, std::string_view> && !std::is_null_pointer_v<D>)
    return StringFormatAdapter(std::string_view(V));
  else if constexpr (std::is_arithmetic_v<D> || std::is_enum_v<D>)
    return FormatAdapter<D>(V);
  else if constexpr (requires { V.getValue(); } && !std::is_copy_constructible_v<D>)
    // Value holders that cannot be copied (option objects) give their value.
    return makeFormatAdapter(V.getValue());
  else
    return StreamFormatAdapter<D>(V);
}

/// Writes Fmt with the given adapters; unknown fields are written as is.
void formatvImpl(raw_ostream &OS, std::string_view Fmt,
                 const std::vector<const FormatAdapterBase *> &Args);

} // namespace detail

/// The result of `formatv`: stream it, or take `.str()`.
template <typename... Adapters> class formatv_object {
public:
  formatv_object(std::string_view Fmt, Adapters &&...As) : Fmt(Fmt), Args(std::move(As)...) {}
  formatv_object(formatv_object &&) = default;
  formatv_object(const formatv_object &) = default;

  void format(raw_ostream &OS) const {
    std::vector<const detail::FormatAdapterBase *> Ptrs;
    Ptrs.reserve(sizeof...(Adapters));
    std::apply([&](const Adapters &...As) { (Ptrs.push_back(&As), ...); }, Args);
    detail::formatvImpl(OS, Fmt, Ptrs);
  }
  std::string str() const {
    std::string S;
    raw_string_ostream OS(S);
    format(OS);
    return S;
  }
  operator std::string() const { return str(); }

private:
  std::string Fmt;
  std::tuple<Adapters...> Args;
};

template <typename... Ts> auto formatv(std::string_view Fmt, Ts &&...Vals) {
  return formatv_object<decltype(detail::makeFormatAdapter(std::forward<Ts>(Vals)))...>(
      Fmt, detail::makeFormatAdapter(std::forward<Ts>(Vals))...);
}

template <typename... Adapters>
raw_ostream &operator<<(raw_ostream &OS, const formatv_object<Adapters...> &F) {
  F.format(OS);
  return OS;
}

} // namespace vorn
