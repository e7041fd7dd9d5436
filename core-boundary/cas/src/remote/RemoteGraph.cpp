// Graph push and fetch between a graph database and a Redis store.
#include "vorn/cas/remote/RemoteGraph.h"

#include "vorn/cas/ondisk/GraphWalk.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vorn::cas::remote {

using ondisk::InternalRefArray;
using ondisk::ObjectHandle;
using ondisk::ObjectID;
using ondisk::ObjectPresence;
using ondisk::OnDiskGraphDB;

namespace {

/// Stores a checked remote object under ID, its references translated by
/// digest into DB's identifiers.
Error storeFetched(OnDiskGraphDB &DB, ObjectID ID, const RemoteObject &O, unsigned HashSize,
                   std::vector<ObjectID> &Refs) {
  Refs.clear();
  for (size_t I = 0; I != O.NumRefs; ++I) {
    auto Ref = DB.getReference(std::span<const uint8_t>(O.RefDigests.data() + I * HashSize, HashSize));
    if (!Ref)
      return Ref.takeError();
    Refs.push_back(*Ref);
  }
  return DB.store(ID, Refs, std::span<const char>(O.Data.data(), O.Data.size()));
}

bool isPresent(const OnDiskGraphDB &DB, ObjectID ID) {
  return DB.getObjectPresence(ID, true) != ObjectPresence::Missing;
}

} // namespace

Error pushGraph(RedisStore &Remote, OnDiskGraphDB &DB, ObjectID Root) {
  struct Node {
    ObjectID ID;
    ObjectHandle Handle;
    unsigned Height; // 0 for a leaf, else one more than its highest child
  };
  std::vector<Node> Nodes;
  std::unordered_map<uint64_t, unsigned> HeightOf;
  Error Walked = ondisk::walkGraphPostOrder(DB, Root, [&](ObjectID ID, ObjectHandle H) -> Error {
    InternalRefArray Refs = DB.getInternalRefs(H);
    unsigned Height = 0;
    for (size_t I = 0; I != Refs.size(); ++I)
      Height = std::max(Height, HeightOf[Refs[I].getOpaqueData()] + 1);
    HeightOf[ID.getOpaqueData()] = Height;
    Nodes.push_back(Node{ID, H, Height});
    return Error::success();
  });
  if (Walked)
    return Walked;

  std::vector<std::span<const uint8_t>> Digests;
  Digests.reserve(Nodes.size());
  for (const Node &N : Nodes)
    Digests.push_back(DB.getDigest(N.ID));
  auto Present = Remote.containsObjects(Digests);
  if (!Present)
    return Present.takeError();

  std::vector<const Node *> Missing;
  for (size_t I = 0; I != Nodes.size(); ++I)
    if (!(*Present)[I])
      Missing.push_back(&Nodes[I]);
  // One server runs a pipeline in order, and the walk put children first.
  // Across the nodes of a cluster there is no order, so each height goes out
  // only once the one below is written.
  if (!Remote.keepsOrder())
    std::stable_sort(Missing.begin(), Missing.end(),
                     [](const Node *A, const Node *B) { return A->Height < B->Height; });

  std::vector<EncodedObject> Batch;
  std::vector<std::span<const uint8_t>> RefDigests;
  for (size_t I = 0; I != Missing.size(); ++I) {
    const Node &N = *Missing[I];
    InternalRefArray Refs = DB.getInternalRefs(N.Handle);
    RefDigests.clear();
    for (size_t K = 0; K != Refs.size(); ++K)
      RefDigests.push_back(DB.getDigest(Refs[K]));
    std::span<const uint8_t> D = DB.getDigest(N.ID);
    Batch.push_back(EncodedObject{std::vector<uint8_t>(D.begin(), D.end()),
                                  Remote.encodeObject(RefDigests, DB.getObjectData(N.Handle))});
    bool LevelEnds = I + 1 == Missing.size() ||
                     (!Remote.keepsOrder() && Missing[I + 1]->Height != N.Height);
    if (LevelEnds) {
      if (Error E = Remote.putObjects(Batch))
        return E;
      Batch.clear();
    }
  }
  return Error::success();
}

Expected<bool> fetchNode(RedisStore &Remote, OnDiskGraphDB &DB, ObjectID ID) {
  if (isPresent(DB, ID))
    return true;
  std::span<const uint8_t> D = DB.getDigest(ID);
  auto Got = Remote.getObjects(std::span<const std::span<const uint8_t>>(&D, 1));
  if (!Got)
    return Got.takeError();
  if (!Got->front())
    return false;
  std::vector<ObjectID> Refs;
  if (Error E = storeFetched(DB, ID, *Got->front(), Remote.getHashSize(), Refs))
    return E;
  return true;
}

Expected<bool> fetchGraph(RedisStore &Remote, OnDiskGraphDB &DB, ObjectID Root) {
  // Breadth first: each level of the graph is one pipelined round.
  std::vector<ObjectID> Level{Root}, Next, ToFetch, Refs;
  std::unordered_set<uint64_t> Seen;
  std::vector<std::span<const uint8_t>> Digests;
  while (!Level.empty()) {
    Next.clear();
    ToFetch.clear();
    for (ObjectID ID : Level) {
      if (!Seen.insert(ID.getOpaqueData()).second)
        continue;
      if (!isPresent(DB, ID)) {
        ToFetch.push_back(ID);
        continue;
      }
      // Here already; a node faulted in alone may still lack its children.
      auto Loaded = DB.load(ID);
      if (!Loaded)
        return Loaded.takeError();
      if (!*Loaded) {
        ToFetch.push_back(ID);
        continue;
      }
      InternalRefArray R = DB.getInternalRefs(**Loaded);
      for (size_t I = 0; I != R.size(); ++I)
        Next.push_back(R[I]);
    }
    if (!ToFetch.empty()) {
      Digests.clear();
      for (ObjectID ID : ToFetch)
        Digests.push_back(DB.getDigest(ID));
      auto Got = Remote.getObjects(Digests);
      if (!Got)
        return Got.takeError();
      for (size_t I = 0; I != ToFetch.size(); ++I) {
        if (!(*Got)[I])
          return false;
        if (Error E = storeFetched(DB, ToFetch[I], *(*Got)[I], Remote.getHashSize(), Refs))
          return E;
        Next.insert(Next.end(), Refs.begin(), Refs.end());
      }
    }
    std::swap(Level, Next);
  }
  return true;
}

} // namespace vorn::cas::remote
