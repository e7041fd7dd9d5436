// Helpers for tests that run the built programs: where they and the fixtures
// are; scratch directories, files and program runs come from the shared test
// support.
#pragma once

#include "vorn/testing/Files.h"
#include "vorn/testing/RunProgram.h"
#include "vorn/testing/ScratchDir.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vorn::testing {

inline std::string binPath(const std::string &Name) {
  return std::string(VORN_TEST_BIN_DIR) + "/" + Name;
}

/// Every "*.o" below the fixture tree's macho/ directory, sorted.
inline std::vector<std::string> fixtureObjects() {
  std::vector<std::string> Paths;
  std::error_code EC;
  std::filesystem::recursive_directory_iterator It(std::string(VORN_TEST_FIXTURES_DIR) + "/macho",
                                                   EC),
      End;
  for (; !EC && It != End; It.increment(EC))
    if (It->is_regular_file() && It->path().extension() == ".o")
      Paths.push_back(It->path().string());
  std::sort(Paths.begin(), Paths.end());
  return Paths;
}

/// The edge objects a list below the fixture tree's edge/ directory names
/// ("valid.txt" or "malformed.txt": "<file> <what it shows>" a line).
inline std::vector<std::string> edgeObjects(const std::string &List) {
  std::string Dir = std::string(VORN_TEST_FIXTURES_DIR) + "/edge/";
  std::vector<std::string> Paths;
  std::ifstream In(Dir + List);
  std::string Line;
  while (std::getline(In, Line))
    if (!Line.empty())
      Paths.push_back(Dir + Line.substr(0, Line.find(' ')));
  return Paths;
}

} // namespace vorn::testing
