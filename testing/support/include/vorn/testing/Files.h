// Whole-file reads and writes, directories and line splitting for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::testing {

/// The bytes of the file at Path, or nothing when it cannot be read.
std::optional<std::string> readBytes(const std::string &Path);
/// The bytes of the file at Path; "" when it cannot be read.
inline std::string readText(const std::string &Path) { return readBytes(Path).value_or(""); }
/// Replaces the file at Path with Data; a failure fails the current test.
void writeBytes(const std::string &Path, std::string_view Data);
/// Makes Path and its missing parents; a failure fails the current test.
void makeDirs(const std::string &Path);
/// Whether anything (a dangling link too) is at Path.
bool pathExists(const std::string &Path);

/// The lines of Text without their newlines; a final newline ends the last
/// line and adds no empty one.
std::vector<std::string> splitLines(std::string_view Text);

} // namespace vorn::testing
