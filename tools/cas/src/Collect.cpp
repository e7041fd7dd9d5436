// gc: deletes the generations no process holds, as the store's own
// collection does, and says what that freed.
#include "Commands.h"

#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/support/raw_ostream.h"

#include <algorithm>

namespace vorn::cas::tool {

// Works out what was freed by comparing the generations on disk before and after the collection.
Expected<int> runCollect(Session &S, const CommandArgs &) {
  Expected<ondisk::UnifiedOnDiskCache *> Disk = S.requireDisk("gc");
  if (!Disk)
    return Disk.takeError();
  // Has to be taken before collecting: the sizes reported below come from this list, and a deleted
  // generation can no longer be measured.
  Expected<std::vector<ondisk::GenerationOnDisk>> Before =
      ondisk::UnifiedOnDiskCache::listGenerationsOnDisk(S.Spec);
  if (!Before)
    return Before.takeError();
  if (Error E = (*Disk)->collectGarbage())
    return E;
  Expected<std::vector<ondisk::GenerationOnDisk>> After =
      ondisk::UnifiedOnDiskCache::listGenerationsOnDisk(S.Spec);
  if (!After)
    return After.takeError();
  uint64_t Freed = 0;
  size_t Count = 0;
  for (const ondisk::GenerationOnDisk &G : *Before) {
    // Generations are matched by number. With 3, 4 and 5 before and only 5 after, 3 and 4 are
    // printed and the summary says 2 freed, 1 kept.
    bool Kept = std::any_of(After->begin(), After->end(), [&](const ondisk::GenerationOnDisk &K) {
      return K.Number == G.Number;
    });
    if (Kept)
      continue;
    outs() << "freed v1." << G.Number << ": " << G.AllocatedBytes << " bytes on disk\n";
    Freed += G.AllocatedBytes;
    ++Count;
  }
  outs() << "freed " << Count << " generation" << (Count == 1 ? "" : "s") << ", "
         << Freed << " bytes on disk; kept " << After->size() << "\n";
  return ExitOK;
}

} // namespace vorn::cas::tool
