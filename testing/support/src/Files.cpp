/*
 * Reads and writes whole files as raw bytes and splits text into lines, for use in tests. A failed
 * read is returned to the caller, while a failed write or directory creation is recorded as a
 * non-fatal test failure and the test goes on.
 */
#include "vorn/testing/Files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <system_error>

namespace vorn::testing {

std::optional<std::string> readBytes(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string &Path, std::string_view Data) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Data.data(), static_cast<std::streamsize>(Data.size()));
  EXPECT_TRUE(Out.good()) << "cannot write " << Path;
}

void makeDirs(const std::string &Path) {
  std::error_code EC;
  std::filesystem::create_directories(Path, EC);
  EXPECT_FALSE(EC) << "cannot make " << Path << ": " << EC.message();
}

bool pathExists(const std::string &Path) {
  struct stat St;
  // lstat looks at a link itself; stat would follow it and fail on a dangling one.
  return ::lstat(Path.c_str(), &St) == 0;
}

std::vector<std::string> splitLines(std::string_view Text) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string_view::npos)
      End = Text.size();
    Lines.emplace_back(Text.substr(Start, End - Start));
    // Steps over the newline. "a\n\nb\n" gives "a", "" and "b", and then Start equals the size and
    // the loop ends.
    Start = End + 1;
  }
  return Lines;
}

} // namespace vorn::testing
