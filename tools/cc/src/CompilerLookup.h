// Finding the real compiler: by the name given after vorn-cc's options, or,
// when vorn-cc runs through a link named like a compiler, by that name later
// on PATH, skipping every entry that is vorn-cc itself.
#pragma once

#include "vorn/support/Error.h"

#include <string>
#include <string_view>

namespace vorn::cc {

/// True for the names vorn-cc answers to as a stand-in compiler: gcc, g++,
/// cc, c++ and <triple>-gcc, <triple>-g++.
bool isCompilerName(std::string_view BaseName);

/// The path of the program Name: Name itself when it holds a slash, else the
/// first executable of that name on PATH that is not SelfPath (compared after
/// resolving links). An error names Name when there is none.
Expected<std::string> findCompiler(std::string_view Name, std::string_view SelfPath);

} // namespace vorn::cc
