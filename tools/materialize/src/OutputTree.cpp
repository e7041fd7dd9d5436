/*
 * Turns relative paths into directories and files below the prefix, working from open directory
 * descriptors instead of full path names. Paths are split into components and joined again, so
 * that different spellings of a directory share one key in OpenDirs. makeDirectory and writeFile
 * both go through openDirectory, which descends from the deepest directory already open and
 * records each new one. Only makeDirectory creates directories, so it has to run before writeFile
 * for files below them.
 */
#include "OutputTree.h"

#include "vorn/support/FileOutputBuffer.h"
#include "vorn/support/Path.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vorn::materialize {

namespace {

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

/// The components of RelPath without empty and "." ones.
std::vector<std::string_view> components(std::string_view RelPath) {
  std::vector<std::string_view> Parts;
  size_t Start = 0;
  // The bound is inclusive, so an empty last part is looked at once and dropped: "a//./b/" gives
  // "a" and "b". The parts are views into RelPath and must not outlive its bytes.
  while (Start <= RelPath.size()) {
    size_t End = RelPath.find('/', Start);
    if (End == std::string_view::npos)
      End = RelPath.size();
    std::string_view Part = RelPath.substr(Start, End - Start);
    if (!Part.empty() && Part != ".")
      Parts.push_back(Part);
    Start = End + 1;
  }
  return Parts;
}

// A Count of 0 gives "", the key of the prefix in OpenDirs.
std::string join(const std::vector<std::string_view> &Parts, size_t Count) {
  std::string Out;
  for (size_t I = 0; I != Count; ++I) {
    if (I)
      Out += '/';
    Out += Parts[I];
  }
  return Out;
}

Error unsafeLink(const std::string &Path) {
  return createStringError(std::errc::too_many_symbolic_link_levels,
                           "unsafe path: " + Path + " is a symbolic link");
}

} // namespace

// Descriptors in the map are closed only here, so one returned by openDirectory stays usable after
// the lock is released.
OutputTree::~OutputTree() {
  for (auto &[Rel, FD] : OpenDirs)
    ::close(FD);
}

std::string OutputTree::displayPath(std::string_view RelPath) const {
  std::string Path = Prefix;
  if (!RelPath.empty())
    sys::path::append(Path, sys::path::Style::native, RelPath);
  return Path;
}

// Takes no lock itself: openDirectory already holds it, and locking the mutex a second time would
// deadlock.
Expected<int> OutputTree::openPrefix() {
  if (auto It = OpenDirs.find(""); It != OpenDirs.end())
    return It->second;
  int FD = ::open(Prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (FD < 0) {
    if (errno == ENOENT)
      return createStringError(std::errc::no_such_file_or_directory,
                               "output prefix '" + Prefix + "' does not exist");
    return createFileError(Prefix, lastError());
  }
  OpenDirs.emplace("", FD);
  return FD;
}

Expected<int> OutputTree::openDirectory(const std::string &RelDir, bool Create) {
  // Held for the whole descent. Otherwise two threads could open the same directory, and emplace
  // would drop the second descriptor without closing it.
  std::lock_guard<std::mutex> Guard(Lock);
  if (auto It = OpenDirs.find(RelDir); It != OpenDirs.end())
    return It->second;
  Expected<int> Parent = openPrefix();
  if (!Parent || RelDir.empty())
    return Parent;
  std::vector<std::string_view> Parts = components(RelDir);
  int ParentFD = *Parent;
  // Reuse the deepest directory already open, then descend from there.
  size_t Done = Parts.size();
  // With "a/b" open, a request for "a/b/c" stops at Done = 2 and opens only "c". If nothing
  // matches, ParentFD stays the prefix.
  while (Done > 0) {
    auto It = OpenDirs.find(join(Parts, Done));
    if (It != OpenDirs.end()) {
      ParentFD = It->second;
      break;
    }
    --Done;
  }
  for (size_t I = Done; I != Parts.size(); ++I) {
    std::string Name(Parts[I]);
    std::string Rel = join(Parts, I + 1);
    // EEXIST is accepted whatever the existing entry is; the openat below then refuses anything
    // but a real directory.
    if (Create && ::mkdirat(ParentFD, Name.c_str(), 0770) != 0 && errno != EEXIST)
      return createFileError(displayPath(Rel), lastError());
    int FD = ::openat(ParentFD, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (FD < 0) {
      // Saved first, because the fstatat below may overwrite errno.
      std::error_code EC = lastError();
      struct stat St;
      if (::fstatat(ParentFD, Name.c_str(), &St, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(St.st_mode))
        return unsafeLink(displayPath(Rel));
      return createFileError(displayPath(Rel), EC);
    }
    // Recorded level by level, so directories opened before a later component fails are still
    // reused and closed.
    OpenDirs.emplace(Rel, FD);
    ParentFD = FD;
  }
  return ParentFD;
}

Error OutputTree::makeDirectory(std::string_view RelPath) {
  Expected<int> FD = openDirectory(join(components(RelPath), components(RelPath).size()),
                                   /*Create=*/true);
  return FD ? Error::success() : FD.takeError();
}

Error OutputTree::writeFile(std::string_view RelPath, std::string_view Bytes) {
  std::vector<std::string_view> Parts = components(RelPath);
  if (Parts.empty()) {
    // The prefix names the file itself; its parent is the user's to choose.
    std::string Parent(sys::path::parent_path(Prefix));
    std::string Name(sys::path::filename(Prefix));
    int DirFD = ::open(Parent.empty() ? "." : Parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DirFD < 0)
      return createFileError(Parent, lastError());
    // This descriptor is not in OpenDirs, so it is closed here whether or not the write succeeded.
    Error E = writeFileAtomicallyAt(DirFD, Name, Prefix, Bytes);
    ::close(DirFD);
    return E;
  }
  // For "a/b.o" this opens "a"; for "b.o" the joined path is empty and gives the prefix.
  Expected<int> DirFD = openDirectory(join(Parts, Parts.size() - 1), /*Create=*/false);
  if (!DirFD)
    return DirFD.takeError();
  // The lock is no longer held here, so files can be written in parallel.
  return writeFileAtomicallyAt(*DirFD, Parts.back(), displayPath(RelPath), Bytes);
}

} // namespace vorn::materialize
