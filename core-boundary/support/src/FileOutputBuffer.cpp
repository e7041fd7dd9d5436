#include "vorn/support/FileOutputBuffer.h"

#include "vorn/support/FileSystem.h"
#include "vorn/support/Path.h"
#include "vorn/support/RandomBytes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {

namespace {
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

/// Bytes per write call. One call for a file of megabytes makes the kernel
/// look for page-cache pages as large as the call; on a machine short of free
/// memory finding them costs several times the copy (measured: vorn-materialize
/// of 228 MB spent 0.4-2.9 s in the kernel with one call per file, 0.3-0.45 s
/// in 256 KiB pieces, 0.35-1.4 s in 1 MiB pieces).
constexpr size_t WritePiece = 256 << 10;

std::error_code writeAll(int FD, const uint8_t *P, size_t N) {
  while (N > 0) {
    ssize_t W = ::write(FD, P, std::min(N, WritePiece));
    if (W < 0) {
      if (errno == EINTR)
        continue;
      return lastError();
    }
    P += W;
    N -= static_cast<size_t>(W);
  }
  return {};
}

/// Tries "<Path>.tmp-XXXXXX" names until Make(Name) does not fail with
/// EEXIST; Make returns 0 or an errno value.
template <typename MakeFn>
std::error_code withTemporaryName(std::string_view Path, std::string &TempPath, MakeFn Make) {
  static const char Alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int Attempt = 0; Attempt < 128; ++Attempt) {
    unsigned char Rand[6];
    if (std::error_code EC = getRandomBytes(Rand, sizeof(Rand)))
      return EC;
    TempPath.assign(Path);
    TempPath.append(".tmp-");
    for (unsigned char C : Rand)
      TempPath += Alphabet[C % (sizeof(Alphabet) - 1)];
    int Err = Make(TempPath);
    if (Err == 0)
      return {};
    if (Err != EEXIST)
      return std::error_code(Err, std::generic_category());
  }
  return std::make_error_code(std::errc::file_exists);
}

/// Makes "<Path>.tmp-XXXXXX" exclusively, relative to DirFD (AT_FDCWD for a
/// plain path), with the final file's mode (the umask applies), so the rename
/// needs no permission change.
std::error_code createTemp(int DirFD, std::string_view Path, mode_t Mode, std::string &TempPath,
                           int &FD) {
  return withTemporaryName(Path, TempPath, [&](const std::string &Temp) {
    FD = ::openat(DirFD, Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, Mode);
    return FD >= 0 ? 0 : errno;
  });
}

/// Refuses what must not be replaced by a file at Name: a symbolic link
/// (never followed), a directory, anything but a regular file.
Error checkReplaceable(int DirFD, const std::string &Name, std::string_view DisplayPath) {
  struct stat St;
  if (::fstatat(DirFD, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) != 0)
    return Error::success();
  if (S_ISLNK(St.st_mode))
    return createStringError(std::errc::too_many_symbolic_link_levels,
                             "unsafe path: " + std::string(DisplayPath) + " is a symbolic link");
  if (S_ISDIR(St.st_mode))
    return createFileError(DisplayPath, std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(St.st_mode))
    return createFileError(DisplayPath,
                           createStringError(std::errc::invalid_argument, "not a regular file"));
  return Error::success();
}

/// Gives the unnamed file open as FD the name Name in DirFD: linked directly
/// when Name is free, else (after the checks of checkReplaceable) linked
/// under a temporary name renamed over Name. When the file cannot be linked
/// at all (no /proc, a file system that refuses) it names nothing and sets
/// LinkUnavailable: the caller then writes a named temporary file instead.
Error nameUnnamedFile(int FD, int DirFD, const std::string &Name, std::string_view DisplayPath,
                      bool &LinkUnavailable) {
  LinkUnavailable = false;
  std::string Self = "/proc/self/fd/" + std::to_string(FD);
  auto LinkAs = [&](const std::string &As) {
    return ::linkat(AT_FDCWD, Self.c_str(), DirFD, As.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  };
  int Err = LinkAs(Name);
  if (Err == 0)
    return Error::success();
  if (Err != EEXIST) {
    LinkUnavailable = true;
    return Error::success();
  }
  if (Error E = checkReplaceable(DirFD, Name, DisplayPath))
    return E;
  std::string TempName;
  if (std::error_code EC = withTemporaryName(Name, TempName, LinkAs))
    return createFileError(DisplayPath, EC);
  // renameat replaces whatever is at Name (a link included) without following it.
  if (::renameat(DirFD, TempName.c_str(), DirFD, Name.c_str()) != 0) {
    std::error_code EC = lastError();
    ::unlinkat(DirFD, TempName.c_str(), 0);
    return createFileError(DisplayPath, EC);
  }
  return Error::success();
}
} // namespace

FileOutputBuffer::FileOutputBuffer(std::string FinalPath, std::string TempPath, int FD,
                                   size_t Size, unsigned Flags)
    : FinalPath(std::move(FinalPath)), TempPath(std::move(TempPath)), FD(FD), Size(Size),
      Flags(Flags), Buffer(new (std::nothrow) uint8_t[Size ? Size : 1]()) {}

