// The record hash itself, for the files that compile it for one vector
// width each (RecordHash*.cpp): everything static, so no copy leaks out of
// the file that built it for its instruction set.
#pragma once

#define XXH_INLINE_ALL
#include <xxhash.h>

static inline uint32_t recordHashKernel(uint32_t Owner, const char *Head, size_t HeadSize,
                                        const char *Data, size_t DataSize) {
  uint64_t Seed = XXH3_64bits_withSeed(Head, HeadSize, Owner);
  return static_cast<uint32_t>(XXH3_64bits_withSeed(Data, DataSize, Seed));
}
