// Reads a whole file into any byte container with size/resize/data.
#pragma once

#include "vorn/support/Error.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::detail {

template <typename Container> Error readWholeFile(std::string_view Path, Container &Out) {
  std::string P(Path);
  int FD = ::open(P.c_str(), O_RDONLY | O_CLOEXEC);
  if (FD < 0)
    return createFileError(Path, std::error_code(errno, std::generic_category()));
  struct stat St;
  if (::fstat(FD, &St) != 0 || S_ISDIR(St.st_mode)) {
    std::error_code EC = S_ISDIR(St.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                             : std::error_code(errno, std::generic_category());
    ::close(FD);
    return createFileError(Path, EC);
  }
  // Read until end of file rather than trusting the size: the file may grow
  // meanwhile, or be a pipe.
  size_t Used = 0;
  Out.resize(S_ISREG(St.st_mode) && St.st_size > 0 ? static_cast<size_t>(St.st_size) + 1 : 65536);
  for (;;) {
    if (Used == Out.size())
      Out.resize(Out.size() * 2);
    ssize_t N = ::read(FD, Out.data() + Used, Out.size() - Used);
    if (N < 0) {
      if (errno == EINTR)
        continue;
      std::error_code EC(errno, std::generic_category());
      ::close(FD);
      return createFileError(Path, EC);
    }
    if (N == 0)
      break;
    Used += static_cast<size_t>(N);
  }
  ::close(FD);
  Out.resize(Used);
  return Error::success();
}

} // namespace vorn::detail
