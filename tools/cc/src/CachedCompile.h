// One compiler invocation through the cache: classify, look up (direct mode,
// then preprocessed), replay a hit or compile and store, count. After a
// direct-mode miss the compiler runs beside the preprocessor, so a full miss
// costs little more than the compilation. Any failure
// of the cache itself ends in running the compiler, with one line
// "vorn-cc: <what>" on standard error; a build the compiler alone passes
// never fails here.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorn::cc {

struct Invocation {
  std::optional<std::string> CasOption;
  /// --remote's value (else $VORN_REMOTE applies).
  std::optional<std::string> RemoteOption;
  /// As given: a path, or a name looked up on PATH.
  std::string CompilerName;
  std::vector<std::string> Arguments;
  /// This program, skipped when looking the compiler up.
  std::string SelfPath;
};

/// The exit code for vorn-cc: the compiler's, or 0 for a hit.
int runThroughCache(const Invocation &Inv);

} // namespace vorn::cc
