// A scratch directory for one test: made fresh under $TMPDIR (or /tmp) and
// removed with everything in it when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace vorn::testing {

class ScratchDir {
public:
  /// Aborts when no directory can be made: every path a test would build on
  /// it would name a place outside the scratch area.
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return Path; }
  /// The path of Rel inside the directory.
  std::string operator/(std::string_view Rel) const { return Path + "/" + std::string(Rel); }

private:
  std::string Path;
};

} // namespace vorn::testing
