/*
 * Turns command-line inputs into one flat list of files and checks whether their names fit into a
 * single tree. collectInputFiles() handles each input in turn and hands directories to
 * walkDirectory(), which calls itself for subdirectories and appends to the same list. A failure
 * does not stop the collection: it becomes an entry with its Problem set. findTreeNameClashes()
 * then works on the TreeName of the entries alone and does not touch the file system.
 */
#include "InputList.h"

#include "vorn/support/FileSystem.h"
#include "vorn/support/Path.h"

#include <map>
#include <system_error>

namespace vorn::ingest {

namespace {

constexpr std::string_view CASIDSuffix = ".casid";

// Dir and RelDir grow in step: for the input "lib", the file lib/a/b.o gets Path "lib/a/b.o" and
// TreeName "a/b.o".
void walkDirectory(const std::string &Dir, const std::string &RelDir,
                   std::vector<InputFile> &Files) {
  std::vector<std::string> Names;
  if (std::error_code EC = sys::fs::readDirectoryNames(Dir, Names)) {
    Files.push_back({Dir, RelDir, "cannot read directory: " + EC.message()});
    return;
  }
  for (const std::string &Name : Names) {
    std::string Path = Dir;
    sys::path::append(Path, Name);
    std::string Rel = RelDir;
    sys::path::append(Rel, Name);

    sys::fs::file_status Link;
    if (std::error_code EC = sys::fs::status(Path, Link, /*Follow=*/false)) {
      Files.push_back({Path, Rel, EC.message()});
      continue;
    }
    // Tested before the suffix, so a directory whose name ends in ".casid" is still walked.
    if (sys::fs::is_directory(Link)) {
      walkDirectory(Path, Rel, Files);
      continue;
    }
    if (std::string_view(Name).ends_with(CASIDSuffix))
      continue;
    // A link to a regular file is taken as that file; links to directories
    // are not followed, so a walk cannot loop.
    sys::fs::file_status Target = Link;
    if (sys::fs::is_symlink_file(Link) && sys::fs::status(Path, Target, /*Follow=*/true)) {
      Files.push_back({Path, Rel, "dangling symbolic link", true, true});
      continue;
    }
    if (!sys::fs::is_regular_file(Target)) {
      Files.push_back({Path, Rel,
                       sys::fs::is_directory(Target) ? "symbolic link to a directory"
                                                     : "not a regular file",
                       true, true});
      continue;
    }
    // Target describes the file behind a link, so the size is that of the contents, not of the
    // link.
    Files.push_back({Path, Rel, "", true, false, Target.getSize()});
  }
}

} // namespace

std::vector<InputFile> collectInputFiles(const std::vector<std::string> &Inputs) {
  std::vector<InputFile> Files;
  for (const std::string &Input : Inputs) {
    sys::fs::file_status S;
    if (std::error_code EC = sys::fs::status(Input, S)) {
      Files.push_back({Input, "", EC.message()});
      continue;
    }
    if (sys::fs::is_directory(S)) {
      walkDirectory(Input, "", Files);
      continue;
    }
    if (!sys::fs::is_regular_file(S)) {
      Files.push_back({Input, "", "not a regular file or directory"});
      continue;
    }
    // Only the last component is kept, so x/a.o and y/a.o both become "a.o", which
    // findTreeNameClashes() reports.
    Files.push_back({Input, std::string(sys::path::filename(Input)), "", false, false, S.getSize()});
  }
  return Files;
}

std::vector<std::string> findTreeNameClashes(const std::vector<InputFile> &Files) {
  std::vector<std::string> Clashes;
  std::map<std::string_view, const InputFile *> ByName;
  for (const InputFile &F : Files) {
    if (F.TreeName.empty())
      continue;
    // emplace keeps the first entry, so three files of one name give two messages, each naming the
    // first. The keys are views into Files, which must outlive the map.
    auto [It, New] = ByName.emplace(F.TreeName, &F);
    if (!New)
      Clashes.push_back("tree entry '" + F.TreeName + "' would be both " + It->second->Path +
                        " and " + F.Path);
  }
  // A name that is a prefix directory of another: the next names in order
  // start with it and a slash.
  for (const auto &[Name, File] : ByName) {
    std::string Dir = std::string(Name) + "/";
    // The search starts at "a/" rather than at the entry after "a", because a name such as "a-b"
    // sorts between "a" and "a/b.o".
    auto Below = ByName.lower_bound(Dir);
    if (Below != ByName.end() && Below->first.starts_with(Dir))
      Clashes.push_back("tree entry '" + std::string(Name) + "' would be both the file " +
                        File->Path + " and the directory of " + Below->second->Path);
  }
  return Clashes;
}

} // namespace vorn::ingest
