// One generation's graph database: a memory-mapped, lock-free hash-trie index
// ("v10.index") keyed by digest, plus an append-only data pool in eight
// stripes ("v10.data.0" to "v10.data.7"). All files are shared through
// MAP_SHARED by every thread and process that opens the directory. See
// docs/ondisk-format.md beside this code.
#pragma once

#include "vorn/cas/ondisk/StoreAccess.h"
#include "vorn/support/Error.h"
#include "vorn/support/FunctionRef.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cas::ondisk {

/// Stable 64-bit offset of the object's index record, the same in every
/// process that opens the database. Never 0.
class ObjectID {
public:
  static ObjectID fromOpaqueData(uint64_t V) { return ObjectID(V); }
  uint64_t getOpaqueData() const { return Value; }
  friend bool operator==(ObjectID A, ObjectID B) { return A.Value == B.Value; }
  friend bool operator!=(ObjectID A, ObjectID B) { return A.Value != B.Value; }

private:
  explicit ObjectID(uint64_t V) : Value(V) {}
  uint64_t Value = 0;
};

/// A loaded object; its data and reference array are zero-copy views into the
/// mapped files.
class ObjectHandle {
public:
  static ObjectHandle fromOpaqueData(uint64_t V) { return ObjectHandle(V); }
  uint64_t getOpaqueData() const { return Value; }

private:
  explicit ObjectHandle(uint64_t V) : Value(V) {}
  uint64_t Value = 0;
};

/// Where an object's data is. Missing is 0; every other value is present.
enum class ObjectPresence : uint8_t { Missing = 0, InPrimaryDB = 1, OnlyInUpstreamDB = 2 };

/// How objects of an older generation are copied forward when used.
enum class FaultInPolicy : uint8_t { SingleNode = 0, FullTree = 1 };

/// A loaded object's reference array, packed in the data pool.
///
/// StartWord is the array's address with two tag bits: bit 1 set means 4-byte
/// entries, clear means 8-byte entries; a StartWord below 4 means no array.
/// Each entry is the raw ObjectID of the referenced object (4-byte entries
/// widened with zeros).
struct InternalRefArray {
  uint64_t StartWord = 0;
  size_t Count = 0;

  bool isFourByte() const { return (StartWord & 2) != 0 || StartWord < 4; }
  const void *begin() const { return reinterpret_cast<const void *>(StartWord & ~uint64_t(3)); }
  ObjectID operator[](size_t I) const;
  size_t size() const { return Count; }
};

class OnDiskGraphDB {
public:
  /// Opens or creates the database in Dir. HashName/HashSize are checked
  /// against what the files record. Upstream is the older generation that
  /// missing objects are faulted in from (may be null). Only with
  /// StoreAccess::Create are missing files created; a read-only database
  /// serves loads and refuses every write with an error.
  static Expected<std::unique_ptr<OnDiskGraphDB>>
  open(std::string_view Dir, std::string_view HashName, unsigned HashSize,
       OnDiskGraphDB *Upstream = nullptr, FaultInPolicy Policy = FaultInPolicy::FullTree,
       StoreAccess Access = StoreAccess::Create);
  ~OnDiskGraphDB();

  /// The ID for a digest, stored or not (inserts an index record if needed).
  Expected<ObjectID> getReference(std::span<const uint8_t> Digest);
  /// The ID of a digest already indexed; nothing otherwise. Never inserts.
  std::optional<ObjectID> getExistingReference(std::span<const uint8_t> Digest) const;
  /// The digest of an ID; a view into the mapped index.
  std::span<const uint8_t> getDigest(ObjectID ID) const;

  /// Missing, present here, or (with CheckUpstream) present only upstream.
  ObjectPresence getObjectPresence(ObjectID ID, bool CheckUpstream) const;
  bool containsObject(ObjectID ID) const {
    return getObjectPresence(ID, true) != ObjectPresence::Missing;
  }

  /// Loads the object, faulting it in from upstream per the policy; nothing
  /// when neither generation has its data.
  Expected<std::optional<ObjectHandle>> load(ObjectID ID);
  /// Asks for the index and data records of objects about to be loaded, so
  /// that their cache misses overlap (a hint: IDs that are not records here
  /// are passed over).
  void prefetch(std::span<const ObjectID> IDs) const;
  /// Stores the object under ID (computed by the caller from the digest of the
  /// data and the references). Storing an object already there succeeds.
  Error store(ObjectID ID, std::span<const ObjectID> Refs, std::span<const char> Data);
  /// getReference and store in one: stores the object under Digest (computed
  /// by the caller from the digests of the references and the data) and
  /// answers its ID. Faster than the two calls: the index lookup overlaps
  /// with hashing the data for the record's checksum.
  Expected<ObjectID> storeObject(std::span<const uint8_t> Digest, std::span<const ObjectID> Refs,
                                 std::span<const char> Data);

  /// The data; followed by a NUL byte in memory.
  std::span<const char> getObjectData(ObjectHandle H) const;
  InternalRefArray getInternalRefs(ObjectHandle H) const;
  /// The object a handle of this database was loaded for.
  ObjectID getObjectID(ObjectHandle H) const;
  /// The database missing objects are faulted in from; null when none.
  OnDiskGraphDB *getUpstream() const;

  /// Bytes used by both files (not their mapped capacity).
  uint64_t getStorageSize() const;
  /// Bytes held by index and data records, counted by walking the index; unlike
  /// getStorageSize it leaves out file space reserved for writers but not yet
  /// filled. O(objects): for reports, not for hot paths.
  Expected<uint64_t> getRecordBytes() const;
  /// What the index holds, counted by one walk of it. O(objects).
  struct ContentTotals {
    uint64_t IndexRecords = 0; ///< digests indexed, stored or not
    uint64_t Objects = 0;      ///< objects whose data is stored here
    uint64_t LogicalBytes = 0; ///< their data plus one digest per reference
    uint64_t RecordBytes = 0;  ///< index and data records, as getRecordBytes
  };
  Expected<ContentTotals> getContentTotals() const;
  /// Calls Fn with the digest of every object whose data is stored here, in
  /// index order; stops at Fn's first error.
  Error forEachStoredObject(function_ref<Error(std::span<const uint8_t> Digest)> Fn) const;
  /// Checks every record's bounds and, with Deep, recomputes every digest.
  Error validate(bool Deep) const;

  const std::string &getHashName() const;
  unsigned getHashSize() const;
  const std::string &getDirectory() const;

private:
  OnDiskGraphDB();
  struct Impl;
  std::unique_ptr<Impl> I;
};

/// Computes an object's digest from its references' digests and its data.
std::vector<uint8_t> computeObjectDigest(std::string_view HashName,
                                         std::span<const std::span<const uint8_t>> RefDigests,
                                         std::span<const char> Data);

} // namespace vorn::cas::ondisk
