/*
 * Fills a store with random layered graphs. fillData queues one generateShard task per shard on a
 * thread pool, and the tasks share the store, the cache and the error handler. A task builds its
 * levels from the leaves up: nodes above the leaves refer to a sliding window of the level below,
 * and the last node of each level is entered in the action cache. A failed store or put ends the
 * whole process.
 */
#include "vorn/stress/DataGenerator.h"

#include "vorn/cas/ActionCache.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/support/Error.h"
#include "vorn/support/RandomBytes.h"
#include "vorn/support/ThreadPool.h"

#include <span>
#include <string>
#include <vector>

namespace vorn::stress {

using cas::ActionCache;
using cas::CacheKey;
using cas::CASID;
using cas::ObjectRef;
using cas::ObjectStore;

bool isLargeNode(uint8_t FirstByte, uint16_t PrecentFile) {
  return static_cast<float>(FirstByte) / 255.0f > static_cast<float>(PrecentFile) / 100.0f;
}

uint64_t nodesPerShard(const Config &Cfg) {
  uint64_t T = Cfg.TreeDepth, K = Cfg.NumChildren;
  // Closed form of the level sizes in generateShard: K * (2 + ... + (T + 1)) + T. K 4 and T 3 give
  // 17 + 13 + 9 = 39.
  return K * T * (T + 3) / 2 + T;
}

void generateShard(ObjectStore &CAS, ActionCache &AC, const Config &Cfg,
                   const ExitOnError &ExitOnErr) {
  const uint32_t T = Cfg.TreeDepth;
  const uint32_t K = Cfg.NumChildren;
  const size_t L = Cfg.DataLength;
  if (T == 0)
    return;

  std::vector<ObjectRef> Previous;
  for (uint32_t Level = 0; Level != T; ++Level) {
    // Each level has K nodes fewer than the one below, so every window of K
    // references stays inside the previous level.
    const uint32_t N = (T - Level + 1) * K + 1;
    std::vector<ObjectRef> Current;
    Current.reserve(N);
    size_t Window = 0;
    for (uint32_t I = 0; I != N; ++I) {
      std::string Data(L, '\0');
      (void)getRandomBytes(Data.data(), Data.size());
      // Without data bytes there is nothing to decide on: an empty, small node.
      if (L != 0 && isLargeNode(static_cast<uint8_t>(Data[0]), Cfg.PrecentFile))
        Data.resize(L + LargeNodePadding, '\0');
      std::span<const ObjectRef> Refs;
      if (Level != 0)
        Refs = std::span<const ObjectRef>(Previous).subspan(Window, K);
      Current.push_back(ExitOnErr(CAS.store(Refs, Data)));
      ++Window;
    }
    // No window of the next level reaches this last node: with K 4 and T 3, the 13 windows over 17
    // leaves end at index 15.
    CASID ID = CAS.getID(Current.back());
    ExitOnErr(AC.put(CacheKey(ID).getKey(), ID, false));
    Previous = std::move(Current);
  }
}

void fillData(ObjectStore &CAS, ActionCache &AC, const Config &Cfg) {
  ExitOnError ExitOnErr("vorn-stress fill data: ");
  StdThreadPool Pool;
  for (unsigned I = 0; I != Cfg.NumShards; ++I)
    (void)Pool.async([&CAS, &AC, &Cfg, &ExitOnErr] { generateShard(CAS, AC, Cfg, ExitOnErr); });
  // The tasks hold references to this function's locals, so it must not return before they finish.
  Pool.wait();
}

} // namespace vorn::stress
