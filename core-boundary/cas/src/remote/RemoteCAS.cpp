// ObjectStore and ActionCache over a Redis store.
#include "vorn/cas/remote/RemoteCAS.h"

#include "../CacheErrors.h"
#include "vorn/cas/ondisk/ObjectDigest.h"

#include <deque>
#include <map>
#include <mutex>

namespace vorn::cas::remote {

namespace {

/// An object known by digest; its data and references once fetched.
struct RemoteNode {
  CASID ID;
  // Data and Refs are filled while this is false and left alone once it is true, so views and
  // handles given out stay good.
  bool Loaded = false;
  std::string Data;
  // These point to nodes of the same store, which may themselves not be loaded yet.
  std::vector<const RemoteNode *> Refs;
};

// A reference and a handle are both the address of a RemoteNode. A reference may name a node that
// is not loaded; a handle comes from loadIfExists, after loading, which is why the accessors read
// nodes without taking Lock.
class RemoteCAS final : public ObjectStore {
public:
  explicit RemoteCAS(std::shared_ptr<RedisStore> Remote)
      : ObjectStore(HashSchema{Remote->getHashName(), Remote->getHashSize()}),
        Remote(std::move(Remote)) {}

  std::optional<ObjectRef> getReference(const CASID &ID) const override {
    if (ID.size() != getHashSchema().DigestSize)
      return std::nullopt;
    std::lock_guard<std::mutex> Guard(Lock);
    // The node is made before the server is asked and stays if the object is absent. A later call
    // finds it again and asks anew.
    RemoteNode &N = nodeFor(ID);
    // A loaded node is answered from memory, without a round trip.
    if (!N.Loaded) {
      // Only asked for here: fetching, and checking what comes, is the
      // load's, whose errors reach the caller.
      std::span<const uint8_t> D = N.ID.getHash();
      auto There = Remote->containsObjects(std::span<const std::span<const uint8_t>>(&D, 1));
      if (!There) {
        // Answering "absent" is all this interface allows on a failure.
        consumeError(There.takeError());
        return std::nullopt;
      }
      if (!There->front())
        return std::nullopt;
    }
    return toRef(&N);
  }

  CASID getID(ObjectRef Ref) const override { return node(Ref)->ID; }

  // Computes the digest locally, writes the object to the server and then records the node, so a
  // failed write leaves no loaded node behind. The write happens outside Lock.
  Expected<ObjectRef> store(std::span<const ObjectRef> Refs, std::string_view Data) override {
    std::vector<std::span<const uint8_t>> RefDigests;
    for (ObjectRef R : Refs)
      RefDigests.push_back(node(R)->ID.getHash());
    ondisk::HashKind Kind =
        *ondisk::getHashKind(getHashSchema().Name, unsigned(getHashSchema().DigestSize));
    uint8_t Digest[MaxDigestSize];
    ondisk::hashObject(
        Kind, Refs.size(), [&](size_t I) { return RefDigests[I]; },
        std::span<const char>(Data.data(), Data.size()), Digest);
    CASID ID = CASID::create(std::span<const uint8_t>(Digest, getHashSchema().DigestSize));
    EncodedObject O{std::vector<uint8_t>(ID.getHash().begin(), ID.getHash().end()),
                    Remote->encodeObject(RefDigests, {Data.data(), Data.size()})};
    if (Error E = Remote->putObjects(std::span<const EncodedObject>(&O, 1)))
      return E;
    std::lock_guard<std::mutex> Guard(Lock);
    RemoteNode &N = nodeFor(ID);
    // A node that is already loaded keeps its contents: the same digest stands for the same
    // object, and replacing Data would break views from getData. A node known so far by digest
    // alone is filled here, which saves a later fetch.
    if (!N.Loaded) {
      N.Data = std::string(Data);
      for (ObjectRef R : Refs)
        N.Refs.push_back(node(R));
      N.Loaded = true;
    }
    return toRef(&N);
  }

  // Lock is held during the fetch, so a second thread asking for the same object waits and then
  // finds it loaded.
  Expected<std::optional<ObjectHandle>> loadIfExists(ObjectRef Ref) override {
    RemoteNode *N = const_cast<RemoteNode *>(node(Ref));
    std::lock_guard<std::mutex> Guard(Lock);
    if (!N->Loaded) {
      Expected<bool> Fetched = fetch(*N);
      if (!Fetched)
        return Fetched.takeError();
      if (!*Fetched)
        return std::nullopt;
    }
    // The handle takes over the reference's number, so getRefOfHandle can turn it back without a
    // lookup.
    return std::optional<ObjectHandle>(ObjectHandle::fromInternal(Ref.getInternalRef()));
  }

  // The view points into the node and lasts as long as this store does.
  std::string_view getData(ObjectHandle H, bool) const override { return handleNode(H)->Data; }
  size_t getNumRefs(ObjectHandle H) const override { return handleNode(H)->Refs.size(); }
  ObjectRef readRef(ObjectHandle H, size_t I) const override {
    return toRef(handleNode(H)->Refs[I]);
  }
  Error forEachRef(ObjectHandle H, function_ref<Error(ObjectRef)> Fn) const override {
    for (const RemoteNode *R : handleNode(H)->Refs)
      if (Error E = Fn(toRef(R)))
        return E;
    return Error::success();
  }

