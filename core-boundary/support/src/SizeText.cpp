/*
 * Converts between byte counts and readable size text. Parsing accepts suffixes in either case
 * with factors of 1024, so K, KB and KiB mean the same.
 */
#include "vorn/support/SizeText.h"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace vorn {

Expected<uint64_t> parseSize(std::string_view Text) {
  auto Bad = [&] {
    return createStringError(std::errc::invalid_argument,
                             "invalid size '" + std::string(Text) +
                                 "' (a byte count with an optional K, M or G suffix)");
  };
  uint64_t Count = 0;
  auto [End, EC] = std::from_chars(Text.data(), Text.data() + Text.size(), Count);
  // from_chars skips no spaces and takes no sign, so " 5" and "-5" fail here, as do empty text and
  // numbers beyond 64 bits.
  if (EC != std::errc() || End == Text.data())
    return Bad();
  std::string Suffix;
  for (const char *P = End; P != Text.data() + Text.size(); ++P)
    Suffix += static_cast<char>(std::toupper(static_cast<unsigned char>(*P)));
  unsigned Shift = 0;
  if (!Suffix.empty()) {
    switch (Suffix[0]) {
    case 'K': Shift = 10; break;
    case 'M': Shift = 20; break;
    case 'G': Shift = 30; break;
    case 'B': Shift = 0; break;
    default: return Bad();
    }
    // For 'B' the letter stays in Rest, so "5B" passes but "5BB" and "5BiB" do not.
    std::string_view Rest = std::string_view(Suffix).substr(Suffix[0] == 'B' ? 0 : 1);
    if (!Rest.empty() && Rest != "B" && Rest != "IB")
      return Bad();
  }
  // Rejects counts whose top bits the shift would drop: with G the largest is 17179869183.
  if (Shift && Count > (UINT64_MAX >> Shift))
    return Bad();
  return Count << Shift;
}

std::string formatSize(uint64_t Bytes) {
  if (Bytes < 1024)
    return std::to_string(Bytes);
  static const char *const Units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double V = static_cast<double>(Bytes) / 1024;
  unsigned U = 0;
  // The bound on U keeps the index inside Units. 1536 bytes leave the loop at once and print as
  // "1536 (1.5 KiB)".
  while (V >= 1024 && U + 1 < std::size(Units)) {
    V /= 1024;
    ++U;
  }
  char Buf[64];
  std::snprintf(Buf, sizeof(Buf), "%llu (%.1f %s)", static_cast<unsigned long long>(Bytes), V,
                Units[U]);
  return Buf;
}

} // namespace vorn
