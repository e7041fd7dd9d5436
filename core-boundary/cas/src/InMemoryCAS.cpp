// Stores that live in memory only: SHA-256 objects and an action cache.
#include "CacheErrors.h"
#include "vorn/cas/ondisk/ObjectDigest.h"
#include "vorn/cas/BuiltinCAS.h"

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace vorn::cas {

namespace {

// The address of a node serves as the value of its ObjectRef and ObjectHandle. Nodes are neither
// changed nor moved once in a shard map, so Refs can hold plain pointers and the fields can be
// read without a lock.
struct MemNode {
  std::array<uint8_t, 32> Digest;
  std::vector<const MemNode *> Refs;
  std::string Data; // std::string keeps a NUL after the bytes
};

struct DigestHash {
  // Digest bytes are already well spread, so the leading sizeof(size_t) of them serve as the hash.
  // Keys must be at least that long, as the 32-byte digests here are.
  size_t operator()(std::string_view D) const {
    size_t H;
    std::memcpy(&H, D.data(), sizeof(H));
    return H;
  }
};

class InMemoryCAS final : public ObjectStore {
public:
  InMemoryCAS() : ObjectStore(HashSchema{"SHA256", 32}) {}

  std::optional<ObjectRef> getReference(const CASID &ID) const override {
    // Checked first because the key below views 32 bytes, which a shorter digest would not have.
    if (ID.size() != 32)
      return std::nullopt;
    std::string_view Key(reinterpret_cast<const char *>(ID.getHash().data()), 32);
    const Shard &S = shardOf(Key);
    std::shared_lock<std::shared_mutex> Lock(S.Mutex);
    auto It = S.Nodes.find(Key);
    if (It == S.Nodes.end())
      return std::nullopt;
    return toRef(It->second.get());
  }

  CASID getID(ObjectRef Ref) const override { return CASID::create(node(Ref)->Digest); }

  Expected<ObjectRef> store(std::span<const ObjectRef> Refs, std::string_view Data) override {
    auto N = std::make_unique<MemNode>();
    N->Refs.reserve(Refs.size());
    // The references must come from this store, since node() turns their value straight back into
    // a pointer.
    for (ObjectRef R : Refs)
      N->Refs.push_back(node(R));
    // Hashing runs before the shard lock is taken, so a large object does not hold up other
    // callers. It covers the digests of the references, not their addresses, so the result does
    // not depend on where nodes live.
    ondisk::hashObject(
        ondisk::HashKind::SHA256, Refs.size(),
        [&](size_t I) { return std::span<const uint8_t>(N->Refs[I]->Digest); },
        std::span<const char>(Data.data(), Data.size()), N->Digest.data());
    N->Data = std::string(Data);
    std::string_view Key(reinterpret_cast<const char *>(N->Digest.data()), 32);
    Shard &S = shardOf(Key);
    std::unique_lock<std::shared_mutex> Lock(S.Mutex);
    // For a new digest N moves into the map, and the heap bytes that Key views stay where they
    // are. For a known digest N is freed on return and the existing node is handed out, so equal
    // content yields equal refs. Readers cannot see the null placeholder because the lock is
    // exclusive.
    auto [It, Inserted] = S.Nodes.try_emplace(Key, nullptr);
    if (Inserted)
      It->second = std::move(N);
    return toRef(It->second.get());
  }

  // A ref is already a node address, so the handle reuses the value and no object is reported
  // missing.
  Expected<std::optional<ObjectHandle>> loadIfExists(ObjectRef Ref) override {
    return std::optional<ObjectHandle>(ObjectHandle::fromInternal(Ref.getInternalRef()));
  }

  std::string_view getData(ObjectHandle H, bool) const override { return node(H)->Data; }
  size_t getNumRefs(ObjectHandle H) const override { return node(H)->Refs.size(); }
  ObjectRef readRef(ObjectHandle H, size_t I) const override { return toRef(node(H)->Refs[I]); }
  Error forEachRef(ObjectHandle H, function_ref<Error(ObjectRef)> Fn) const override {
    for (const MemNode *R : node(H)->Refs)
      if (Error E = Fn(toRef(R)))
        return E;
    return Error::success();
  }

  Error setSizeLimit(std::optional<uint64_t>) override { return Error::success(); }
  Expected<std::optional<uint64_t>> getStorageSize() const override {
    return std::optional<uint64_t>();
  }
  Error validate(bool CheckHash) const override {
    if (!CheckHash)
      return Error::success();
    for (const Shard &S : Shards) {
      std::shared_lock<std::shared_mutex> Lock(S.Mutex);
      for (const auto &[Key, N] : S.Nodes) {
        std::array<uint8_t, 32> D;
        ondisk::hashObject(
            ondisk::HashKind::SHA256, N->Refs.size(),
            [&](size_t I) { return std::span<const uint8_t>(N->Refs[I]->Digest); },
            std::span<const char>(N->Data.data(), N->Data.size()), D.data());
        if (D != N->Digest)
          return createError(ErrorKind::Corrupt,
                             "in-memory object " + CASID::create(N->Digest).toString() +
                                 " does not match its digest");
      }
    }
    return Error::success();
  }
  // Nothing is dropped: refs, handles and MemNode::Refs are raw pointers that need their nodes to
  // live as long as the store.
  Error pruneStorageData() override { return Error::success(); }

protected:
  std::optional<ObjectRef> getRefOfHandle(ObjectHandle H) const override {
    return ObjectRef::fromInternal(H.getInternalRef());
  }

private:
  struct Shard {
    mutable std::shared_mutex Mutex;
    std::unordered_map<std::string_view, std::unique_ptr<MemNode>, DigestHash> Nodes;
  };
  static constexpr size_t NumShards = 16;

  // Picks by the low four bits of the first digest byte: 0xA7 is 167, and 167 % 16 gives shard 7.
  // Both overloads must use the same rule, or lookups would miss stored objects.
  Shard &shardOf(std::string_view Key) { return Shards[static_cast<uint8_t>(Key[0]) % NumShards]; }
  const Shard &shardOf(std::string_view Key) const {
    return Shards[static_cast<uint8_t>(Key[0]) % NumShards];
  }
  static const MemNode *node(ObjectRef R) {
    return reinterpret_cast<const MemNode *>(R.getInternalRef());
  }
  static const MemNode *node(ObjectHandle H) {
    return reinterpret_cast<const MemNode *>(H.getInternalRef());
  }
  static ObjectRef toRef(const MemNode *N) {
    return ObjectRef::fromInternal(reinterpret_cast<uint64_t>(N));
  }

  std::array<Shard, NumShards> Shards;
};

class InMemoryActionCache final : public ActionCache {
public:
  Expected<std::optional<CASID>> get(std::span<const uint8_t> Key, bool) const override {
    std::lock_guard<std::mutex> Lock(Mutex);
    auto It = Entries.find(keyString(Key));
    if (It == Entries.end())
      return std::optional<CASID>();
    return std::optional<CASID>(It->second);
  }
  // The first value recorded for a key stays. Putting A twice succeeds; putting B after A returns
  // the poisoned error and leaves A in place.
  Error put(std::span<const uint8_t> Key, const CASID &Value, bool) override {
    std::lock_guard<std::mutex> Lock(Mutex);
    auto [It, Inserted] = Entries.try_emplace(keyString(Key), Value);
    if (!Inserted && It->second != Value)
      return createCachePoisonedError(Key, It->second, Value);
    return Error::success();
  }

private:
  // Copies the key, since the map outlives the caller's span; the explicit size keeps zero bytes
  // inside it.
  static std::string keyString(std::span<const uint8_t> Key) {
    return std::string(reinterpret_cast<const char *>(Key.data()), Key.size());
  }
  mutable std::mutex Mutex;
  std::unordered_map<std::string, CASID> Entries;
};

} // namespace

std::unique_ptr<ObjectStore> createInMemoryCAS() { return std::make_unique<InMemoryCAS>(); }
std::unique_ptr<ActionCache> createInMemoryActionCache() {
  return std::make_unique<InMemoryActionCache>();
}

} // namespace vorn::cas
