// A stored object viewed as a block of the object-file schema.
#pragma once

#include "vorn/cas/ObjectStore.h"
#include "vorn/mccas/BlockKinds.h"
#include "vorn/support/Error.h"

#include <string>
#include <string_view>
#include <vector>

namespace vorn::mccasformats::v1 {

class MCSchema;

class MCObjectProxy {
public:
  /// Fails for a load error and for an object that is not a block.
  static Expected<MCObjectProxy> get(const MCSchema &Schema, Expected<cas::ObjectProxy> Ref);

  BlockKind getKind() const { return Kind; }
  std::string_view getKindString() const { return getKindName(Kind); }
  /// The whole data, kind byte first.
  std::string_view getData() const { return Object.getData(); }
  /// The data after the kind byte.
  std::string_view getPayload() const { return Object.getData().substr(1); }

  cas::CASID getID() const { return Object.getID(); }
  std::string getIDString() const { return Object.getID().toString(); }
  cas::ObjectRef getRef() const { return Object.getRef(); }
  const cas::ObjectProxy &getObject() const { return Object; }
  const MCSchema &getSchema() const { return *Schema; }

  size_t getNumReferences() const { return Object.getNumReferences(); }
  cas::ObjectRef getReference(size_t I) const { return Object.getReference(I); }
  Error forEachReference(function_ref<Error(cas::ObjectRef)> Fn) const {
    return Object.forEachReference(Fn);
  }
  /// Loads the I-th reference as a block; an error names this block when I is
  /// out of range or the child is not a block.
  Expected<MCObjectProxy> getChild(size_t I) const;
  /// Loads a reference as a block.
  Expected<MCObjectProxy> load(cas::ObjectRef Ref) const;

  /// An error whose message starts with this block's kind and CAS ID. A block
  /// that breaks the schema's rules is damaged stored data: kind Corrupt
  /// unless another is given.
  Error makeError(std::string_view What) const;
  Error makeError(ErrorKind Kind, std::string_view What) const;
  /// Inner as seen from this block: "<kind> block <ID>[: <what>]: <inner>".
  /// An inner error about malformed bytes (rebuilt from this block) becomes
  /// Corrupt; other kinds (a missing child, a failed read) stay.
  Error wrapError(std::string_view What, Error Inner) const;

private:
  MCObjectProxy(const MCSchema &Schema, cas::ObjectProxy Object, BlockKind Kind)
      : Schema(&Schema), Object(Object), Kind(Kind) {}

  const MCSchema *Schema;
  cas::ObjectProxy Object;
  BlockKind Kind;
};

/// The children listed in the payload of a payload-reference block, in payload
/// order (a child may appear more than once). Every index is checked.
Expected<std::vector<cas::ObjectRef>> decodeReferences(const MCObjectProxy &Block,
                                                       std::string_view Payload);

/// Decodes the payload-reference list and loads every child as a block.
Expected<std::vector<MCObjectProxy>> loadPayloadChildren(const MCObjectProxy &Block);

/// The payload of an object's root ("mc:assembler"): VBR8 length and text of
/// the target triple, VBR8 length and bytes of the data the root holds for
/// its body (a Mach-O object's load-command fields), then the body's list.
struct RootPayload {
  std::string_view Triple, Data, Body;
};
Expected<RootPayload> readRootPayload(const MCObjectProxy &Root);
/// The target triple an object's root names.
Expected<std::string_view> rootTriple(const MCObjectProxy &Root);

/// The file body of an object's root, loaded: the blocks its payload lists
/// (VBR8 indices into the references after the root type and the header;
/// none listed: each of those once, in order).
Expected<std::vector<MCObjectProxy>> loadObjectBody(const MCObjectProxy &Root);

} // namespace vorn::mccasformats::v1
