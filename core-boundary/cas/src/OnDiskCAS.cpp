// ObjectStore and ActionCache over a UnifiedOnDiskCache, and opening stores
// by identifier.
#include "CacheErrors.h"
#include "vorn/cas/ondisk/ObjectDigest.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/remote/RemoteCAS.h"
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"

#include <mutex>
#include <new>
#include <set>
#include <vector>

namespace vorn::cas {

using ondisk::OnDiskGraphDB;
using ondisk::UnifiedOnDiskCache;

namespace {

// The opaque number passes through unchanged, so no lookup table is needed, but a ref has meaning
// only for the database that issued it.
ondisk::ObjectID toID(ObjectRef R) { return ondisk::ObjectID::fromOpaqueData(R.getInternalRef()); }
ObjectRef toRef(ondisk::ObjectID ID) { return ObjectRef::fromInternal(ID.getOpaqueData()); }
ondisk::ObjectHandle toDiskHandle(ObjectHandle H) {
  return ondisk::ObjectHandle::fromOpaqueData(H.getInternalRef());
}

class OnDiskCAS final : public ObjectStore {
public:
  // The base class reads the parameter before it is moved from. After that the member must be
  // used, hence this->Cache; it is declared ahead of DB and Kind, so it is set when they are
  // initialised.
  explicit OnDiskCAS(std::shared_ptr<UnifiedOnDiskCache> Cache)
      : ObjectStore(HashSchema{Cache->getGraphDB().getHashName(),
                               Cache->getGraphDB().getHashSize()}),
        Cache(std::move(Cache)), DB(this->Cache->getGraphDB()),
        Kind(*ondisk::getHashKind(DB.getHashName(), DB.getHashSize())) {}

  std::optional<ObjectRef> getReference(const CASID &ID) const override {
    if (ID.size() != DB.getHashSize())
      return std::nullopt;
    if (std::optional<ondisk::ObjectID> R = DB.getExistingReference(ID.getHash())) {
      // A digest can have an ID here while its object is absent, so finding the ID is not enough.
      if (DB.getObjectPresence(*R, true) == ondisk::ObjectPresence::Missing)
        return std::nullopt;
      return toRef(*R);
    }
    // Not indexed here; the previous generation may still hold it.
    OnDiskGraphDB *Up = DB.getUpstream();
    if (!Up)
      return std::nullopt;
    std::optional<ondisk::ObjectID> U = Up->getExistingReference(ID.getHash());
    if (!U || Up->getObjectPresence(*U, false) == ondisk::ObjectPresence::Missing)
      return std::nullopt;
    // IDs belong to one database, so the upstream's U cannot be returned. The digest gets an ID in
    // DB instead. A failure there reads as "not found", since this method has no way to return an
    // error.
    Expected<ondisk::ObjectID> R = DB.getReference(ID.getHash());
    if (!R) {
      consumeError(R.takeError());
      return std::nullopt;
    }
    return toRef(*R);
  }

  CASID getID(ObjectRef Ref) const override { return CASID::create(DB.getDigest(toID(Ref))); }

