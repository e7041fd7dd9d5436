/*
 * Wraps the POSIX file calls behind functions that take string views and mostly report failure as
 * a std::error_code made from errno. Paths are copied into a std::string first because the system
 * calls need a terminating null. The type and size queries go through status(), recursive creation
 * and removal build on their single-step versions, and readFile hands its work to readWholeFile.
 */
#include "vorn/support/FileSystem.h"

#include "ReadWholeFile.h"

#include "vorn/support/Path.h"
#include "vorn/support/RandomBytes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn::sys::fs {

namespace {
// Call this straight after the failing call, before anything else can change errno.
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

file_type typeOf(mode_t Mode) {
  if (S_ISREG(Mode))
    return file_type::regular_file;
  if (S_ISDIR(Mode))
    return file_type::directory_file;
  if (S_ISLNK(Mode))
    return file_type::symlink_file;
  if (S_ISBLK(Mode))
    return file_type::block_file;
  if (S_ISCHR(Mode))
    return file_type::character_file;
  if (S_ISFIFO(Mode))
    return file_type::fifo_file;
  if (S_ISSOCK(Mode))
    return file_type::socket_file;
  return file_type::type_unknown;
}
} // namespace

// With Follow false a symbolic link is described itself, not its target. On failure Result holds
// only a type: file_not_found for ENOENT, status_error for the rest.
std::error_code status(std::string_view Path, file_status &Result, bool Follow) {
  std::string P(Path);
  struct stat St;
  int RC = Follow ? ::stat(P.c_str(), &St) : ::lstat(P.c_str(), &St);
  if (RC != 0) {
    std::error_code EC = lastError();
    Result = file_status(EC == std::errc::no_such_file_or_directory ? file_type::file_not_found
                                                                     : file_type::status_error);
    return EC;
  }
  Result = file_status(typeOf(St.st_mode));
  // Drops the file type bits and keeps the permissions with set-ID and sticky bits: 0100644
  // becomes 0644.
  Result.Perms = static_cast<perms>(St.st_mode & 07777);
  Result.Size = static_cast<uint64_t>(St.st_size);
  Result.Links = static_cast<uint32_t>(St.st_nlink);
  Result.Device = static_cast<uint64_t>(St.st_dev);
  Result.Inode = static_cast<uint64_t>(St.st_ino);
  Result.MTimeNs = static_cast<int64_t>(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
  return {};
}

// Follows links, so a dangling symbolic link does not exist by this test.
bool exists(std::string_view Path) { return !access(Path, AccessMode::Exist); }

bool is_directory(std::string_view Path) {
  file_status S;
  return !status(Path, S) && is_directory(S);
}

bool is_regular_file(std::string_view Path) {
  file_status S;
  return !status(Path, S) && is_regular_file(S);
}

std::error_code file_size(std::string_view Path, uint64_t &Result) {
  file_status S;
  if (std::error_code EC = status(Path, S))
    return EC;
  Result = S.getSize();
  return {};
}

std::error_code access(std::string_view Path, AccessMode Mode) {
  std::string P(Path);
  int How = Mode == AccessMode::Exist ? F_OK : Mode == AccessMode::Write ? W_OK : X_OK;
  if (::access(P.c_str(), How) != 0)
    return lastError();
  // On a directory X_OK means permission to search it, not that it can be run.
  if (Mode == AccessMode::Execute && is_directory(P))
    return std::make_error_code(std::errc::permission_denied);
  return {};
}

std::error_code remove(std::string_view Path, bool IgnoreNonExisting) {
  std::string P(Path);
  struct stat St;
  // lstat makes a link to a directory count as a link, so it is unlinked and its target stays.
  if (::lstat(P.c_str(), &St) != 0) {
    if (errno == ENOENT && IgnoreNonExisting)
      return {};
    return lastError();
  }
  int RC = S_ISDIR(St.st_mode) ? ::rmdir(P.c_str()) : ::unlink(P.c_str());
  // The entry may vanish after the lstat, so ENOENT is forgiven here too.
  if (RC != 0 && !(errno == ENOENT && IgnoreNonExisting))
    return lastError();
  return {};
}

// Goes on after a failure to remove as much as it can and returns the first error. Links are not
// descended into.
std::error_code remove_directories(std::string_view Path, bool IgnoreErrors) {
  std::string P(Path);
  struct stat St;
  if (::lstat(P.c_str(), &St) != 0)
    return errno == ENOENT || IgnoreErrors ? std::error_code() : lastError();
  std::error_code First;
  if (S_ISDIR(St.st_mode)) {
    if (DIR *D = ::opendir(P.c_str())) {
      // Names are collected first so that the directory is closed before the recursion: no
      // descriptor stays open per level, and entries are not removed while being read.
      std::vector<std::string> Names;
      while (struct dirent *E = ::readdir(D)) {
        std::string_view N = E->d_name;
        if (N != "." && N != "..")
          Names.emplace_back(N);
      }
      ::closedir(D);
      for (const std::string &N : Names) {
        std::string Child = P;
        path::append(Child, N);
        std::error_code EC = remove_directories(Child, IgnoreErrors);
        if (EC && !First)
          First = EC;
      }
    } else if (!First) {
      First = lastError();
    }
  }
  // Comes after the children, since rmdir needs an empty directory. A "not empty" error caused by
  // a failed child does not replace that child's error.
  if (std::error_code EC = remove(P, true); EC && !First)
    First = EC;
  return IgnoreErrors ? std::error_code() : First;
}

std::error_code create_directory(std::string_view Path, bool IgnoreExisting, unsigned Perms) {
  std::string P(Path);
  if (::mkdir(P.c_str(), static_cast<mode_t>(Perms)) != 0) {
    if (errno == EEXIST && IgnoreExisting)
      return {};
    return lastError();
  }
  return {};
}

// Tries the full path first, so existing parents cost no extra calls. For "a/b/c" with only "a"
// present, the first try fails, the recursion makes "a/b", and the last line makes "c".
std::error_code create_directories(std::string_view Path, bool IgnoreExisting, unsigned Perms) {
  std::error_code EC = create_directory(Path, IgnoreExisting, Perms);
  if (EC != std::errc::no_such_file_or_directory)
    return EC;
  std::string_view Parent = path::parent_path(Path);
  if (Parent.empty() || Parent == Path)
    return EC;
  // Parents may always exist already, for instance when another process has just made them;
  // IgnoreExisting governs the last component only.
  if (std::error_code PEC = create_directories(Parent, true, Perms))
    return PEC;
  return create_directory(Path, IgnoreExisting, Perms);
}

std::error_code rename(std::string_view From, std::string_view To) {
  std::string F(From), T(To);
  if (::rename(F.c_str(), T.c_str()) != 0)
    return lastError();
  return {};
}

std::error_code createUniqueDirectory(std::string_view Prefix, std::string &ResultPath) {
  static const char Alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int Attempt = 0; Attempt < 128; ++Attempt) {
    unsigned char Rand[12];
    if (std::error_code EC = getRandomBytes(Rand, sizeof(Rand)))
      return EC;
    std::string P = "/tmp/" + std::string(Prefix) + "-";
    for (unsigned char C : Rand)
      P += Alphabet[C % (sizeof(Alphabet) - 1)];
    // mkdir fails on a name already taken, so success proves this call made the directory. Only
    // EEXIST is worth another random name.
    if (::mkdir(P.c_str(), 0700) == 0) {
      ResultPath = P;
      return {};
    }
    if (errno != EEXIST)
      return lastError();
  }
  return std::make_error_code(std::errc::file_exists);
}

