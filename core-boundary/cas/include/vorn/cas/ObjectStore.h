// The object store: objects are byte strings plus ordered references to other
// objects, named by a digest over both:
//
//   H( u64le(#refs) || digest(ref_0) || ... || u64le(size) || data )
//
// where H is the store's hash (SHA-1 or SHA-256). All operations are safe to
// call concurrently from many threads; on-disk stores are shared by processes.
#pragma once

#include "vorn/cas/CASID.h"
#include "vorn/support/Error.h"
#include "vorn/support/FunctionRef.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorn::cas {

class ObjectProxy;

/// Which hash a store uses; recorded in an on-disk store when it is created.
struct HashSchema {
  std::string Name; // "SHA1" or "SHA256"
  size_t DigestSize; // 20 or 32
};

class ObjectStore {
public:
  virtual ~ObjectStore();

  const HashSchema &getHashSchema() const { return Schema; }

  /// Parses a CASID in this store's text form and digest size.
  Expected<CASID> parseID(std::string_view Text) const;

  /// The reference of a stored object; nothing when the store does not hold it.
  virtual std::optional<ObjectRef> getReference(const CASID &ID) const = 0;
  virtual CASID getID(ObjectRef Ref) const = 0;
  CASID getID(ObjectHandle H) const;

  /// Stores an object; storing an existing object again returns its reference.
  /// The data is copied before the call returns.
  virtual Expected<ObjectRef> store(std::span<const ObjectRef> Refs, std::string_view Data) = 0;
  Expected<ObjectRef> storeFromString(std::span<const ObjectRef> Refs, std::string_view Data) {
    return store(Refs, Data);
  }

  /// Loads an object; nothing when its data is not stored.
  virtual Expected<std::optional<ObjectHandle>> loadIfExists(ObjectRef Ref) = 0;
  /// Loads an object; an error naming the CASID when it is not stored.
  Expected<ObjectHandle> load(ObjectRef Ref);

  /// A hint that the objects of Refs are about to be loaded: a store may ask
  /// for their memory now, so that the loads' waits overlap. Does nothing by
  /// default; never fails.
  virtual void prefetch(std::span<const ObjectRef> Refs) const { (void)Refs; }

  Expected<ObjectProxy> getProxy(const CASID &ID);
  Expected<ObjectProxy> getProxy(ObjectRef Ref);
  Expected<ObjectProxy> getProxy(Expected<ObjectRef> Ref);

  // Reading a loaded object. Views stay valid while the store is open.
  /// The data; always followed by a NUL byte in memory, so RequiresNullTerminator
  /// costs nothing.
  virtual std::string_view getData(ObjectHandle H, bool RequiresNullTerminator = false) const = 0;
  virtual size_t getNumRefs(ObjectHandle H) const = 0;
  virtual ObjectRef readRef(ObjectHandle H, size_t I) const = 0;
  /// Calls Fn for each reference in order; stops at and returns Fn's first error.
  virtual Error forEachRef(ObjectHandle H, function_ref<Error(ObjectRef)> Fn) const = 0;

  /// Bounds the on-disk size (nothing: no limit). In-memory stores ignore it.
  virtual Error setSizeLimit(std::optional<uint64_t> Limit) = 0;
  /// Bytes on disk; nothing for stores without storage.
  virtual Expected<std::optional<uint64_t>> getStorageSize() const = 0;
  /// Bytes held by the records of stored objects, without space reserved for
  /// writers; nothing for stores that do not count it. Walks the whole store.
  virtual Expected<std::optional<uint64_t>> getRecordBytes() const { return std::nullopt; }
  /// Checks every record's bounds; with CheckHash also recomputes every digest.
  virtual Error validate(bool CheckHash) const = 0;
  /// Reclaims space of generations no longer in use.
  virtual Error pruneStorageData() = 0;

protected:
  explicit ObjectStore(HashSchema Schema) : Schema(std::move(Schema)) {}
  /// The reference of a loaded object, for getID(ObjectHandle). Stores that
  /// cannot tell answer nothing, and getID(ObjectHandle) is then empty.
  virtual std::optional<ObjectRef> getRefOfHandle(ObjectHandle) const { return std::nullopt; }

private:
  HashSchema Schema;
};

/// A loaded object together with its store.
class ObjectProxy {
public:
  ObjectProxy(ObjectStore &CAS, ObjectRef Ref, ObjectHandle H) : CAS(&CAS), Ref(Ref), H(H) {}

  ObjectStore &getCAS() const { return *CAS; }
  ObjectRef getRef() const { return Ref; }
  ObjectHandle getHandle() const { return H; }
  CASID getID() const { return CAS->getID(Ref); }
  std::string_view getData() const { return CAS->getData(H); }
  size_t getNumReferences() const { return CAS->getNumRefs(H); }
  ObjectRef getReference(size_t I) const { return CAS->readRef(H, I); }
  Error forEachReference(function_ref<Error(ObjectRef)> Fn) const { return CAS->forEachRef(H, Fn); }

  friend bool operator==(const ObjectProxy &A, const ObjectProxy &B) { return A.Ref == B.Ref; }

private:
  ObjectStore *CAS;
  ObjectRef Ref;
  ObjectHandle H;
};

/// Parses a CASID from a file's contents: the text form with an optional
/// trailing newline and nothing else.
Expected<CASID> readCASIDBuffer(const ObjectStore &CAS, std::string_view Buffer);

} // namespace vorn::cas
