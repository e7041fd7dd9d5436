#include "vorn/support/RandomBytes.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace vorn {

std::error_code getRandomBytes(void *Buffer, size_t Size) {
  auto *P = static_cast<uint8_t *>(Buffer);
  // getrandom may return fewer bytes than asked (large requests, signals).
  while (Size > 0) {
    ssize_t N = ::getrandom(P, Size, 0);
    if (N < 0) {
      if (errno == EINTR)
        continue;
      return std::error_code(errno, std::generic_category());
    }
    P += N;
    Size -= static_cast<size_t>(N);
  }
  return {};
}

} // namespace vorn
