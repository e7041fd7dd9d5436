// A stress configuration with every field chosen, for the stress tests.
#pragma once

#include "vorn/stress/Config.h"

#include <cstdint>

namespace vorn::stress::testing {

/// The fields in the order the record keeps them.
inline Config makeConfig(bool Fork, bool Kill, uint8_t Shards, uint8_t Children, uint8_t Depth,
                         uint16_t Length, uint16_t Precent) {
  Config C;
  C.Fork = Fork;
  C.Kill = Kill;
  C.NumShards = Shards;
  C.NumChildren = Children;
  C.TreeDepth = Depth;
  C.DataLength = Length;
  C.PrecentFile = Precent;
  return C;
}

} // namespace vorn::stress::testing
