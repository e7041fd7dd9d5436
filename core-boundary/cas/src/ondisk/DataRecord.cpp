#include "DataRecord.h"

// The hash is compiled into this file alone, inlined, so that a 1 KiB
// record is checked in a few dozen nanoseconds.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vorn::cas::ondisk::record {

uint32_t computeCheck(const char *P, const RecordShape &S, const char *Data) {
  uint64_t Seed = XXH3_64bits(P + 4, S.dataOffset() - 4);
  return static_cast<uint32_t>(XXH3_64bits_withSeed(Data, S.DataSize, Seed));
}

} // namespace vorn::cas::ondisk::record
