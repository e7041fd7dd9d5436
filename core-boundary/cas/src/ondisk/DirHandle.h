// A directory of a store held open, so that the files in it are opened
// relative to it and never through a symbolic link planted in the store.
#pragma once

#include "vorn/support/Error.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vorn::cas::ondisk {

/// Modes new store directories and files are created with (less the umask):
/// a store is shared by its owner's group, never by everyone.
inline constexpr mode_t StoreDirMode = 0770;
inline constexpr mode_t StoreFileMode = 0660;

/// "<Path>: <What>: <strerror(errno)>" as an error carrying errno.
Error errnoError(std::string_view Path, const char *What);
/// The error for a symbolic link found where a store file or directory is.
Error linkRefusedError(std::string_view Path);
/// The error for a write to a store opened read-only.
Error readOnlyStoreError(std::string_view Path);

class DirHandle {
public:
  /// Opens the directory at Path. With FollowLink false a symbolic link at
  /// Path's last component is refused (the components before it are the
  /// caller's). With Create a missing directory is made first.
  static Expected<DirHandle> open(std::string Path, bool FollowLink, bool Create);
  /// Opens Name (one component) in Parent the same way.
  static Expected<DirHandle> openIn(const DirHandle &Parent, std::string_view Name,
                                    bool Create);
  /// The same without creating; nothing when Name does not exist.
  static Expected<std::optional<DirHandle>> openInIfExists(const DirHandle &Parent,
                                                           std::string_view Name);

  DirHandle(DirHandle &&O) noexcept : Path(std::move(O.Path)), FD(O.FD) { O.FD = -1; }
  DirHandle &operator=(DirHandle &&O) noexcept;
  DirHandle(const DirHandle &) = delete;
  ~DirHandle();

  /// Opens the file Name (one component) in this directory with
  /// O_NOFOLLOW | O_CLOEXEC added; a symbolic link is refused with an error
  /// naming it. Answers the descriptor, which the caller owns.
  Expected<int> openFile(std::string_view Name, int Flags, mode_t Mode = StoreFileMode) const;
  /// The same, answering nothing when Name does not exist.
  Expected<std::optional<int>> openFileIfExists(std::string_view Name, int Flags,
                                                mode_t Mode = StoreFileMode) const;

  int fd() const { return FD; }
  const std::string &path() const { return Path; }
  /// The path of Name in this directory, for messages.
  std::string path(std::string_view Name) const;

private:
  static Expected<std::optional<DirHandle>> openInCreating(const DirHandle &Parent,
                                                           std::string_view Name);
  DirHandle(std::string Path, int FD) : Path(std::move(Path)), FD(FD) {}
  std::string Path;
  int FD = -1;
};

} // namespace vorn::cas::ondisk