  Expected<ObjectRef> store(std::span<const ObjectRef> Refs, std::string_view Data) override {
    // An empty digest marks a ref that this database does not know. Rejecting it before hashing
    // keeps a bad reference out of both the digest and the stored record.
    for (size_t I = 0; I < Refs.size(); ++I)
      if (DB.getDigest(toID(Refs[I])).empty())
        return createStringError(std::errc::invalid_argument,
                                 "reference " + std::to_string(I) +
                                     " is not an object of store '" + Cache->getPath() + "'");
    // Sized for the largest digest; only the first getHashSize() bytes are handed to the database
    // below.
    std::array<uint8_t, MaxDigestSize> Digest;
    // The references enter the hash as digests rather than local IDs, so the same content gets the
    // same digest in another store with the same hash.
    ondisk::hashObject(
        Kind, Refs.size(), [&](size_t I) { return DB.getDigest(toID(Refs[I])); },
        std::span<const char>(Data.data(), Data.size()), Digest.data());
    // Small reference lists are translated on the stack.
    constexpr size_t Inline = 32;
    // Raw aligned bytes, in which placement new builds just the elements in use. 32 references
    // still fit here; with 33 the vector takes over and IDs points into it, so Heap must stay
    // alive until storeObject() returns.
    alignas(ondisk::ObjectID) unsigned char Storage[Inline * sizeof(ondisk::ObjectID)];
    std::vector<ondisk::ObjectID> Heap;
    ondisk::ObjectID *IDs = reinterpret_cast<ondisk::ObjectID *>(Storage);
    if (Refs.size() > Inline) {
      Heap.reserve(Refs.size());
      for (ObjectRef R : Refs)
        Heap.push_back(toID(R));
      IDs = Heap.data();
    } else {
      for (size_t I = 0; I < Refs.size(); ++I)
        new (&IDs[I]) ondisk::ObjectID(toID(Refs[I]));
    }
    Expected<ondisk::ObjectID> ID =
        DB.storeObject(std::span<const uint8_t>(Digest.data(), DB.getHashSize()),
                       std::span<const ondisk::ObjectID>(IDs, Refs.size()),
                       std::span<const char>(Data.data(), Data.size()));
    if (!ID)
      return ID.takeError();
    return toRef(*ID);
  }

  // Splits the list into groups of at most 32 so that it needs no heap memory, whatever its
  // length: 70 references go out as 32, 32 and 6.
  void prefetch(std::span<const ObjectRef> Refs) const override {
    constexpr size_t Batch = 32;
    for (size_t Start = 0; Start < Refs.size(); Start += Batch) {
      alignas(ondisk::ObjectID) unsigned char Storage[Batch * sizeof(ondisk::ObjectID)];
      ondisk::ObjectID *IDs = reinterpret_cast<ondisk::ObjectID *>(Storage);
      size_t N = std::min(Batch, Refs.size() - Start);
      for (size_t I = 0; I < N; ++I)
        new (&IDs[I]) ondisk::ObjectID(toID(Refs[Start + I]));
      DB.prefetch(std::span<const ondisk::ObjectID>(IDs, N));
    }
  }

  // Keeps three outcomes apart: an error from the database, an empty optional for an absent
  // object, and a handle. ObjectStore::load() relies on the empty case for its own message.
  Expected<std::optional<ObjectHandle>> loadIfExists(ObjectRef Ref) override {
    Expected<std::optional<ondisk::ObjectHandle>> H = DB.load(toID(Ref));
    if (!H)
      return H.takeError();
    if (!*H)
      return std::nullopt;
    return std::optional<ObjectHandle>(ObjectHandle::fromInternal((*H)->getOpaqueData()));
  }

  // Returns a view of the database's bytes without copying them.
  std::string_view getData(ObjectHandle H, bool) const override {
    std::span<const char> D = DB.getObjectData(toDiskHandle(H));
    return {D.data(), D.size()};
  }
  size_t getNumRefs(ObjectHandle H) const override {
    return DB.getInternalRefs(toDiskHandle(H)).size();
  }
  ObjectRef readRef(ObjectHandle H, size_t I) const override {
    return toRef(DB.getInternalRefs(toDiskHandle(H))[I]);
  }
  Error forEachRef(ObjectHandle H, function_ref<Error(ObjectRef)> Fn) const override {
    ondisk::InternalRefArray Refs = DB.getInternalRefs(toDiskHandle(H));
    for (size_t I = 0; I < Refs.size(); ++I)
      if (Error E = Fn(toRef(Refs[I])))
        return E;
    return Error::success();
  }

