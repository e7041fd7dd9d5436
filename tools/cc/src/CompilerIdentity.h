// What names a compiler in every key: its resolved path, size and
// modification time, and its answers to -dumpmachine and -dumpfullversion.
// The answers are kept in the action cache under a key of the first three,
// so a compiler runs for them once per store.
#pragma once

#include "CacheStore.h"

#include "vorn/support/Error.h"

#include <string>

namespace vorn::cc {

Expected<std::string> compilerIdentity(CacheStore &Store, const std::string &CompilerPath);

} // namespace vorn::cc
