// The files one vorn-ingest run stores, in the order they are reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ingest {

/// One file to store, or one input that cannot be stored.
struct InputFile {
  /// What the output lines and diagnostics name: the input as given, or the
  /// directory given joined with the path below it.
  std::string Path;
  /// The entry's path in the tree: relative to the directory given, or the
  /// file name for a file given directly.
  std::string TreeName;
  /// Why the input cannot be stored; empty for a file to store.
  std::string Problem;
  /// Found while walking a directory given, not named on the command line.
  bool Walked = false;
  /// The Problem is that the file is not of a kind that is stored (not a
  /// regular file, or no object file): --skip-unsupported skips it.
  bool Unsupported = false;
  /// Bytes when listed: larger files are started first, so that one started
  /// last does not keep the run going alone.
  uint64_t Size = 0;
};

/// Expands the command-line inputs: a regular file stands for itself, a
/// directory for every regular file below it (sorted by name, so runs are
/// reproducible; "*.casid" files are left out, being outputs of --casid-file).
/// Inputs that are missing or of another type become entries with a Problem;
/// so do entries below a directory that are neither regular files nor
/// directories (symbolic links to directories included), marked Unsupported.
std::vector<InputFile> collectInputFiles(const std::vector<std::string> &Inputs);

/// The clashes that would make one tree over Files impossible, one message
/// each naming both inputs: two entries at one name, or a file's name that is
/// also a directory of other entries.
std::vector<std::string> findTreeNameClashes(const std::vector<InputFile> &Files);

} // namespace vorn::ingest
