/*
 * Expands format strings with numbered fields such as {0}, {1,-8} or {2:x4}, and renders integers
 * and doubles according to a style text. formatvImpl copies literal text, has parseField split
 * each field into index, alignment and style, and hands the style to the argument's adapter.
 * Fields with a width are rendered into a temporary string first so that their padding can be
 * measured. Malformed fields are not errors: they appear in the output as written.
 */
#include "vorn/support/FormatVariadic.h"

#include <cmath>
#include <cstdio>
#include <optional>

namespace vorn::detail {

namespace {

std::string_view trim(std::string_view S) {
  while (!S.empty() && S.front() == ' ')
    S.remove_prefix(1);
  while (!S.empty() && S.back() == ' ')
    S.remove_suffix(1);
  return S;
}

/// Reads a non-empty run of decimal digits that is the whole of S.
std::optional<size_t> parseCount(std::string_view S) {
  // Nine digits at most keep V below 10^9, so the accumulation cannot overflow; longer runs count
  // as invalid.
  if (S.empty() || S.size() > 9)
    return std::nullopt;
  size_t V = 0;
  for (char C : S) {
    if (C < '0' || C > '9')
      return std::nullopt;
    V = V * 10 + static_cast<size_t>(C - '0');
  }
  return V;
}

enum class Align { Left, Right, Center };

// Style is a view into the format string, so a Field must not outlive that text. A Width of 0
// means no padding.
struct Field {
  size_t Index = 0;
  Align Where = Align::Right;
  size_t Width = 0;
  char Fill = ' ';
  std::string_view Style;
};

/// Parses the inside of "{...}"; nullopt when it is not a valid field.
std::optional<Field> parseField(std::string_view Body) {
  Field F;
  std::string_view IndexPart = Body, AlignPart, StylePart;
  bool HasAlign = false;
  // The colon is split off before the comma is looked for, so a comma inside the style is not
  // mistaken for an alignment.
  if (size_t Colon = Body.find(':'); Colon != std::string_view::npos) {
    StylePart = Body.substr(Colon + 1);
    IndexPart = Body.substr(0, Colon);
  }
  if (size_t Comma = IndexPart.find(','); Comma != std::string_view::npos) {
    AlignPart = trim(IndexPart.substr(Comma + 1));
    IndexPart = IndexPart.substr(0, Comma);
    HasAlign = true;
  }
  auto Index = parseCount(trim(IndexPart));
  if (!Index)
    return std::nullopt;
  F.Index = *Index;
  F.Style = trim(StylePart);
  if (HasAlign) {
    auto IsLoc = [](char C) { return C == '-' || C == '+' || C == '='; };
    // A fill character counts only when an alignment sign follows it, and a digit is never taken
    // as fill. "*-10" gives fill '*', left alignment and width 10; "-10" keeps the space fill.
    if (AlignPart.size() >= 2 && IsLoc(AlignPart[1]) && !(AlignPart[0] >= '0' && AlignPart[0] <= '9')) {
      F.Fill = AlignPart[0];
      AlignPart.remove_prefix(1);
    }
    if (!AlignPart.empty() && IsLoc(AlignPart[0])) {
      F.Where = AlignPart[0] == '-' ? Align::Left : AlignPart[0] == '+' ? Align::Right : Align::Center;
      AlignPart = trim(AlignPart.substr(1));
    }
    // Once a comma is present a width is required, so "{0,}" and "{0,-}" are rejected.
    auto Width = parseCount(AlignPart);
    if (!Width)
      return std::nullopt;
    F.Width = *Width;
  }
  return F;
}

void writeFill(raw_ostream &OS, char Fill, size_t N) {
  for (size_t I = 0; I < N; ++I)
    OS << Fill;
}

/// Inserts a comma between groups of three digits of a digit string.
std::string groupDigits(std::string_view Digits) {
  std::string Out;
  // Lead is the size of the short first group. For "1234567" it is 1, so commas go before
  // positions 1 and 4, giving 1,234,567. For "123456" it is 0, and the I != 0 test prevents a
  // leading comma.
  size_t Lead = Digits.size() % 3;
  for (size_t I = 0; I < Digits.size(); ++I) {
    if (I != 0 && I >= Lead && (I - Lead) % 3 == 0)
      Out += ',';
    Out += Digits[I];
  }
  return Out;
}

} // namespace

// V is the magnitude and Negative supplies the sign, which goes before any prefix or zero padding.
void formatUnsigned(raw_ostream &OS, uint64_t V, bool Negative, std::string_view Style) {
  char Buf[32];
  if (!Style.empty() && (Style[0] == 'x' || Style[0] == 'X')) {
    bool Upper = Style[0] == 'X';
    Style.remove_prefix(1);
    bool Prefix = true;
    if (!Style.empty() && (Style[0] == '-' || Style[0] == '+')) {
      Prefix = Style[0] == '+';
      Style.remove_prefix(1);
    }
    // The count covers digits only, without the prefix: 255 with "x4" gives 0x00ff, and with "x-4"
    // gives 00ff. A missing or malformed count becomes 0, meaning no padding.
    size_t Digits = parseCount(Style).value_or(0);
    int Len = std::snprintf(Buf, sizeof(Buf), Upper ? "%llX" : "%llx",
                            static_cast<unsigned long long>(V));
    if (Negative)
      OS << '-';
    if (Prefix)
      OS << "0x";
    writeFill(OS, '0', Digits > static_cast<size_t>(Len) ? Digits - static_cast<size_t>(Len) : 0);
    OS.write(Buf, static_cast<size_t>(Len));
    return;
  }
  int Len = std::snprintf(Buf, sizeof(Buf), "%llu", static_cast<unsigned long long>(V));
  std::string Text(Buf, static_cast<size_t>(Len));
  if (!Style.empty() && (Style[0] == 'N' || Style[0] == 'n'))
    Text = groupDigits(Text);
  if (Negative)
    OS << '-';
  OS << Text;
}

void formatDouble(raw_ostream &OS, double V, std::string_view Style) {
  char Kind = 'F';
  if (!Style.empty() && std::string_view("FfEePpNn").find(Style[0]) != std::string_view::npos) {
    // Clearing bit 0x20 turns an ASCII lower-case letter into upper case, so the switch needs one
    // case per style.
    Kind = static_cast<char>(Style[0] & ~0x20);
    Style.remove_prefix(1);
  }
  size_t Precision = parseCount(Style).value_or(Kind == 'P' || Kind == 'N' ? 2 : 6);
  // The cap keeps the text within Buf: the largest finite double has 309 integer digits, which
  // with a sign, a point and 60 decimals makes 371 characters.
  if (Precision > 60)
    Precision = 60;
  char Buf[512];
  int P = static_cast<int>(Precision);
  // Handled before printing so that "inf" and "nan" never reach the digit grouping.
  if (!std::isfinite(V)) {
    OS << (std::isnan(V) ? "nan" : V < 0 ? "-inf" : "inf");
    if (Kind == 'P')
      OS << '%';
    return;
  }
  int Len;
  switch (Kind) {
  case 'E':
    Len = std::snprintf(Buf, sizeof(Buf), "%.*e", P, V);
    break;
  case 'P':
    Len = std::snprintf(Buf, sizeof(Buf), "%.*f%%", P, V * 100.0);
    break;
  default:
    Len = std::snprintf(Buf, sizeof(Buf), "%.*f", P, V);
    break;
  }
  if (Len < 0)
    return;
  size_t N = std::min(static_cast<size_t>(Len), sizeof(Buf) - 1);
  std::string_view Text(Buf, N);
  if (Kind != 'N') {
    OS << Text;
    return;
  }
  bool Neg = !Text.empty() && Text[0] == '-';
  if (Neg)
    Text.remove_prefix(1);
  // Only the integer part is grouped, with the sign removed so that it does not count as a digit.
  // -1234.5 in style N becomes -1,234.50. With precision 0 there is no point, and substr(0, npos)
  // takes the whole text.
  size_t Dot = Text.find('.');
  std::string_view Int = Text.substr(0, Dot);
  if (Neg)
    OS << '-';
  OS << groupDigits(Int);
  if (Dot != std::string_view::npos)
    OS << Text.substr(Dot);
}

void formatvImpl(raw_ostream &OS, std::string_view Fmt,
                 const std::vector<const FormatAdapterBase *> &Args) {
  while (!Fmt.empty()) {
    size_t Brace = Fmt.find('{');
    if (Brace == std::string_view::npos) {
      OS << Fmt;
      return;
    }
    OS << Fmt.substr(0, Brace);
    Fmt.remove_prefix(Brace);
    // A doubled opening brace yields one literal brace. Closing braces outside a field are
    // ordinary text, so "}}" stays two characters.
    if (Fmt.size() >= 2 && Fmt[1] == '{') {
      OS << '{';
      Fmt.remove_prefix(2);
      continue;
    }
    size_t Close = Fmt.find('}');
    if (Close == std::string_view::npos) {
      OS << Fmt;
      return;
    }
    std::string_view Whole = Fmt.substr(0, Close + 1);
    Fmt.remove_prefix(Close + 1);
    std::optional<Field> F = parseField(Whole.substr(1, Whole.size() - 2));
    // An index past the argument list echoes the whole field, braces included, instead of reading
    // beyond Args.
    if (!F || F->Index >= Args.size()) {
      OS << Whole;
      continue;
    }
    // Without a width nothing has to be measured, so the argument writes directly to OS.
    if (F->Width == 0) {
      Args[F->Index]->format(OS, F->Style);
      continue;
    }
    std::string Text;
    raw_string_ostream TextOS(Text);
    Args[F->Index]->format(TextOS, F->Style);
    size_t Pad = Text.size() < F->Width ? F->Width - Text.size() : 0;
    size_t Before = F->Where == Align::Right ? Pad : F->Where == Align::Center ? Pad / 2 : 0;
    writeFill(OS, F->Fill, Before);
    OS << Text;
    writeFill(OS, F->Fill, Pad - Before);
  }
}

} // namespace vorn::detail
