// Random bytes from the kernel (getrandom).
#pragma once

#include <cstddef>
#include <system_error>

namespace vorn {

/// Fills Size bytes at Buffer; blocks only until the kernel's pool is ready.
/// Returns the system error if the kernel cannot supply them.
std::error_code getRandomBytes(void *Buffer, size_t Size);

} // namespace vorn
