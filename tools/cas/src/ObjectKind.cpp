/*
 * Classifies a stored object by asking the tree schema first, then the object-file schema, and
 * falling back to "node". kindOf gives the bare kind and describe builds on it, adding the target
 * triple or a prefix for display. Parse failures are swallowed, so both methods always answer with
 * a string.
 */
#include "ObjectKind.h"

#include "vorn/mccas/MCObjectProxy.h"

namespace vorn::cas::tool {

using namespace mccasformats::v1;

std::string ObjectKinds::kindOf(const ObjectProxy &Object) const {
  if (Trees.isNode(Object))
    return "tree";
  // Asked before the general block test, so that a root is named as a graph and not by its block
  // kind string.
  if (ObjectFiles.isRootNode(Object))
    return "object-file graph";
  if (ObjectFiles.isNode(Object)) {
    Expected<MCObjectProxy> Block = MCObjectProxy::get(ObjectFiles, Object);
    if (Block)
      return std::string(Block->getKindString());
    consumeError(Block.takeError());
  }
  return "node";
}

std::string ObjectKinds::describe(const ObjectProxy &Object) const {
  std::string Kind = kindOf(Object);
  if (Kind == "object-file graph") {
    Expected<MCObjectProxy> Root = MCObjectProxy::get(ObjectFiles, Object);
    // Moving Root's error into Target lets the single consumeError below cover both a failed parse
    // and an unreadable triple.
    Expected<std::string_view> Target =
        Root ? rootTriple(*Root) : Expected<std::string_view>(Root.takeError());
    if (Target)
      return Kind + " (" + std::string(*Target) + ")";
    consumeError(Target.takeError());
    return Kind;
  }
  if (Kind.starts_with("mc:"))
    return "object-file block " + Kind;
  return Kind;
}

std::string_view ObjectKinds::entryKindName(TreeEntryKind Kind) {
  switch (Kind) {
  case TreeEntryKind::Regular: return "file";
  case TreeEntryKind::Executable: return "exec";
  case TreeEntryKind::Symlink: return "link";
  case TreeEntryKind::Tree: return "tree";
  }
  return "unknown";
}

} // namespace vorn::cas::tool
