// Builds nested trees from slash-separated paths.
#pragma once

#include "vorn/cas/TreeSchema.h"

#include <string>
#include <vector>

namespace vorn::cas {

class HierarchicalTreeBuilder {
public:
  /// Adds an entry at Path. Empty components are dropped; "." / ".." components
  /// and names holding NUL make create() fail, naming the path.
  void push(ObjectRef Ref, TreeEntryKind Kind, std::string_view Path);
  /// Stores every directory level and returns the root tree. Two entries at one
  /// path, or a file where a directory is needed, is an error naming the path.
  Expected<ObjectProxy> create(ObjectStore &CAS);

private:
  struct PendingEntry {
    ObjectRef Ref;
    TreeEntryKind Kind;
    std::string Path;
  };
  std::vector<PendingEntry> Entries;
};

} // namespace vorn::cas
