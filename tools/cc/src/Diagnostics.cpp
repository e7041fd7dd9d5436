#include "Diagnostics.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace vorn::cc {

namespace {

constexpr char Escape = '\x1b';

// When the compiler colours on its own (no option, or "auto"): standard
// error is a terminal and TERM names one that is not "dumb".
bool compilerWouldColour() {
  const char *Term = std::getenv("TERM");
  return Term && std::strcmp(Term, "dumb") != 0 && ::isatty(STDERR_FILENO);
}

} // namespace

std::vector<std::string> colourArguments(const Compilation &C) {
  if (C.CallerChoosesColours)
    return {};
  return {"-fdiagnostics-color=always"};
}

std::string diagnosticsForCaller(const Compilation &C, std::string_view Stored) {
  if (C.CallerChoosesColours || compilerWouldColour())
    return std::string(Stored);
  return withoutColours(Stored);
}

std::string withoutColours(std::string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  size_t I = 0;
  while (I < Text.size()) {
    if (Text[I] != Escape || I + 1 == Text.size()) {
      Out += Text[I++];
      continue;
    }
    if (Text[I + 1] == '[') {
      // Control sequence: parameters and intermediates, then one final byte
      // in 0x40..0x7e.
      size_t J = I + 2;
      while (J < Text.size() && !(Text[J] >= 0x40 && Text[J] <= 0x7e))
        ++J;
      I = J < Text.size() ? J + 1 : J;
    } else if (Text[I + 1] == ']') {
      // Operating-system command (links): up to BEL or ESC backslash.
      size_t J = I + 2;
      while (J < Text.size() && Text[J] != '\a' &&
             !(Text[J] == Escape && J + 1 < Text.size() && Text[J + 1] == '\\'))
        ++J;
      I = J == Text.size() ? J : J + (Text[J] == '\a' ? 1 : 2);
    } else {
      Out += Text[I++];
    }
  }
  return Out;
}

} // namespace vorn::cc
