/*
 * Computes the data hash of a record and the check that takes it in.
 */
#include "DataRecord.h"
#include "RecordHash.h"

namespace vorn::cas::ondisk::record {

uint64_t hashData(const char *Data, uint64_t DataSize) { return recordDataHash()(Data, DataSize); }

uint32_t computeCheck(uint32_t Owner, const char *P, const RecordShape &S, uint64_t DataHash) {
  // Covers bytes 4 up to dataOffset(); the data counts only through DataHash.
  return recordCheck(Owner, P + 4, S.dataOffset() - 4, DataHash);
}

} // namespace vorn::cas::ondisk::record
