/*
 * Collects entries by path and turns them into nested tree objects. create first files each pushed
 * entry in an in-memory DirNode hierarchy, refusing malformed or clashing paths. build then stores
 * the hierarchy bottom up, because a parent's entry needs the ref of the finished subtree. Trees
 * are written after every path has been accepted, so a bad path leaves none behind.
 */
#include "vorn/cas/HierarchicalTreeBuilder.h"

#include <map>
#include <memory>

namespace vorn::cas {

namespace {

// One directory level while building: leaves pushed by the caller and
// directories implied by deeper paths.
struct DirNode {
  // Once filled in, a child has either Ref or Dir, never both; build tells them apart by Dir.
  struct Child {
    std::optional<ObjectRef> Ref; // set for pushed entries
    TreeEntryKind Kind = TreeEntryKind::Tree;
    std::unique_ptr<DirNode> Dir; // set for implied directories
  };
  // Sorted by name, so the entries reach the schema in the same order whatever the order of
  // pushes.
  std::map<std::string, Child, std::less<>> Children;
};

Error pathError(std::string_view Path, const std::string &Why) {
  return createStringError(std::errc::invalid_argument,
                           "cannot add '" + std::string(Path) + "' to tree: " + Why);
}

Expected<ObjectRef> build(TreeSchema &Schema, const DirNode &Dir) {
  std::vector<NamedTreeEntry> Entries;
  Entries.reserve(Dir.Children.size());
  for (const auto &[Name, C] : Dir.Children) {
    if (C.Dir) {
      // Recursion goes as deep as the longest path has directories.
      Expected<ObjectRef> Sub = build(Schema, *C.Dir);
      if (!Sub)
        return Sub.takeError();
      Entries.emplace_back(*Sub, TreeEntryKind::Tree, Name);
    } else {
      Entries.emplace_back(*C.Ref, C.Kind, Name);
    }
  }
  Expected<TreeProxy> Tree = Schema.create(Entries);
  if (!Tree)
    return Tree.takeError();
  return Tree->getRef();
}

} // namespace

void HierarchicalTreeBuilder::push(ObjectRef Ref, TreeEntryKind Kind, std::string_view Path) {
  Entries.push_back(PendingEntry{Ref, Kind, std::string(Path)});
}

Expected<ObjectProxy> HierarchicalTreeBuilder::create(ObjectStore &CAS) {
  DirNode Root;
  for (const PendingEntry &E : Entries) {
    std::vector<std::string_view> Parts;
    std::string_view Rest = E.Path;
    // Empty parts are dropped, so "/a//b/" gives "a" and "b", the same as "a/b".
    while (!Rest.empty()) {
      size_t Slash = Rest.find('/');
      std::string_view Part = Rest.substr(0, Slash);
      if (!Part.empty())
        Parts.push_back(Part);
      Rest = Slash == std::string_view::npos ? std::string_view() : Rest.substr(Slash + 1);
    }
    if (Parts.empty())
      return pathError(E.Path, "the path names no entry");
    for (std::string_view P : Parts) {
      if (P == "." || P == "..")
        return pathError(E.Path, "component '" + std::string(P) + "' is not allowed");
      if (P.find('\0') != std::string_view::npos)
        return pathError(E.Path, "a component holds a NUL byte");
    }
    DirNode *Dir = &Root;
    // Walks all parts but the last, making directories as needed: "a/b/c" passes through "a" and
    // "b". If "a" was pushed as an entry, it fails here.
    for (size_t I = 0; I + 1 < Parts.size(); ++I) {
      auto [It, New] = Dir->Children.try_emplace(std::string(Parts[I]));
      if (New)
        It->second.Dir = std::make_unique<DirNode>();
      else if (!It->second.Dir)
        return pathError(E.Path, std::string(1, '\'').append(Parts[I]).append(
                                     "' is already an entry, not a directory to fill"));
      Dir = It->second.Dir.get();
    }
    // Also refuses "a" after "a/b", where "a" is already an implied directory, and a path pushed
    // twice, even with the same ref.
    auto [It, New] = Dir->Children.try_emplace(std::string(Parts.back()));
    if (!New)
      return pathError(E.Path, "there is already an entry at this path");
    It->second.Ref = E.Ref;
    It->second.Kind = E.Kind;
  }
  TreeSchema Schema(CAS);
  Expected<ObjectRef> Ref = build(Schema, Root);
  if (!Ref)
    return Ref.takeError();
  return CAS.getProxy(*Ref);
}

} // namespace vorn::cas
