// An ObjectStore and ActionCache over a Redis store, for tools that read and
// write a remote store directly. Objects are fetched on first use (their
// digests checked) and kept in memory for the store's lifetime.
#pragma once

#include "vorn/cas/ActionCache.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/cas/remote/RedisStore.h"

#include <memory>

namespace vorn::cas::remote {

struct RemoteDatabases {
  std::shared_ptr<RedisStore> Remote;
  std::shared_ptr<ObjectStore> CAS;
  std::shared_ptr<ActionCache> AC;
};

/// Opens the store named by a redis:// or redis+cluster:// identifier; its
/// hash is the identifier's "hash" parameter (sha1, the default, or sha256).
Expected<RemoteDatabases> openRemoteDatabases(std::string_view Identifier);

} // namespace vorn::cas::remote
