// File-system queries and changes on POSIX paths.
//
// Functions that only report success or a system error return a
// std::error_code (empty on success); functions that produce data return an
// Expected whose error is a FileError naming the path.
#pragma once

#include "vorn/support/Error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vorn::sys::fs {

enum class file_type {
  status_error,
  file_not_found,
  regular_file,
  directory_file,
  symlink_file,
  block_file,
  character_file,
  fifo_file,
  socket_file,
  type_unknown,
};

/// Permission bits, as in a file mode.
enum perms : unsigned {
  no_perms = 0,
  owner_read = 0400,
  owner_write = 0200,
  owner_exe = 0100,
  owner_all = 0700,
  group_read = 040,
  group_write = 020,
  group_exe = 010,
  group_all = 070,
  others_read = 04,
  others_write = 02,
  others_exe = 01,
  others_all = 07,
  all_read = 0444,
  all_write = 0222,
  all_exe = 0111,
  all_all = 0777,
  sticky_bit = 01000,
  set_gid_on_exe = 02000,
  set_uid_on_exe = 04000,
  perms_not_known = 0xFFFF,
};
inline perms operator|(perms A, perms B) {
  return static_cast<perms>(static_cast<unsigned>(A) | static_cast<unsigned>(B));
}
inline perms operator&(perms A, perms B) {
  return static_cast<perms>(static_cast<unsigned>(A) & static_cast<unsigned>(B));
}

class file_status {
public:
  file_status() = default;
  explicit file_status(file_type Type) : Type(Type) {}

  file_type type() const { return Type; }
  perms permissions() const { return Perms; }
  uint64_t getSize() const { return Size; }
  uint32_t getLinkCount() const { return Links; }
  /// Device and inode: equal for two paths naming the same file.
  uint64_t getDevice() const { return Device; }
  uint64_t getInode() const { return Inode; }
  /// Modification time in nanoseconds since the epoch.
  int64_t getLastModificationTime() const { return MTimeNs; }

private:
  friend std::error_code status(std::string_view Path, file_status &Result, bool Follow);
  file_type Type = file_type::status_error;
  perms Perms = perms_not_known;
  uint64_t Size = 0;
  uint32_t Links = 0;
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t MTimeNs = 0;
};

/// Fills Result for Path; Follow resolves a final symbolic link. A missing
/// file gives no_such_file_or_directory with type file_not_found.
std::error_code status(std::string_view Path, file_status &Result, bool Follow = true);

inline bool exists(const file_status &S) {
  return S.type() != file_type::status_error && S.type() != file_type::file_not_found;
}
inline bool is_directory(const file_status &S) { return S.type() == file_type::directory_file; }
inline bool is_regular_file(const file_status &S) { return S.type() == file_type::regular_file; }
inline bool is_symlink_file(const file_status &S) { return S.type() == file_type::symlink_file; }

bool exists(std::string_view Path);
bool is_directory(std::string_view Path);
bool is_regular_file(std::string_view Path);
std::error_code file_size(std::string_view Path, uint64_t &Result);

enum class AccessMode { Exist, Write, Execute };
/// Empty when Path can be accessed as asked (Exist: it exists, whatever its
/// type), else the system error (no_such_file_or_directory when missing).
std::error_code access(std::string_view Path, AccessMode Mode);

/// Removes a file, link or empty directory. With IgnoreNonExisting a missing
/// path is success.
std::error_code remove(std::string_view Path, bool IgnoreNonExisting = true);
/// Removes Path and everything below it; links are removed, not followed.
std::error_code remove_directories(std::string_view Path, bool IgnoreErrors = true);

/// Makes one directory with the permission bits Perms (the umask applies).
/// With IgnoreExisting an existing directory (or anything else at the path)
/// is success.
std::error_code create_directory(std::string_view Path, bool IgnoreExisting = true,
                                 unsigned Perms = owner_all | group_all);
/// Makes Path and every missing parent.
std::error_code create_directories(std::string_view Path, bool IgnoreExisting = true,
                                   unsigned Perms = owner_all | group_all);

/// Atomic within one file system; replaces an existing target.
std::error_code rename(std::string_view From, std::string_view To);

/// A new, empty, private directory under /tmp named Prefix plus a random
/// suffix; its path goes to ResultPath.
std::error_code createUniqueDirectory(std::string_view Prefix, std::string &ResultPath);

std::error_code current_path(std::string &Result);

/// The path of the running program (from /proc/self/exe); when that cannot
/// be read, Argv0 made absolute. MainExecAddr is unused and kept for
/// callers that pass the address of a function in the program.
std::string getMainExecutable(const char *Argv0, void *MainExecAddr);

/// The names in directory Dir, sorted bytewise, appended to Names; "." and
/// ".." left out. A failure to open or to read the directory is returned.
std::error_code readDirectoryNames(std::string_view Dir, std::vector<std::string> &Names);

/// The whole contents of a file; FileError naming the path on failure.
Expected<std::vector<char>> readFile(std::string_view Path);

} // namespace vorn::sys::fs
