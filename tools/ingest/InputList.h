// The files one vorn-ingest run stores, in the order they are reported.
#pragma once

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
};

/// Expands the command-line inputs: a regular file stands for itself, a
/// directory for every regular file below it (sorted by name, so runs are
/// reproducible; "*.casid" files are skipped, being outputs of --casid-file).
/// Inputs that are missing or of another type become entries with a Problem.
/// Entries below a directory that are neither regular files nor directories,
/// and symbolic links to directories, are skipped with a note in Skipped.
std::vector<InputFile> collectInputFiles(const std::vector<std::string> &Inputs,
                                         std::vector<std::string> &Skipped);

} // namespace vorn::ingest
