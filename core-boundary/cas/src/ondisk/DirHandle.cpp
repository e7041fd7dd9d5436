/*
 * Opens directories and files by name relative to a directory descriptor that is already open, so
 * renaming or replacing the parent's path later does not redirect them. Directory opens go through
 * openDirAt and file opens through openFileIfExists; both answer a descriptor, nothing for a
 * missing entry, or an error. Wrappers that must have a result turn nothing into an ENOENT error.
 * A DirHandle owns its descriptor and closes it once, while file descriptors pass to the caller.
 */
#include "DirHandle.h"

#include "vorn/support/Path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::cas::ondisk {

Error errnoError(std::string_view Path, const char *What) {
  // Saved first, since building the strings below may overwrite errno.
  int E = errno;
  return createFileError(Path, createStringError(std::error_code(E, std::generic_category()),
                                                 std::string(What) + ": " + std::strerror(E)));
}

Error linkRefusedError(std::string_view Path) {
  return createFileError(
      Path, createError(ErrorKind::Other, std::make_error_code(std::errc::too_many_symbolic_link_levels),
                        "is a symbolic link; store files and directories are never opened "
                        "through one"));
}

Error readOnlyStoreError(std::string_view Path) {
  return createFileError(
      Path, createError(ErrorKind::Other, std::make_error_code(std::errc::read_only_file_system),
                        "cannot write: the store is open read-only"));
}

namespace {

// After O_NOFOLLOW failed with ELOOP, or O_DIRECTORY|O_NOFOLLOW with
// ENOTDIR, tells whether a link is what is there.
bool isLinkAt(int DirFD, const char *Name) {
  // AT_SYMLINK_NOFOLLOW examines the entry itself. A failed fstatat counts as no link, so callers
  // fall through to their general open error.
  struct stat St;
  return ::fstatat(DirFD, Name, &St, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(St.st_mode);
}

// Nothing when the directory is missing and Create is false.
Expected<std::optional<int>> openDirAt(int DirFD, const std::string &Name,
                                       const std::string &Shown, bool FollowLink, bool Create) {
  int Flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (FollowLink ? 0 : O_NOFOLLOW);
  // Without interruptions, a directory that stays missing gets three opens and two mkdirat calls:
  // attempts 0 and 1 create and retry, attempt 2 reports ENOENT. The bound also ends the loop for
  // a followed dangling link, where openat says ENOENT and mkdirat says EEXIST every time.
  for (int Attempt = 0;; ++Attempt) {
    int FD = ::openat(DirFD, Name.c_str(), Flags);
    if (FD >= 0)
      return FD;
    int E = errno;
    if (E == EINTR)
      continue;
    if (!FollowLink && (E == ELOOP || E == ENOTDIR) && isLinkAt(DirFD, Name.c_str()))
      return linkRefusedError(Shown);
    if (E == ENOENT && !Create)
      return std::nullopt;
    if (E == ENOENT && Attempt < 2) {
      // EEXIST can mean that another process made the entry first; going back to openat still
      // checks that it is a directory and, unless links are followed, not a link. Only the last
      // component is created, so a missing parent fails here.
      if (::mkdirat(DirFD, Name.c_str(), StoreDirMode) == 0 || errno == EEXIST)
        continue;
      return errnoError(Shown, "cannot create directory");
    }
    // isLinkAt may have changed errno, which errnoError reads.
    errno = E;
    return errnoError(Shown, "cannot open directory");
  }
}

} // namespace

static Error missingError(const std::string &Path) {
  // The open answered nothing rather than an error, so errno is set by hand for errnoError to
  // report.
  errno = ENOENT;
  return errnoError(Path, "cannot open directory");
}

Expected<DirHandle> DirHandle::open(std::string Path, bool FollowLink, bool Create) {
  Expected<std::optional<int>> FD = openDirAt(AT_FDCWD, Path, Path, FollowLink, Create);
  if (!FD)
    return FD.takeError();
  if (!*FD)
    return missingError(Path);
  return DirHandle(std::move(Path), **FD);
}

Expected<DirHandle> DirHandle::openIn(const DirHandle &Parent, std::string_view Name,
                                      bool Create) {
  Expected<std::optional<DirHandle>> D = Create ? openInCreating(Parent, Name)
                                                : openInIfExists(Parent, Name);
  if (!D)
    return D.takeError();
  if (!*D)
    return missingError(Parent.path(Name));
  return std::move(**D);
}

Expected<std::optional<DirHandle>> DirHandle::openInIfExists(const DirHandle &Parent,
                                                             std::string_view Name) {
  std::string Shown = Parent.path(Name);
  Expected<std::optional<int>> FD = openDirAt(Parent.FD, std::string(Name), Shown, false, false);
  if (!FD)
    return FD.takeError();
  if (!*FD)
    return std::nullopt;
  return std::optional<DirHandle>(DirHandle(std::move(Shown), **FD));
}

Expected<std::optional<DirHandle>> DirHandle::openInCreating(const DirHandle &Parent,
                                                             std::string_view Name) {
  std::string Shown = Parent.path(Name);
  Expected<std::optional<int>> FD = openDirAt(Parent.FD, std::string(Name), Shown, false, true);
  if (!FD)
    return FD.takeError();
  // With Create true openDirAt never answers nothing, so the inner optional holds a descriptor
  // here.
  return std::optional<DirHandle>(DirHandle(std::move(Shown), **FD));
}

DirHandle &DirHandle::operator=(DirHandle &&O) noexcept {
  // A self-move would otherwise close the descriptor and then keep -1.
  if (this != &O) {
    if (FD >= 0)
      ::close(FD);
    Path = std::move(O.Path);
    FD = O.FD;
    // Leaves a single owner, so the source's destructor closes nothing.
    O.FD = -1;
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (FD >= 0)
    ::close(FD);
}

std::string DirHandle::path(std::string_view Name) const {
  std::string P = Path;
  sys::path::append(P, Name);
  return P;
}

Expected<int> DirHandle::openFile(std::string_view Name, int Flags, mode_t Mode) const {
  Expected<std::optional<int>> FD = openFileIfExists(Name, Flags, Mode);
  if (!FD)
    return FD.takeError();
  if (!*FD) {
    errno = ENOENT;
    return errnoError(path(Name), "cannot open");
  }
  return **FD;
}

Expected<std::optional<int>> DirHandle::openFileIfExists(std::string_view Name, int Flags,
                                                         mode_t Mode) const {
  std::string N(Name);
  for (;;) {
    int FD = ::openat(this->FD, N.c_str(), Flags | O_NOFOLLOW | O_CLOEXEC, Mode);
    if (FD >= 0)
      return FD;
    if (errno == EINTR)
      continue;
    if (errno == ENOENT)
      return std::nullopt;
    // O_NOFOLLOW reports a link as ELOOP; with O_CREAT|O_EXCL it is EEXIST.
    if ((errno == ELOOP || errno == EEXIST) && isLinkAt(this->FD, N.c_str()))
      return linkRefusedError(path(Name));
    return errnoError(path(Name), "cannot open");
  }
}

} // namespace vorn::cas::ondisk