Expected<std::unique_ptr<FileOutputBuffer>>
FileOutputBuffer::create(std::string_view FilePath, size_t Size, unsigned Flags) {
  std::string Path(FilePath);
  auto NoMemory = [&] {
    return createFileError(Path, createStringError(std::errc::not_enough_memory,
                                                   "cannot allocate an output buffer of " +
                                                       std::to_string(Size) + " bytes"));
  };
  if (Path == "-") {
    std::unique_ptr<FileOutputBuffer> Out(new FileOutputBuffer(Path, "", -1, Size, Flags));
    if (!Out->Buffer)
      return NoMemory();
    return Out;
  }

  sys::fs::file_status St;
  std::error_code StatEC = sys::fs::status(Path, St);
  if (!StatEC && sys::fs::is_directory(St))
    return createFileError(Path, std::make_error_code(std::errc::is_a_directory));
  if (!StatEC && !sys::fs::is_regular_file(St))
    return createFileError(Path, createStringError(std::errc::invalid_argument,
                                                   "not a regular file"));

  std::string TempPath;
  int FD = -1;
  mode_t Mode = (Flags & F_executable) ? 0777 : 0666;
  if (std::error_code EC = createTemp(AT_FDCWD, Path, Mode, TempPath, FD))
    return createFileError(Path, EC);
  std::unique_ptr<FileOutputBuffer> Buf(new FileOutputBuffer(Path, TempPath, FD, Size, Flags));
  if (!Buf->Buffer)
    return NoMemory();

  if ((Flags & F_modify) && !StatEC) {
    int In = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (In < 0)
      return createFileError(Path, lastError());
    size_t Got = 0;
    while (Got < Size) {
      ssize_t N = ::read(In, Buf->Buffer.get() + Got, Size - Got);
      if (N < 0 && errno == EINTR)
        continue;
      if (N < 0) {
        std::error_code EC = lastError();
        ::close(In);
        return createFileError(Path, EC);
      }
      if (N == 0)
        break;
      Got += static_cast<size_t>(N);
    }
    ::close(In);
  }
  return Buf;
}

FileOutputBuffer::~FileOutputBuffer() {
  if (!Finished)
    discard();
}

void FileOutputBuffer::discard() {
  if (FD >= 0)
    ::close(FD);
  FD = -1;
  if (!TempPath.empty())
    ::unlink(TempPath.c_str());
  TempPath.clear();
  Finished = true;
}

Error FileOutputBuffer::commit() {
  if (Finished)
    return createFileError(FinalPath, createStringError(std::errc::invalid_argument,
                                                        "output buffer already committed or "
                                                        "discarded"));
  if (FinalPath == "-") {
    Finished = true;
    if (std::error_code EC = writeAll(STDOUT_FILENO, Buffer.get(), Size))
      return createFileError(FinalPath, EC);
    return Error::success();
  }

  auto Fail = [&](std::error_code EC) {
    discard();
    return createFileError(FinalPath, EC);
  };
  if (std::error_code EC = writeAll(FD, Buffer.get(), Size))
    return Fail(EC);
  if ((Flags & F_sync) && ::fsync(FD) != 0)
    return Fail(lastError());
  if (::close(FD) != 0) {
    FD = -1;
    return Fail(lastError());
  }
  FD = -1;
  if (std::error_code EC = sys::fs::rename(TempPath, FinalPath))
    return Fail(EC);
  TempPath.clear();
  Finished = true;

  if (Flags & F_sync) {
    // The rename is durable only once the directory itself is flushed.
    std::string_view Parent = sys::path::parent_path(FinalPath);
    std::string Dir(Parent.empty() ? std::string_view(".") : Parent);
    int DirFD = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DirFD >= 0) {
      int RC = ::fsync(DirFD);
      std::error_code EC = RC != 0 ? lastError() : std::error_code();
      ::close(DirFD);
      if (EC)
        return createFileError(Dir, EC);
    }
  }
  return Error::success();
}

Error writeFileAtomicallyAt(int DirFD, std::string_view Name, std::string_view DisplayPath,
                            std::string_view Bytes) {
  std::string FileName(Name);
  const auto *Data = reinterpret_cast<const uint8_t *>(Bytes.data());
  // An unnamed file, written, then linked under Name: the directory changes
  // once (a named temporary file costs a create and a rename, each of which
  // holds the directory against every other writer in it), and the file
  // still appears whole or not at all.
  int Unnamed = ::openat(DirFD, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (Unnamed >= 0) {
    std::error_code EC = writeAll(Unnamed, Data, Bytes.size());
    bool LinkUnavailable = false;
    Error E = EC ? createFileError(DisplayPath, EC)
                 : nameUnnamedFile(Unnamed, DirFD, FileName, DisplayPath, LinkUnavailable);
    if (::close(Unnamed) != 0 && !E && !LinkUnavailable) {
      EC = lastError();
      ::unlinkat(DirFD, FileName.c_str(), 0);
      return createFileError(DisplayPath, EC);
    }
    if (E || !LinkUnavailable)
      return E;
  }

  if (Error E = checkReplaceable(DirFD, FileName, DisplayPath))
    return E;
  std::string TempName;
  int FD = -1;
  if (std::error_code EC = createTemp(DirFD, Name, 0666, TempName, FD))
    return createFileError(DisplayPath, EC);
  std::error_code EC = writeAll(FD, Data, Bytes.size());
  if (::close(FD) != 0 && !EC)
    EC = lastError();
  // renameat replaces whatever is at Name (a link included) without following it.
  if (!EC && ::renameat(DirFD, TempName.c_str(), DirFD, FileName.c_str()) != 0)
    EC = lastError();
  if (EC) {
    ::unlinkat(DirFD, TempName.c_str(), 0);
    return createFileError(DisplayPath, EC);
  }
  return Error::success();
}

} // namespace vorn
