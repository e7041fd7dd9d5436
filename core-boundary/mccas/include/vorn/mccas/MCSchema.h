// The object-file schema: a Mach-O relocatable object stored as a graph of
// blocks under one "mc:assembler" root (see docs/mccas-format.md).
#pragma once

#include "vorn/cas/ObjectStore.h"
#include "vorn/support/Error.h"
#include "vorn/support/raw_ostream.h"

#include <optional>
#include <string>

namespace vorn::mccasformats::v1 {

class MCSchema {
public:
  /// Stores the root-type node in CAS (once per store; storing is idempotent).
  explicit MCSchema(cas::ObjectStore &CAS);

  /// True for an "mc:assembler" block whose first reference is the root-type node.
  bool isRootNode(const cas::ObjectProxy &Node) const;
  /// True for any block of this schema (its first byte is a known kind).
  bool isNode(const cas::ObjectProxy &Node) const;
  /// The root-type node; every root's first reference.
  cas::ObjectRef getRootNodeTypeRef() const;
  /// Nothing when storing the root-type node failed; the error otherwise.
  Error checkUsable() const;

  /// Writes the object file the graph under Root describes, byte for byte.
  Error serializeObjectFile(const cas::ObjectProxy &Root, raw_ostream &OS) const;

  cas::ObjectStore &getCAS() const { return CAS; }

private:
  cas::ObjectStore &CAS;
  std::optional<cas::ObjectRef> RootTypeRef;
  std::string InitError;
};

} // namespace vorn::mccasformats::v1
