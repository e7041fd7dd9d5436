// The hash behind a data record's checksum (XXH3, 64 bits). Its long part,
// over the data, is compiled once per x86 vector width and picked at run
// time for the processor at hand: a record's checksum is computed on every
// store and on the first load of it in an opening, where hashing 1 KiB with
// 512-bit vectors takes less than half the time of 128-bit ones. Every
// variant gives the same value. The data's hash does not depend on the
// object, so a writer computes it before it knows the object's ID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn::cas::ondisk {

/// XXH3_64(Data).
using RecordDataHashFn = uint64_t (*)(const char *Data, size_t DataSize);

/// The variant for this processor, chosen once.
RecordDataHashFn recordDataHash();

/// The checksum: the low 32 bits of XXH3_64(Head, seed = DataHash ^ Owner).
uint32_t recordCheck(uint32_t Owner, const char *Head, size_t HeadSize, uint64_t DataHash);

struct RecordHashVariant {
  std::string_view Name;
  RecordDataHashFn Fn;
};
/// Every variant this processor can run, the portable one first.
std::vector<RecordHashVariant> recordHashVariants();

} // namespace vorn::cas::ondisk
