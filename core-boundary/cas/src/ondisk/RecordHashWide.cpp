// Built once per vector width (see the library's CMakeLists.txt), with that
// extension enabled and VORN_RECORD_HASH_NAME naming the function; called
// only where the processor has the extension.
#include "RecordHashKernel.h"

namespace vorn::cas::ondisk {
uint64_t VORN_RECORD_HASH_NAME(const char *Data, size_t DataSize) {
  return recordDataHashKernel(Data, DataSize);
}
} // namespace vorn::cas::ondisk
