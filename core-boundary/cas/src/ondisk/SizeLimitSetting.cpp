/*
 * Keeps an optional byte count as one line of text in the store directory. Both functions open
 * that directory afresh, fail if it cannot be opened, and share no state beyond the file; the
 * reader accepts the digits and line break the writer produces.
 */
#include "SizeLimitSetting.h"

#include "DirHandle.h"
#include "vorn/support/FileOutputBuffer.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace vorn::cas::ondisk {

namespace {
constexpr std::string_view LimitName = "v1.limit";
} // namespace

Expected<std::optional<uint64_t>> readSizeLimitSetting(std::string_view StorePath) {
  Expected<DirHandle> Dir = DirHandle::open(std::string(StorePath), /*FollowLink=*/true,
                                            /*Create=*/false);
  if (!Dir)
    return Dir.takeError();
  Expected<std::optional<int>> FD = Dir->openFileIfExists(LimitName, O_RDONLY);
  if (!FD)
    return FD.takeError();
  if (!*FD)
    return std::nullopt;
  std::string File = Dir->path(LimitName);
  char Buf[32];
  ssize_t N;
  do
    N = ::read(**FD, Buf, sizeof(Buf));
  while (N < 0 && errno == EINTR);
  // close() may overwrite errno, so the read's error is kept for the message below.
  int ReadErrno = errno;
  ::close(**FD);
  if (N < 0) {
    errno = ReadErrno;
    return errnoError(File, "cannot read");
  }
  std::string_view Text(Buf, static_cast<size_t>(N));
  uint64_t Limit = 0;
  // A full buffer may hold only part of a longer file, so it is refused; 20 digits and a line
  // break, enough for any uint64_t, take 21 bytes. Parsing must stop exactly at the line break:
  // "4096\n" stops at index 4 and passes, "12x\n" stops at 2 and fails.
  if (Text.size() < 2 || Text.size() == sizeof(Buf) || Text.back() != '\n' ||
      std::from_chars(Text.data(), Text.data() + Text.size() - 1, Limit).ptr !=
          Text.data() + Text.size() - 1)
    return createFileError(File, createStringError(std::errc::illegal_byte_sequence,
                                                   "malformed size limit (expected decimal "
                                                   "bytes and a line break)"));
  return Limit;
}

Error writeSizeLimitSetting(std::string_view StorePath, std::optional<uint64_t> Limit) {
  Expected<DirHandle> Dir = DirHandle::open(std::string(StorePath), /*FollowLink=*/true,
                                            /*Create=*/false);
  if (!Dir)
    return Dir.takeError();
  std::string File = Dir->path(LimitName);
  if (!Limit) {
    // A setting that is already absent counts as removed.
    if (::unlinkat(Dir->fd(), std::string(LimitName).c_str(), 0) != 0 && errno != ENOENT)
      return errnoError(File, "cannot remove");
    return Error::success();
  }
  return writeFileAtomicallyAt(Dir->fd(), LimitName, File, std::to_string(*Limit) + "\n");
}

} // namespace vorn::cas::ondisk
