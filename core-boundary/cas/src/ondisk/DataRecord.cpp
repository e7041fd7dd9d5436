#include "DataRecord.h"
#include "RecordHash.h"

namespace vorn::cas::ondisk::record {

uint32_t computeCheck(uint32_t Owner, const char *P, const RecordShape &S, const char *Data) {
  return recordHash()(Owner, P + 4, S.dataOffset() - 4, Data, S.DataSize);
}

} // namespace vorn::cas::ondisk::record
