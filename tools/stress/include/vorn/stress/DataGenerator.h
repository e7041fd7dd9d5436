// Random object graphs for stress runs. Each generator task builds its own
// layered graph: level k of a depth-T tree has (T - k + 1) * K + 1 nodes, node
// j of a level above the bottom references nodes j .. j + K - 1 of the level
// below, and the last node of every level is recorded in the action cache
// under its own ID.
#pragma once

#include "vorn/stress/Config.h"

#include <cstdint>
#include <string_view>

namespace vorn {
class ExitOnError;
namespace cas {
class ActionCache;
class ObjectStore;
} // namespace cas
} // namespace vorn

namespace vorn::stress {

/// Bytes appended to a node that the percentage threshold makes large.
inline constexpr size_t LargeNodePadding = 65536;

/// Whether a node whose first random byte is FirstByte gets the padding:
/// FirstByte / 255 > PrecentFile / 100 in single precision.
bool isLargeNode(uint8_t FirstByte, uint16_t PrecentFile);

/// Nodes one task stores: K * T * (T + 3) / 2 + T.
uint64_t nodesPerShard(const Config &Cfg);

/// Runs Cfg.NumShards generator tasks on a thread pool and waits for them.
/// Any store or cache error ends the process ("vorn-stress fill data: ").
void fillData(cas::ObjectStore &CAS, cas::ActionCache &AC, const Config &Cfg);

/// The body of one generator task; errors go to ExitOnErr.
void generateShard(cas::ObjectStore &CAS, cas::ActionCache &AC, const Config &Cfg,
                   const ExitOnError &ExitOnErr);

} // namespace vorn::stress
