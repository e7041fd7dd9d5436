// The action cache: maps key bytes to a CASID. The first value recorded for a
// key wins; putting a different value later fails with "cache poisoned".
#pragma once

#include "vorn/cas/CASID.h"
#include "vorn/support/Error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorn::cas {

/// Key bytes derived from a CASID: its digest bytes.
class CacheKey {
public:
  explicit CacheKey(const CASID &ID);
  std::span<const uint8_t> getKey() const { return Key; }

private:
  std::vector<uint8_t> Key;
};

class ActionCache {
public:
  virtual ~ActionCache();
  /// Nothing when the key has no entry. Globally is accepted for remote
  /// caches; local caches ignore it.
  virtual Expected<std::optional<CASID>> get(std::span<const uint8_t> Key, bool Globally = false) const = 0;
  /// Records Key -> Value; an existing different value is an error.
  virtual Error put(std::span<const uint8_t> Key, const CASID &Value, bool Globally = false) = 0;
};

} // namespace vorn::cas
