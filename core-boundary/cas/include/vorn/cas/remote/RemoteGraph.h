// Moving object graphs between a local graph database and a Redis store.
//
// A push writes every object the server lacks, children before parents, so
// that whoever writes an action-cache entry after the push names a graph
// that was whole on the server. A fetch brings objects down checked (see
// RedisStore) and answers a miss, not an error, when the server lacks any of
// them: an entry may outlive objects the server evicted, or a push that died.
#pragma once

#include "vorn/cas/ondisk/OnDiskGraphDB.h"
#include "vorn/cas/remote/RedisStore.h"
#include "vorn/support/Error.h"

namespace vorn::cas::remote {

/// Pushes the graph under Root of DB. Fails with "node doesn't exist" when a
/// node of the graph has no data in DB; nothing is written then.
Error pushGraph(RedisStore &Remote, ondisk::OnDiskGraphDB &DB, ondisk::ObjectID Root);

/// Copies the one object ID (not the objects it references) into DB unless
/// DB has it. False when the server lacks it.
Expected<bool> fetchNode(RedisStore &Remote, ondisk::OnDiskGraphDB &DB, ondisk::ObjectID ID);

/// Copies every object of the graph under Root that DB lacks. False when the
/// server lacks one of them; the checked objects copied so far stay.
Expected<bool> fetchGraph(RedisStore &Remote, ondisk::OnDiskGraphDB &DB, ondisk::ObjectID Root);

} // namespace vorn::cas::remote
