// Trees: objects listing named entries (regular files or sub-trees), sorted by
// name, names unique. A tree object's first reference is the schema's type
// node, so that isNode can tell trees from other objects.
#pragma once

#include "vorn/cas/ObjectStore.h"
#include "vorn/support/Error.h"
#include "vorn/support/FunctionRef.h"

#include <optional>
#include <string>
#include <string_view>

namespace vorn::cas {

enum class TreeEntryKind : uint8_t { Regular = 0, Executable = 1, Symlink = 2, Tree = 3 };

class NamedTreeEntry {
public:
  NamedTreeEntry(ObjectRef Ref, TreeEntryKind Kind, std::string_view Name)
      : Ref(Ref), Kind(Kind), Name(Name) {}
  ObjectRef getRef() const { return Ref; }
  TreeEntryKind getKind() const { return Kind; }
  std::string_view getName() const { return Name; }
  bool isTree() const { return Kind == TreeEntryKind::Tree; }

private:
  ObjectRef Ref;
  TreeEntryKind Kind;
  std::string_view Name; // points into the tree's data
};

class TreeProxy {
public:
  TreeProxy(ObjectProxy Object, size_t NumEntries) : Object(Object), NumEntries(NumEntries) {}
  const ObjectProxy &getObject() const { return Object; }
  size_t size() const { return NumEntries; }
  CASID getID() const { return Object.getID(); }
  ObjectRef getRef() const { return Object.getRef(); }

private:
  ObjectProxy Object;
  size_t NumEntries;
};

class TreeSchema {
public:
  explicit TreeSchema(ObjectStore &CAS);

  /// True when the object is a tree of this schema.
  bool isNode(const ObjectProxy &Object) const;
  /// Views an object as a tree; an error naming the object when it is not one.
  Expected<TreeProxy> load(const ObjectProxy &Object) const;
  Expected<TreeProxy> load(ObjectRef Ref) const;
  /// Stores a tree; entries need not be sorted but names must be unique.
  Expected<TreeProxy> create(std::span<const NamedTreeEntry> Entries);

  size_t getNumTreeEntries(const TreeProxy &Tree) const { return Tree.size(); }
  Expected<NamedTreeEntry> loadTreeEntry(const TreeProxy &Tree, size_t I) const;
  /// Entries in tree order (sorted by name); stops at Fn's first error.
  Error forEachTreeEntry(const TreeProxy &Tree, function_ref<Error(const NamedTreeEntry &)> Fn) const;
  /// Depth first, each entry before the entries below it; names are paths
  /// relative to Root joined with "/". Stops at the first error of Fn or of
  /// loading a sub-tree. The TreeProxy is given for tree entries.
  Error walkFileTreeRecursively(
      ObjectStore &CAS, ObjectRef Root,
      function_ref<Error(const NamedTreeEntry &, std::optional<TreeProxy>)> Fn) const;

  ObjectRef getKindRef() const { return KindRef; }

  /// Data of the schema's type node, the first reference of every tree.
  static constexpr std::string_view KindNodeData = "vorn.cas.tree.v1";

private:
  ObjectStore &CAS;
  ObjectRef KindRef;
  CASID KindID;        // digest of the type node, known without storing it
  bool HasKindRef = false;
};

} // namespace vorn::cas
