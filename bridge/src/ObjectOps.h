// Object routines shared by the object, action-cache and asynchronous
// exports: checking identifiers from the host, loading with fault-in from the
// upstream store, and copying nodes and whole graphs between the databases.
#pragma once

#include "BridgeStore.h"
#include "SmallBuffer.h"

#include "vorn/cas/ondisk/OnDiskGraphDB.h"
#include "vorn/support/Error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vorn::bridge {

using cas::ondisk::ObjectHandle;
using cas::ondisk::ObjectID;
using cas::ondisk::OnDiskGraphDB;

/// Size of the store's digests (SHA-1).
inline constexpr size_t DigestSize = 20;
using Digest = std::array<uint8_t, DigestSize>;

/// The identifier Raw, if it names an index record of the primary database;
/// otherwise an error for the export Function that names the value.
Expected<ObjectID> checkObjectID(const BridgeStore &S, uint64_t Raw, std::string_view Function);

/// The digest of an object: SHA-1 over the reference count (8 bytes, least
/// significant first), each reference's digest, the data size (likewise) and
/// the data.
Digest computeObjectDigest(std::span<const std::span<const uint8_t>> RefDigests,
                           std::span<const char> Data);

/// Loads ID from the primary database; when it is missing there and the
/// store has an upstream store, copies that one node in first. Empty when
/// neither store has the object's data.
Expected<std::optional<ObjectHandle>> loadWithUpstream(BridgeStore &S, ObjectID ID);

/// Copies the node SourceID (never its descendants) from Source into
/// Destination, unless Destination has it; answers its identifier there.
Expected<ObjectID> copyNodeToStore(ObjectID SourceID, OnDiskGraphDB &Source,
                                   OnDiskGraphDB &Destination);

/// Copies the graph under ID from the primary into the upstream database,
/// children before parents; answers the root's upstream identifier. The store
/// must have an upstream store.
Expected<ObjectID> pushGraphUpstream(BridgeStore &S, ObjectID ID);

} // namespace vorn::bridge
