/*
 * Stores blocks in the CAS through a cache split into shards, and turns a stored root node back
 * into the bytes of its object file. A block's key picks the shard, a hit there returns the known
 * reference, and a miss stores the block and then records it. The shard lock is taken here after
 * the store, so two threads can miss on one key and both store the block. The constructor cannot
 * return an error, so it keeps the text of a failed root-type store for checkUsable to report.
 */
#include "vorn/mccas/MCSchema.h"

#include "SchemaCaches.h"
#include "vorn/mccas/BlockKinds.h"
#include "vorn/mccas/MCCASReader.h"
#include "vorn/mccas/MCObjectProxy.h"
#include "vorn/mccas/VBR8.h"


namespace vorn::mccasformats::v1 {

namespace {

/// The data Kind followed by Payload, in one buffer per thread: most blocks
/// are answered by the cache and never joined.
std::string_view joined(uint8_t Kind, std::string_view Payload) {
  // The returned view points into this buffer, so it holds until the same thread calls joined
  // again. Payload must not itself be such a view, because assign overwrites the buffer before
  // Payload is read.
  thread_local std::string Joined;
  Joined.assign(1, static_cast<char>(Kind));
  Joined.append(Payload);
  return Joined;
}

} // namespace

Expected<cas::ObjectRef> MCSchema::storeBlock(std::span<const cas::ObjectRef> Refs,
                                              std::string_view Data) {
  return storeKeyed(Refs, Data, Caches::blockKey(Refs, Data));
}

MCSchema::BlockKey MCSchema::blockKey(std::span<const cas::ObjectRef> Refs, uint8_t Kind,
                                      std::string_view Payload) const {
  return Caches::blockKey(Refs, Kind, Payload);
}

void MCSchema::prefetchBlock(const BlockKey &K) const {
  Cache->Shards[K.A % Caches::NumShards].prefetch(K);
}

Expected<cas::ObjectRef> MCSchema::storeBlock(std::span<const cas::ObjectRef> Refs, uint8_t Kind,
                                              std::string_view Payload, const BlockKey &K) {
  // K must be the key of exactly these Refs, Kind and Payload: a hit returns without looking at
  // them. After a miss storeKeyed searches once more, which finds a block another thread has added
  // meanwhile.
  Caches::Shard &S = Cache->Shards[K.A % Caches::NumShards];
  if (std::optional<cas::ObjectRef> R = S.find(K))
    return *R;
  return storeKeyed(Refs, joined(Kind, Payload), K);
}

Expected<MCSchema::NamedBlock> MCSchema::storeNamedBlock(std::span<const cas::ObjectRef> Refs,
                                                         uint8_t Kind, std::string_view Payload,
                                                         const BlockKey &K) {
  Caches::Shard &S = Cache->Shards[K.A % Caches::NumShards];
  std::optional<Caches::Shard::Found> F = S.findNamed(K);
  // An entry made by storeKeyed has no name. It then supplies the reference, and just the name is
  // worked out and added below.
  if (F && F->Name)
    return NamedBlock{F->Ref, *F->Name};
  cas::ObjectRef Ref = F ? F->Ref : cas::ObjectRef::fromInternal(0);
  if (!F) {
    Expected<cas::ObjectRef> Stored = CAS.store(Refs, joined(Kind, Payload));
    if (!Stored)
      return Stored.takeError();
    Ref = *Stored;
  }
  // The name depends on the object's ID alone, so threads that get here together for one block
  // compute the same name. Hashing stays outside the lock.
  uint32_t Name = digestStringName(CAS.getID(Ref).getHash());
  std::lock_guard<std::mutex> L(S.Lock);
  S.insert(K, Ref, Name);
  return NamedBlock{Ref, Name};
}

Expected<cas::ObjectRef> MCSchema::storeKeyed(std::span<const cas::ObjectRef> Refs,
                                              std::string_view Data, const BlockKey &K) {
  Caches::Shard &S = Cache->Shards[K.A % Caches::NumShards];
  if (std::optional<cas::ObjectRef> R = S.find(K))
    return *R;
  // A failed store leaves no cache entry, so the next call with this key tries again.
  Expected<cas::ObjectRef> Ref = CAS.store(Refs, Data);
  if (!Ref)
    return Ref;
  std::lock_guard<std::mutex> L(S.Lock);
  S.insert(K, *Ref);
  return Ref;
}

MCSchema::MCSchema(cas::ObjectStore &CAS) : CAS(CAS), Cache(std::make_shared<Caches>()) {
  Expected<cas::ObjectRef> Ref = CAS.store({}, RootTypeNodeData);
  if (Ref)
    RootTypeRef = *Ref;
  else
    InitError = "cannot store the object-file schema's root-type node: " +
                toString(Ref.takeError());
}

Error MCSchema::checkUsable() const {
  if (RootTypeRef)
    return Error::success();
  return createStringError(InitError);
}

cas::ObjectRef MCSchema::getRootNodeTypeRef() const {
  // Without a stored root-type node no object can be a root; a reference no
  // store hands out keeps every comparison false.
  return RootTypeRef ? *RootTypeRef : cas::ObjectRef::fromInternal(~uint64_t(0));
}

bool MCSchema::isNode(const cas::ObjectProxy &Node) const {
  // The first data byte is the kind. Empty data has none and must be ruled out before the index.
  std::string_view Data = Node.getData();
  return !Data.empty() && isValidKindByte(static_cast<uint8_t>(Data[0]));
}

bool MCSchema::isRootNode(const cas::ObjectProxy &Node) const {
  std::string_view Data = Node.getData();
  // The order matters: Data[0] needs non-empty data and getReference(0) needs at least one
  // reference.
  return RootTypeRef && !Data.empty() &&
         static_cast<uint8_t>(Data[0]) == static_cast<uint8_t>(BlockKind::Assembler) &&
         Node.getNumReferences() > 0 && Node.getReference(0) == *RootTypeRef;
}

Error MCSchema::serializeObjectFile(const cas::ObjectProxy &Root, raw_ostream &OS) const {
  // The whole file is built in memory first, so OS receives nothing when materializing fails.
  std::string Out;
  if (Error E = serializeObjectFile(Root, Out))
    return E;
  OS << Out;
  return Error::success();
}

Error MCSchema::serializeObjectFile(const cas::ObjectProxy &Root, std::string &Out) const {
  // The proxy comes first because the root check below reports its error through it.
  Expected<MCObjectProxy> Block = MCObjectProxy::get(*this, Root);
  if (!Block)
    return Block.takeError();
  if (!isRootNode(Root))
    return Block->makeError(ErrorKind::InvalidInput, "is not the root of a stored object file");
  Expected<std::string_view> TripleText = rootTriple(*Block);
  if (!TripleText)
    return TripleText.takeError();
  Triple Target(*TripleText);
  MCCASReader Reader(nulls(), Target, *this);
  return Reader.materializeObjectFile(*Block, Out);
}

} // namespace vorn::mccasformats::v1
