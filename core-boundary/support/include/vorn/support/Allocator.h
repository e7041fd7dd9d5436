// Settings of the C library's allocator for programs whose worker threads
// each build and drop buffers of megabytes (ingesting and rebuilding object
// files).
#pragma once

namespace vorn {

/// Keeps freed memory, large blocks included, for the next allocation rather
/// than giving it back to the kernel. Each mapping made or returned changes
/// the address space under the lock that every page fault of every thread
/// takes; while one waits for it (behind a long fault-in of store pages),
/// all workers stop. Fresh pages are also zeroed by the kernel, reused ones
/// not. The cost is memory: what the workers held at their peak stays
/// allocated until the program ends. Call once, before starting workers.
void keepFreedMemoryForReuse();

} // namespace vorn