std::error_code current_path(std::string &Result) {
  std::vector<char> Buf(PATH_MAX);
  while (::getcwd(Buf.data(), Buf.size()) == nullptr) {
    if (errno != ERANGE)
      return lastError();
    Buf.resize(Buf.size() * 2);
  }
  Result = Buf.data();
  return {};
}

std::string getMainExecutable(const char *Argv0, void *MainExecAddr) {
  (void)MainExecAddr;
  std::vector<char> Buf(PATH_MAX);
  for (;;) {
    ssize_t N = ::readlink("/proc/self/exe", Buf.data(), Buf.size());
    if (N < 0)
      break;
    // readlink cuts a long target silently and adds no null, so a completely filled buffer may be
    // truncated and is retried at twice the size.
    if (static_cast<size_t>(N) < Buf.size())
      return std::string(Buf.data(), static_cast<size_t>(N));
    Buf.resize(Buf.size() * 2);
  }
  // No /proc: the best guess is argv[0] made absolute.
  std::string A = Argv0 ? Argv0 : "";
  if (A.empty() || path::is_absolute(A))
    return A;
  std::string Cwd;
  if (current_path(Cwd))
    return A;
  path::append(Cwd, A);
  return Cwd;
}

std::error_code readDirectoryNames(std::string_view Dir, std::vector<std::string> &Names) {
  DIR *D = ::opendir(std::string(Dir).c_str());
  if (!D)
    return lastError();
  // Names may already hold entries; only those added here are sorted.
  size_t First = Names.size();
  // readdir returns null at the end and on failure alike; errno tells them apart.
  errno = 0;
  while (struct dirent *E = ::readdir(D)) {
    std::string_view N = E->d_name;
    if (N != "." && N != "..")
      Names.emplace_back(N);
    // emplace_back may have changed errno, which must be zero before the next readdir.
    errno = 0;
  }
  std::error_code EC;
  // Saved before closedir can overwrite errno. Names read before a failure stay in the list.
  if (errno != 0)
    EC = lastError();
  ::closedir(D);
  std::sort(Names.begin() + static_cast<std::ptrdiff_t>(First), Names.end());
  return EC;
}

// On failure any partly read data is dropped with the local vector.
Expected<std::vector<char>> readFile(std::string_view Path) {
  std::vector<char> Data;
  if (Error E = detail::readWholeFile(Path, Data))
    return E;
  return Data;
}

} // namespace vorn::sys::fs