  // The server's memory policy governs its size; there are no files.
  Error setSizeLimit(std::optional<uint64_t>) override { return Error::success(); }
  Expected<std::optional<uint64_t>> getStorageSize() const override { return std::nullopt; }
  Error validate(bool) const override { return Error::success(); }
  Error pruneStorageData() override { return Error::success(); }

protected:
  std::optional<ObjectRef> getRefOfHandle(ObjectHandle H) const override {
    return ObjectRef::fromInternal(H.getInternalRef());
  }

private:
  static ObjectRef toRef(const RemoteNode *N) {
    return ObjectRef::fromInternal(reinterpret_cast<uintptr_t>(N));
  }
  static const RemoteNode *node(ObjectRef R) {
    return reinterpret_cast<const RemoteNode *>(R.getInternalRef());
  }
  static const RemoteNode *handleNode(ObjectHandle H) {
    return reinterpret_cast<const RemoteNode *>(H.getInternalRef());
  }

  /// The node of ID, made (not loaded) if new. Under Lock.
  RemoteNode &nodeFor(const CASID &ID) const {
    // The raw digest bytes are the key; they may contain zeros, so the length is passed along.
    std::string Key(reinterpret_cast<const char *>(ID.getHash().data()), ID.size());
    auto It = Index.find(Key);
    if (It != Index.end())
      return *It->second;
    // Nodes are added at the end and not erased, and a deque keeps its elements in place then, so
    // the address put into Index stays valid.
    Nodes.push_back(RemoteNode{ID, false, {}, {}});
    Index.emplace(std::move(Key), &Nodes.back());
    return Nodes.back();
  }

  /// Fetches N's object; false when the server lacks it. Under Lock.
  Expected<bool> fetch(RemoteNode &N) const {
    std::span<const uint8_t> D = N.ID.getHash();
    auto Got = Remote->getObjects(std::span<const std::span<const uint8_t>>(&D, 1));
    if (!Got)
      return Got.takeError();
    if (!Got->front())
      return false;
    const RemoteObject &O = *Got->front();
    size_t Size = getHashSchema().DigestSize;
    // Copied, since O.Data points into a reply that is freed when Got goes away.
    N.Data = O.Data;
    // References become nodes that are not loaded, so a graph is fetched one object at a time as
    // it is walked. nodeFor may add to Nodes here without moving N.
    for (size_t I = 0; I != O.NumRefs; ++I)
      N.Refs.push_back(
          &nodeFor(CASID::create(std::span<const uint8_t>(O.RefDigests.data() + I * Size, Size))));
    // Set last, so a node whose fetch failed or found nothing stays unloaded and can be tried
    // again.
    N.Loaded = true;
    return true;
  }

  std::shared_ptr<RedisStore> Remote;
  mutable std::mutex Lock;
  /// Nodes never move, so references and handles are their addresses.
  mutable std::deque<RemoteNode> Nodes;
  mutable std::map<std::string, RemoteNode *, std::less<>> Index;
};

class RemoteActionCache final : public ActionCache {
public:
  explicit RemoteActionCache(std::shared_ptr<RedisStore> Remote) : Remote(std::move(Remote)) {}

  // Answers the recorded digest without asking whether its object is on the server.
  Expected<std::optional<CASID>> get(std::span<const uint8_t> Key, bool) const override {
    auto Entry = Remote->getEntry(Key);
    if (!Entry)
      return Entry.takeError();
    if (!*Entry)
      return std::optional<CASID>();
    return std::optional<CASID>(CASID::create(**Entry));
  }

  // putEntry answers the value that stands. Putting the same value again succeeds; a different one
  // already recorded gives the poisoned-cache error and is left in place.
  Error put(std::span<const uint8_t> Key, const CASID &Value, bool) override {
    auto Recorded = Remote->putEntry(Key, Value.getHash());
    if (!Recorded)
      return Recorded.takeError();
    CASID Existing = CASID::create(*Recorded);
    if (Existing != Value)
      return createCachePoisonedError(Key, Existing, Value);
    return Error::success();
  }

private:
  std::shared_ptr<RedisStore> Remote;
};

} // namespace

// The identifier is parsed here for its hash name and size, which open then takes as the hash to
// use.
Expected<RemoteDatabases> openRemoteDatabases(std::string_view Identifier) {
  auto Id = parseRedisIdentifier(Identifier);
  if (!Id)
    return Id.takeError();
  auto Store = RedisStore::open(Identifier, Id->HashName, Id->HashSize);
  if (!Store)
    return Store.takeError();
  RemoteDatabases D;
  // The object store and the action cache share this one RedisStore, and with it the router and
  // its lock, so their commands take turns.
  D.Remote = std::shared_ptr<RedisStore>(std::move(*Store));
  D.CAS = std::make_shared<RemoteCAS>(D.Remote);
  D.AC = std::make_shared<RemoteActionCache>(D.Remote);
  return D;
}

} // namespace vorn::cas::remote
