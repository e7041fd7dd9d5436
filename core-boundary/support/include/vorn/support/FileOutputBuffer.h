// A fixed-size output buffer for a whole file, written atomically.
//
// `create` makes a temporary file beside the target (same directory, name
// "<target>.tmp-XXXXXX"); the caller fills the buffer and `commit` writes it
// to the temporary file and renames that over the target. Until the rename
// the target is untouched: a process that dies before or during commit never
// leaves a partial file under the target name, and a buffer destroyed
// without commit removes its temporary file. The path "-" writes to standard
// output on commit.
#pragma once

#include "vorn/support/Error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorn {

class FileOutputBuffer {
public:
  enum : unsigned {
    /// The file gets execute permission.
    F_executable = 1,
    /// The buffer starts with the existing file's bytes (up to Size).
    F_modify = 2,
    /// Flush the data and the directory entry to disk before commit returns.
    F_sync = 4,
  };

  /// Size is the exact length of the file that commit writes.
  static Expected<std::unique_ptr<FileOutputBuffer>> create(std::string_view FilePath, size_t Size,
                                                            unsigned Flags = 0);

  FileOutputBuffer(const FileOutputBuffer &) = delete;
  FileOutputBuffer &operator=(const FileOutputBuffer &) = delete;
  /// Without a commit: removes the temporary file.
  ~FileOutputBuffer();

  uint8_t *getBufferStart() const { return Buffer.get(); }
  uint8_t *getBufferEnd() const { return Buffer.get() + Size; }
  size_t getBufferSize() const { return Size; }
  const std::string &getPath() const { return FinalPath; }
  /// The temporary file ("" for standard output or after commit).
  const std::string &getTempPath() const { return TempPath; }

  /// Writes the buffer and moves it into place. A second commit, or one after
  /// a failed commit, is an error. On failure the target is unchanged.
  Error commit();
  /// Gives up: removes the temporary file; later commits fail.
  void discard();

private:
  FileOutputBuffer(std::string FinalPath, std::string TempPath, int FD, size_t Size,
                   unsigned Flags);

  std::string FinalPath;
  std::string TempPath;
  int FD;
  size_t Size;
  unsigned Flags;
  std::unique_ptr<uint8_t[]> Buffer;
  bool Finished = false;
};

/// Writes Bytes as the file Name (one component) in the directory open as
/// DirFD, atomically: an unnamed file in that directory, one write, then
/// linked as Name (or, where Name exists, renamed over it; where unnamed
/// files are not available, a named temporary file beside it renamed over
/// Name). A symbolic link at Name is refused ("unsafe path: <DisplayPath> is
/// a symbolic link") and never followed; errors name DisplayPath.
Error writeFileAtomicallyAt(int DirFD, std::string_view Name, std::string_view DisplayPath,
                            std::string_view Bytes);

} // namespace vorn