  // The limit is only handed to the cache here; pruneStorageData() is the call that asks it to
  // collect.
  Error setSizeLimit(std::optional<uint64_t> Limit) override {
    Cache->setSizeLimit(Limit);
    return Error::success();
  }
  Expected<std::optional<uint64_t>> getRecordBytes() const override {
    Expected<uint64_t> Bytes = Cache->getGraphDB().getRecordBytes();
    if (!Bytes)
      return Bytes.takeError();
    return std::optional<uint64_t>(*Bytes);
  }
  Expected<std::optional<uint64_t>> getStorageSize() const override {
    return std::optional<uint64_t>(Cache->getStorageSize());
  }
  Error validate(bool CheckHash) const override { return Cache->validate(CheckHash); }
  Error pruneStorageData() override { return Cache->collectGarbage(); }

protected:
  std::optional<ObjectRef> getRefOfHandle(ObjectHandle H) const override {
    return toRef(DB.getObjectID(toDiskHandle(H)));
  }

private:
  // Shared with the action cache opened alongside, so either may be destroyed first. DB refers
  // into this object and is valid only while it is held.
  std::shared_ptr<UnifiedOnDiskCache> Cache;
  OnDiskGraphDB &DB;
  ondisk::HashKind Kind;
};

class OnDiskActionCache final : public ActionCache {
public:
  explicit OnDiskActionCache(std::shared_ptr<UnifiedOnDiskCache> Cache)
      : Cache(std::move(Cache)), DB(this->Cache->getGraphDB()) {}

  // The cache records a local ID, which is translated back to a digest for the caller. An unknown
  // key is an empty optional, not an error.
  Expected<std::optional<CASID>> get(std::span<const uint8_t> Key, bool) const override {
    Expected<std::optional<ondisk::ObjectID>> ID = Cache->KVGet(Key);
    if (!ID)
      return ID.takeError();
    if (!*ID)
      return std::optional<CASID>();
    return std::optional<CASID>(CASID::create(DB.getDigest(**ID)));
  }

