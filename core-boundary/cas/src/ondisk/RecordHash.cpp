#include "RecordHash.h"
#include "RecordHashKernel.h"

namespace vorn::cas::ondisk {

namespace {
uint32_t recordHashPortable(uint32_t Owner, const char *Head, size_t HeadSize, const char *Data,
                            size_t DataSize) {
  return recordHashKernel(Owner, Head, HeadSize, Data, DataSize);
}
} // namespace

#if defined(VORN_RECORD_HASH_X86)
// RecordHashWide.cpp, built once with each extension.
uint32_t recordHashAvx2(uint32_t, const char *, size_t, const char *, size_t);
uint32_t recordHashAvx512(uint32_t, const char *, size_t, const char *, size_t);
#endif

std::vector<RecordHashVariant> recordHashVariants() {
  std::vector<RecordHashVariant> V{{"portable", recordHashPortable}};
#if defined(VORN_RECORD_HASH_X86)
  // Both also check that the system saves the wider registers.
  if (__builtin_cpu_supports("avx2"))
    V.push_back({"avx2", recordHashAvx2});
  if (__builtin_cpu_supports("avx512f"))
    V.push_back({"avx512", recordHashAvx512});
#endif
  return V;
}

RecordHashFn recordHash() {
  static const RecordHashFn Chosen = recordHashVariants().back().Fn;
  return Chosen;
}

} // namespace vorn::cas::ondisk
