// Helpers shared by the store tests: scratch directories and error checks.
#pragma once

#include "vorn/support/Error.h"
#include "vorn/support/FileSystem.h"
#include "vorn/testing/ScratchDir.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace vorn::cas::testing {

/// The shared scratch directory, with the store tests' name for a path in it.
class ScratchDir : public vorn::testing::ScratchDir {
public:
  std::string sub(std::string_view Name) const { return *this / Name; }
};

/// The value, failing the test with the error's message if there is none.
template <typename T> T take(Expected<T> V) {
  if (!V) {
    ADD_FAILURE() << toString(V.takeError());
    std::abort();
  }
  return std::move(*V);
}

inline void ok(Error E) {
  if (E)
    ADD_FAILURE() << toString(std::move(E));
}

/// The message of an error that must be there.
inline std::string errorText(Error E) {
  EXPECT_TRUE(static_cast<bool>(E)) << "expected an error";
  return toString(std::move(E));
}
template <typename T> std::string errorText(Expected<T> V) {
  EXPECT_FALSE(static_cast<bool>(V)) << "expected an error";
  if (V)
    return "";
  return toString(V.takeError());
}

/// Every file below Dir with its bytes, and every directory (as "<path>/"):
/// to show that nothing there changed.
inline std::map<std::string, std::string> snapshotTree(const std::string &Dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> Files;
  for (const auto &E : fs::recursive_directory_iterator(Dir)) {
    std::string Rel = fs::relative(E.path(), Dir).string();
    if (E.is_directory() && !E.is_symlink()) {
      Files[Rel + "/"] = "";
      continue;
    }
    std::ifstream In(E.path(), std::ios::binary);
    Files[Rel] = std::string(std::istreambuf_iterator<char>(In), {});
  }
  return Files;
}

} // namespace vorn::cas::testing
