#include "SizeLimitSetting.h"

#include "StoreDirectory.h"
#include "vorn/support/FileOutputBuffer.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace vorn::cas::ondisk {

namespace {
constexpr std::string_view LimitName = "v1.limit";
} // namespace

Expected<std::optional<uint64_t>> readSizeLimitSetting(std::string_view StorePath) {
  std::string File = joinPath(StorePath, LimitName);
  int FD = ::open(File.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (FD < 0) {
    if (errno == ENOENT)
      return std::nullopt;
    return errnoError(File, "cannot open");
  }
  char Buf[32];
  ssize_t N;
  do
    N = ::read(FD, Buf, sizeof(Buf));
  while (N < 0 && errno == EINTR);
  int ReadErrno = errno;
  ::close(FD);
  if (N < 0) {
    errno = ReadErrno;
    return errnoError(File, "cannot read");
  }
  std::string_view Text(Buf, static_cast<size_t>(N));
  uint64_t Limit = 0;
  if (Text.size() < 2 || Text.size() == sizeof(Buf) || Text.back() != '\n' ||
      std::from_chars(Text.data(), Text.data() + Text.size() - 1, Limit).ptr !=
          Text.data() + Text.size() - 1)
    return createFileError(File, createStringError(std::errc::illegal_byte_sequence,
                                                   "malformed size limit (expected decimal "
                                                   "bytes and a line break)"));
  return Limit;
}

Error writeSizeLimitSetting(std::string_view StorePath, std::optional<uint64_t> Limit) {
  std::string File = joinPath(StorePath, LimitName);
  if (!Limit) {
    if (::unlink(File.c_str()) != 0 && errno != ENOENT)
      return errnoError(File, "cannot remove");
    return Error::success();
  }
  int DirFD = ::open(std::string(StorePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (DirFD < 0)
    return errnoError(StorePath, "cannot open");
  Error E = writeFileAtomicallyAt(DirFD, LimitName, File, std::to_string(*Limit) + "\n");
  ::close(DirFD);
  return E;
}

} // namespace vorn::cas::ondisk
