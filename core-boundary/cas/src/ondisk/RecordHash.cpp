/*
 * Lists the hash builds this processor can run, narrowest vectors first, and picks the last for
 * record data; the header checksum calls the shared kernel directly.
 */
#include "RecordHash.h"
#include "RecordHashKernel.h"

namespace vorn::cas::ondisk {

namespace {
uint64_t recordDataHashPortable(const char *Data, size_t DataSize) {
  return recordDataHashKernel(Data, DataSize);
}
} // namespace

#if defined(VORN_RECORD_HASH_X86)
// RecordHashWide.cpp, built once with each extension.
uint64_t recordHashAvx2(const char *, size_t);
uint64_t recordHashAvx512(const char *, size_t);
#endif

std::vector<RecordHashVariant> recordHashVariants() {
  std::vector<RecordHashVariant> V{{"portable", recordDataHashPortable}};
#if defined(VORN_RECORD_HASH_X86)
  // Both also check that the system saves the wider registers.
  if (__builtin_cpu_supports("avx2"))
    V.push_back({"avx2", recordHashAvx2});
  if (__builtin_cpu_supports("avx512f"))
    V.push_back({"avx512", recordHashAvx512});
#endif
  return V;
}

RecordDataHashFn recordDataHash() {
  // back() relies on the push order: with both extensions present, the third entry, avx512, wins.
  // The unconditional portable entry keeps the list from being empty.
  static const RecordDataHashFn Chosen = recordHashVariants().back().Fn;
  return Chosen;
}

uint32_t recordCheck(uint32_t Owner, const char *Head, size_t HeadSize, uint64_t DataHash) {
  // Owner has 32 bits, so it alters only the seed's low half.
  return recordCheckKernel(Owner, Head, HeadSize, DataHash);
}

} // namespace vorn::cas::ondisk