  Error put(std::span<const uint8_t> Key, const CASID &Value, bool) override {
    // A digest of another length cannot be turned into an ID of this database, so it is refused
    // before getReference().
    if (Value.size() != DB.getHashSize())
      return createStringError(std::errc::invalid_argument,
                               "CAS ID " + Value.toString() + " does not fit store '" +
                                   Cache->getPath() + "' (" + DB.getHashName() + ")");
    // Needs only the digest: whether the object itself is present is not checked here.
    Expected<ondisk::ObjectID> ID = DB.getReference(Value.getHash());
    if (!ID)
      return ID.takeError();
    // KVPut() returns the value the key holds afterwards. If the key already maps to A, putting A
    // again returns A and succeeds, while putting B returns A, which differs from *ID and becomes
    // the poisoned error.
    Expected<ondisk::ObjectID> Recorded = Cache->KVPut(Key, *ID);
    if (!Recorded)
      return Recorded.takeError();
    if (*Recorded != *ID)
      return createCachePoisonedError(Key, CASID::create(DB.getDigest(*Recorded)), Value);
    return Error::success();
  }

private:
  std::shared_ptr<UnifiedOnDiskCache> Cache;
  OnDiskGraphDB &DB;
};

// Guards the set returned by remoteSchemes(); hold it for reads as well as inserts.
std::mutex RegistryMutex;
std::set<std::string, std::less<>> &remoteSchemes() {
  // Created on first use, so a RegisterGRPCCAS object built during static initialisation of
  // another source file finds it ready. std::less<> lets count() take a string_view without
  // building a string.
  static std::set<std::string, std::less<>> Schemes;
  return Schemes;
}

// Reads the recorded hash before opening, so an existing store is opened with its own hash and
// only a new one gets SHA256 with 32 bytes. The ExistingOnly check has to come before open(),
// which is also the path for stores that do not exist yet.
Expected<std::shared_ptr<UnifiedOnDiskCache>> openUnified(std::string_view Path, OpenMode Mode) {
  Expected<std::optional<std::pair<std::string, unsigned>>> Recorded =
      UnifiedOnDiskCache::readHashSchema(Path);
  if (!Recorded)
    return Recorded.takeError();
  if (!*Recorded && Mode == OpenMode::ExistingOnly)
    return createNoStoreError(Path);
  std::string Name = *Recorded ? (*Recorded)->first : "SHA256";
  unsigned Size = *Recorded ? (*Recorded)->second : 32;
  Expected<std::unique_ptr<UnifiedOnDiskCache>> C =
      UnifiedOnDiskCache::open(Path, std::nullopt, Name, Size, ondisk::FaultInPolicy::FullTree,
                               ondisk::AccessMode::ReadOnlyIfNotWritable);
  if (!C)
    return C.takeError();
  return std::shared_ptr<UnifiedOnDiskCache>(std::move(*C));
}

} // namespace

Error createNoStoreError(std::string_view Path) {
  return createStringError(std::errc::no_such_file_or_directory,
                           "no store at '" + std::string(Path) + "'");
}

Expected<OnDiskDatabases> openOnDiskDatabases(std::string_view Path, OpenMode Mode) {
  Expected<std::shared_ptr<UnifiedOnDiskCache>> C = openUnified(Path, Mode);
  if (!C)
    return C.takeError();
  OnDiskDatabases D;
  // All three members share one cache, so the object store and the action cache work on the same
  // database and their IDs agree.
  D.Cache = *C;
  D.CAS = std::make_unique<OnDiskCAS>(*C);
  D.AC = std::make_unique<OnDiskActionCache>(*C);
  return D;
}

Expected<std::pair<std::unique_ptr<ObjectStore>, std::unique_ptr<ActionCache>>>
createOnDiskUnifiedCASDatabases(std::string_view Path, OpenMode Mode) {
  Expected<OnDiskDatabases> D = openOnDiskDatabases(Path, Mode);
  if (!D)
    return D.takeError();
  // D->Cache is let go here; the two returned objects hold shares of their own.
  return std::make_pair(std::move(D->CAS), std::move(D->AC));
}

// Tries the forms in order: empty, Redis, any other text with "://", then a path. A path that
// contains "://" is therefore never opened as a directory. Mode matters only for the on-disk case.
Expected<std::shared_ptr<ObjectStore>> createCASFromIdentifier(std::string_view Identifier,
                                                               OpenMode Mode) {
  if (Identifier.empty())
    return std::shared_ptr<ObjectStore>(createInMemoryCAS());
  if (remote::isRedisIdentifier(Identifier)) {
    Expected<remote::RemoteDatabases> D = remote::openRemoteDatabases(Identifier);
    if (!D)
      return D.takeError();
    return std::move(D->CAS);
  }
  size_t Sep = Identifier.find("://");
  if (Sep != std::string_view::npos) {
    std::string_view Scheme = Identifier.substr(0, Sep + 3);
    std::lock_guard<std::mutex> Lock(RegistryMutex);
    // Registration only selects the error: a known scheme is "not available in this build",
    // another one is an unknown kind. Neither is opened.
    if (remoteSchemes().count(Scheme))
      return createStringError(std::errc::not_supported,
                               "remote CAS '" + std::string(Identifier) +
                                   "' is not available in this build");
    return createStringError(std::errc::invalid_argument,
                             "unknown CAS kind '" + std::string(Scheme) + "' in '" +
                                 std::string(Identifier) + "'");
  }
  Expected<std::shared_ptr<UnifiedOnDiskCache>> C = openUnified(Identifier, Mode);
  if (!C)
    return C.takeError();
  return std::shared_ptr<ObjectStore>(std::make_shared<OnDiskCAS>(*C));
}

// Constructing an object of this type is what registers the scheme; doing so again changes
// nothing, as the set holds it once.
RegisterGRPCCAS::RegisterGRPCCAS() {
  std::lock_guard<std::mutex> Lock(RegistryMutex);
  remoteSchemes().insert("grpc://");
}

} // namespace vorn::cas
