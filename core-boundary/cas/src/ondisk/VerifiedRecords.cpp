/*
 * Maps a zero-filled bitmap and unmaps it at the end; if the mapping fails, NumBits stays 0 and
 * lookups answer false.
 */
#include "VerifiedRecords.h"

#include <sys/mman.h>

namespace vorn::cas::ondisk {

VerifiedRecords::VerifiedRecords(uint64_t IndexCapacity) {
  uint64_t Bits = IndexCapacity / 8;
  // The added word covers a partial last one: 100 bits need 2 words, 16 bytes, rounded to one
  // 4096-byte page.
  uint64_t Bytes = (Bits / 64 + 1) * 8;
  Bytes = (Bytes + 4095) & ~uint64_t(4095);
  // Only the pages of IDs actually checked are ever touched.
  void *P = ::mmap(nullptr, Bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (P == MAP_FAILED)
    return;
  Words = static_cast<uint64_t *>(P);
  NumBits = Bits;
  MappedBytes = Bytes;
}

VerifiedRecords::~VerifiedRecords() {
  if (Words)
    ::munmap(Words, MappedBytes);
}

} // namespace vorn::cas::ondisk
