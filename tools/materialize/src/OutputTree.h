// The directory tree below an output prefix, written without ever following
// a symbolic link found below the prefix.
//
// Every directory is reached from the prefix one component at a time with
// openat(O_NOFOLLOW | O_DIRECTORY), so a link planted at any component (or at
// a file's own name) is refused with "unsafe path: <path> is a symbolic link"
// instead of redirecting writes outside the prefix. The prefix itself is the
// user's choice and may be a link. Open directories are kept by relative path,
// so files can be written from many threads once their directory exists.
#pragma once

#include "vorn/support/Error.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace vorn::materialize {

class OutputTree {
public:
  explicit OutputTree(std::string Prefix) : Prefix(std::move(Prefix)) {}
  OutputTree(const OutputTree &) = delete;
  OutputTree &operator=(const OutputTree &) = delete;
  ~OutputTree();

  /// Makes the directory RelPath (mode 0770 before the umask) and every
  /// missing one above it; an existing directory is fine. An empty RelPath
  /// is the prefix itself, which must exist.
  Error makeDirectory(std::string_view RelPath);
  /// Writes the file RelPath atomically, replacing a regular file there. An
  /// empty RelPath is the prefix's own path.
  Error writeFile(std::string_view RelPath, std::string_view Bytes);

  /// The prefix joined with RelPath, as messages show it.
  std::string displayPath(std::string_view RelPath) const;

private:
  /// The open directory RelDir (normalized: no empty or "." components),
  /// made when Create is set.
  Expected<int> openDirectory(const std::string &RelDir, bool Create);
  Expected<int> openPrefix();

  std::string Prefix;
  std::mutex Lock;
  std::map<std::string, int> OpenDirs; // "" is the prefix
};

} // namespace vorn::materialize
