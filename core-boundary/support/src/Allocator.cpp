#include "vorn/support/Allocator.h"

#include <malloc.h>

namespace vorn {

void keepFreedMemoryForReuse() {
  // Blocks up to 32 MiB (the allocator's largest threshold) come from its
  // heaps instead of mappings of their own, and heaps are trimmed only when
  // 256 MiB sit free at their top. Failure leaves the defaults: only speed
  // depends on it.
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

} // namespace vorn
