// put FILE...: each file stored as one node without references, its CAS ID
// printed a line. put --tree DIR: every regular file below DIR as such a
// node, and one tree over them; the tree's CAS ID is printed.
#include "Commands.h"

#include "vorn/cas/HierarchicalTreeBuilder.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/raw_ostream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace vorn::cas::tool {

namespace {

Expected<ObjectRef> storeFile(ObjectStore &CAS, const std::string &Path) {
  Expected<std::vector<char>> Bytes = sys::fs::readFile(Path);
  if (!Bytes)
    return Bytes.takeError();
  return CAS.store({}, std::string_view(Bytes->data(), Bytes->size()));
}

/// Adds every regular file below Dir to Builder, named by its path below
/// Root. Links are not followed: any entry that is neither a regular file nor
/// a directory is an error naming it.
Error addDirectory(ObjectStore &CAS, HierarchicalTreeBuilder &Builder, const std::string &Dir,
                   const std::string &Rel) {
  std::vector<std::string> Names;
  if (std::error_code EC = sys::fs::readDirectoryNames(Dir, Names))
    return createFileError(Dir, EC);
  for (const std::string &Name : Names) {
    std::string Path = Dir + "/" + Name;
    std::string EntryName = Rel.empty() ? Name : Rel + "/" + Name;
    struct stat St;
    if (::lstat(Path.c_str(), &St) != 0)
      return createFileError(Path, std::error_code(errno, std::generic_category()));
    if (S_ISDIR(St.st_mode)) {
      if (Error E = addDirectory(CAS, Builder, Path, EntryName))
        return E;
    } else if (S_ISREG(St.st_mode)) {
      Expected<ObjectRef> Ref = storeFile(CAS, Path);
      if (!Ref)
        return Ref.takeError();
      Builder.push(*Ref, TreeEntryKind::Regular, EntryName);
    } else {
      return createFileError(Path, createStringError(std::errc::not_supported,
                                                     S_ISLNK(St.st_mode)
                                                         ? "symbolic links are not stored"
                                                         : "not a regular file or directory"));
    }
  }
  return Error::success();
}

} // namespace

Expected<int> runPut(Session &S, const CommandArgs &A) {
  if (A.Tree) {
    HierarchicalTreeBuilder Builder;
    if (Error E = addDirectory(*S.CAS, Builder, A.Words[0], ""))
      return E;
    Expected<ObjectProxy> Tree = Builder.create(*S.CAS);
    if (!Tree)
      return Tree.takeError();
    outs() << Tree->getID() << "\n";
    return ExitOK;
  }
  for (const std::string &Path : A.Words) {
    Expected<ObjectRef> Ref = storeFile(*S.CAS, Path);
    if (!Ref)
      return Ref.takeError();
    outs() << S.CAS->getID(*Ref) << "\n";
    outs().flush();
  }
  return ExitOK;
}

} // namespace vorn::cas::tool
