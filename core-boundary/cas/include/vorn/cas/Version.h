// What "--version" prints for every program: the project version and the
// version of the store files it reads and writes.
#pragma once

#include <string>

namespace vorn::cas {

/// "<project version> (store format <N>)", e.g. "21.1 (store format 1)".
std::string getVersionText();

} // namespace vorn::cas
