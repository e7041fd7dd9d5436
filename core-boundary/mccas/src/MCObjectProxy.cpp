/*
 * Gives raw store objects the form of typed blocks and finds and loads their children. Every block
 * passes through get, which has the schema accept the object before the first data byte is taken
 * as its kind. Children are named by index lists in a payload: the loaders decode the whole list
 * first, then prefetch and load the blocks in list order. A root's payload is first split into
 * triple, data and body list. Errors carry the kind and ID of the block at fault.
 */
#include "vorn/mccas/MCObjectProxy.h"

#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/VBR8.h"

#include <cstdio>

namespace vorn::mccasformats::v1 {

// Passes on a failed load unchanged, so callers can hand over a store result without testing it
// first.
Expected<MCObjectProxy> MCObjectProxy::get(const MCSchema &Schema,
                                           Expected<cas::ObjectProxy> Ref) {
  if (!Ref)
    return Ref.takeError();
  if (!Schema.isNode(*Ref)) {
    std::string_view Data = Ref->getData();
    std::string Why = "empty data";
    if (!Data.empty()) {
      char Buf[48];
      // The cast to an unsigned byte comes first, as a plain char may be signed: 0x9c would
      // otherwise print as 0xffffff9c.
      std::snprintf(Buf, sizeof(Buf), "kind byte 0x%02x",
                    static_cast<unsigned>(static_cast<uint8_t>(Data[0])));
      Why = Buf;
    }
    return createError(ErrorKind::Corrupt, "object " + Ref->getID().toString() +
                                               " is not an MC-CAS block (" + Why + ")");
  }
  // The first byte can be read here because isNode has accepted the object.
  return MCObjectProxy(Schema, *Ref, static_cast<BlockKind>(Ref->getData()[0]));
}

// Corrupt is the default, since most complaints about a block concern its stored contents.
Error MCObjectProxy::makeError(std::string_view What) const {
  return makeError(ErrorKind::Corrupt, What);
}

Error MCObjectProxy::makeError(ErrorKind Kind, std::string_view What) const {
  return createError(Kind, std::string(getKindString()) + " block " + getIDString() + ": " +
                               std::string(What));
}

// Decoders report bad bytes as InvalidInput, but here the bytes come from the store and not from
// the caller, so that kind is turned into Corrupt. Other errors only gain the block's name as
// context.
Error MCObjectProxy::wrapError(std::string_view What, Error Inner) const {
  std::string Context = std::string(getKindString()) + " block " + getIDString();
  if (!What.empty())
    Context += ": " + std::string(What);
  if (Inner.kind() == ErrorKind::InvalidInput)
    return vorn::wrapError(ErrorKind::Corrupt, std::move(Context), std::move(Inner));
  return vorn::wrapError(std::move(Context), std::move(Inner));
}

Expected<MCObjectProxy> MCObjectProxy::load(cas::ObjectRef Ref) const {
  return get(*Schema, Object.getCAS().getProxy(Ref));
}

// Checks the index itself, and names both this block and the reference if the load fails, so an
// error deep in a graph shows its path.
Expected<MCObjectProxy> MCObjectProxy::getChild(size_t I) const {
  if (I >= getNumReferences())
    return makeError("has no reference " + std::to_string(I) + " (it has " +
                     std::to_string(getNumReferences()) + ")");
  Expected<MCObjectProxy> Child = load(getReference(I));
  if (!Child)
    return wrapError("reference " + std::to_string(I), Child.takeError());
  return Child;
}

namespace {

/// Calls Fn with each of Block's references from First on that List names
/// by their index past First (an empty List: each once, in order); stops at
/// the first bad index or at Fn's first error. Body: the list is the root's
/// body list, for the error texts.
Error forEachListedReference(const MCObjectProxy &Block, std::string_view List, size_t First,
                             bool Body, function_ref<Error(cas::ObjectRef)> Fn) {
  // First must not exceed the number of references, or this subtraction wraps; callers pass 0 or
  // check beforehand. With 5 references and First 2 there are 3 to name, and index 1 means
  // reference 3.
  size_t NumRefs = Block.getNumReferences() - First;
  if (List.empty()) {
    for (size_t I = 0; I < NumRefs; ++I)
      if (Error E = Fn(Block.getReference(First + I)))
        return E;
    return Error::success();
  }
  size_t Pos = 0;
  while (Pos < List.size()) {
    // Decoding moves Pos, so the start of the index is kept for the error texts.
    size_t Start = Pos;
    std::optional<uint32_t> Index = decodeVBR8(List, Pos);
    if (!Index)
      return Block.makeError(
          std::string("vbr8 missing bytes in the ") +
          (Body ? "body's reference index at list" : "reference index at payload") + " offset " +
          std::to_string(Start));
    if (*Index >= NumRefs)
      return Block.makeError(std::string(Body ? "body " : "") + "reference index " +
                             std::to_string(*Index) + " at " + (Body ? "list" : "payload") +
                             " offset " + std::to_string(Start) + " is out of range (" +
                             std::to_string(NumRefs) +
                             (Body ? " body references)" : " references)"));
    // An index may occur more than once, and Fn is then called again for the same reference.
    if (Error E = Fn(Block.getReference(First + *Index)))
      return E;
  }
  return Error::success();
}

/// Calls Fn with each child listed in Payload, in order; stops at the first
/// bad index or at Fn's first error.
Error forEachPayloadReference(const MCObjectProxy &Block, std::string_view Payload,
                              function_ref<Error(cas::ObjectRef)> Fn) {
  if (!isPayloadReferenceKind(Block.getKind()))
    return Block.makeError("does not list its children in its payload");
  return forEachListedReference(Block, Payload, 0, /*Body=*/false, Fn);
}

} // namespace

// Gives the references without loading them. Payload is passed separately from the block, but its
// indexes are still resolved against the block's own references.
Expected<std::vector<cas::ObjectRef>> decodeReferences(const MCObjectProxy &Block,
                                                       std::string_view Payload) {
  std::vector<cas::ObjectRef> Refs;
  if (Error E = forEachPayloadReference(Block, Payload, [&](cas::ObjectRef R) {
        Refs.push_back(R);
        return Error::success();
      }))
    return E;
  return Refs;
}

namespace {

/// Asks the store for Refs at once (their loads' memory waits overlap), then
/// loads each as a block.
Expected<std::vector<MCObjectProxy>> loadAll(const MCObjectProxy &Block,
                                             const std::vector<cas::ObjectRef> &Refs) {
  // Must come before the loop, as asking for everything at once is what lets the waits overlap.
  Block.getObject().getCAS().prefetch(Refs);
  std::vector<MCObjectProxy> Children;
  Children.reserve(Refs.size());
  for (cas::ObjectRef R : Refs) {
    Expected<MCObjectProxy> Child = Block.load(R);
    if (!Child)
      return Block.wrapError("child", Child.takeError());
    Children.push_back(*Child);
  }
  return Children;
}

} // namespace

// The payload is a length and the triple, a length and the data, and then the body list up to the
// end. The parts are views into the root's payload, not copies, and live no longer than it does.
Expected<RootPayload> readRootPayload(const MCObjectProxy &Root) {
  if (Root.getKind() != BlockKind::Assembler)
    return Root.makeError("is not the root of a stored object file");
  std::string_view Payload = Root.getPayload();
  RootPayload Out;
  size_t Pos = 0;
  // The order of this list is the stored order, as each turn reads on from where the last one
  // stopped.
  for (auto [Part, What] : {std::pair{&Out.Triple, "target triple"},
                            std::pair{&Out.Data, "root's data for the body"}}) {
    std::optional<uint32_t> Len = decodeVBR8(Payload, Pos);
    if (!Len)
      return Root.makeError(std::string("vbr8 missing bytes in the length of the ") + What);
    // Compared with what is left, so no sum can overflow: in a payload of 20 bytes with Pos at 5,
    // a length of 15 is accepted and 16 is refused.
    if (*Len > Payload.size() - Pos)
      return Root.makeError(std::string(What) + " of " + std::to_string(*Len) + " bytes, but " +
                            std::to_string(Payload.size() - Pos) + " bytes follow its length");
    *Part = Payload.substr(Pos, *Len);
    Pos += *Len;
  }
  // May be empty, which stands for all body references in their stored order.
  Out.Body = Payload.substr(Pos);
  return Out;
}

Expected<std::string_view> rootTriple(const MCObjectProxy &Root) {
  Expected<RootPayload> P = readRootPayload(Root);
  if (!P)
    return P.takeError();
  return P->Triple;
}

// Loads the body alone; the root type and the header are skipped, and indexes in the list count
// from the first reference after them.
Expected<std::vector<MCObjectProxy>> loadObjectBody(const MCObjectProxy &Root) {
  Expected<RootPayload> P = readRootPayload(Root);
  if (!P)
    return P.takeError();
  constexpr size_t Own = 2; // the root type and the header
  size_t NumRefs = Root.getNumReferences();
  // Also keeps the subtraction in forEachListedReference from wrapping.
  if (NumRefs < Own)
    return Root.makeError("has " + std::to_string(NumRefs) +
                          " references; a root has the root type, the header and the body");
  // Kept between calls to reuse its memory. It is cleared on entry and read only until loadAll
  // returns, so a caller that goes on to load the children's own children does not disturb it.
  thread_local std::vector<cas::ObjectRef> Refs;
  Refs.clear();
  if (Error E = forEachListedReference(Root, P->Body, Own, /*Body=*/true,
                                       [&](cas::ObjectRef R) -> Error {
                                         Refs.push_back(R);
                                         return Error::success();
                                       }))
    return E;
  return loadAll(Root, Refs);
}

// Fails for kinds that do not list their children in the payload; an empty payload gives all
// references in order. One bad index fails the call before any child is loaded.
Expected<std::vector<MCObjectProxy>> loadPayloadChildren(const MCObjectProxy &Block) {
  // Every whole-file rebuild comes through here. The children are listed
  // first and the store asked for them all at once, so that their loads'
  // memory waits overlap.
  std::string_view Payload = Block.getPayload();
  thread_local std::vector<cas::ObjectRef> Refs;
  Refs.clear();
  if (Error E = forEachPayloadReference(Block, Payload, [&](cas::ObjectRef R) -> Error {
        Refs.push_back(R);
        return Error::success();
      }))
    return E;
  return loadAll(Block, Refs);
}

} // namespace vorn::mccasformats::v1
