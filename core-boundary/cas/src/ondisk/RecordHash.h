// The hash behind a data record's checksum (XXH3, 64 bits), compiled once
// per x86 vector width and picked at run time for the processor at hand:
// a record's checksum is computed on every store and on the first load of
// it in an opening, where hashing 1 KiB with 512-bit vectors takes less
// than half the time of 128-bit ones. Every variant gives the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn::cas::ondisk {

/// The low 32 bits of XXH3_64(Data, seed = XXH3_64(Head, seed = Owner)).
using RecordHashFn = uint32_t (*)(uint32_t Owner, const char *Head, size_t HeadSize,
                                  const char *Data, size_t DataSize);

/// The variant for this processor, chosen once.
RecordHashFn recordHash();

struct RecordHashVariant {
  std::string_view Name;
  RecordHashFn Fn;
};
/// Every variant this processor can run, the portable one first.
std::vector<RecordHashVariant> recordHashVariants();

} // namespace vorn::cas::ondisk
