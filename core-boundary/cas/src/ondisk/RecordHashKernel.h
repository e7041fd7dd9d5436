// The record hash itself, for the files that compile it for one vector
// width each (RecordHash*.cpp): everything static, so no copy leaks out of
// the file that built it for its instruction set.
#pragma once

#define XXH_INLINE_ALL
#include <xxhash.h>

/// The long part: the data alone, unseeded (so the default secret, and no
/// secret derived per call).
static inline uint64_t recordDataHashKernel(const char *Data, size_t DataSize) {
  return XXH3_64bits(Data, DataSize);
}

/// The short part: the header and references, seeded with the data's hash
/// and the owner.
static inline uint32_t recordCheckKernel(uint32_t Owner, const char *Head, size_t HeadSize,
                                         uint64_t DataHash) {
  return static_cast<uint32_t>(XXH3_64bits_withSeed(Head, HeadSize, DataHash ^ Owner));
}
