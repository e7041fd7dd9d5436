// What a stored object is, as `type` and `stats --kinds` name it.
#pragma once

#include "vorn/cas/ObjectStore.h"
#include "vorn/cas/TreeSchema.h"
#include "vorn/mccas/MCSchema.h"

#include <string>

namespace vorn::cas::tool {

/// Recognises trees and object-file graphs in one store.
class ObjectKinds {
public:
  explicit ObjectKinds(ObjectStore &CAS) : Trees(CAS), ObjectFiles(CAS) {}
  /// "tree", "object-file graph (<target triple>)" for the root of a stored
  /// object file, "object-file block <kind>" for a block below one, or "node".
  std::string describe(const ObjectProxy &Object) const;
  /// The kind alone, for counting: "tree", "object-file graph", the block's
  /// kind string ("mc:section", ...), or "node".
  std::string kindOf(const ObjectProxy &Object) const;

  /// The word for a tree entry's kind: "file", "exec", "link" or "tree".
  static std::string_view entryKindName(TreeEntryKind Kind);

private:
  TreeSchema Trees;
  mccasformats::v1::MCSchema ObjectFiles;
};

} // namespace vorn::cas::tool
