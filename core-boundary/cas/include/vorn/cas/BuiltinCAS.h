// Opening stores.
#pragma once

#include "vorn/cas/ActionCache.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/support/Error.h"

#include <memory>
#include <string_view>
#include <utility>

namespace vorn::cas {

namespace ondisk {
class UnifiedOnDiskCache;
} // namespace ondisk

/// Whether opening an on-disk store may create it. Commands that only read
/// open with ExistingOnly, so a mistyped path is reported as "no store at
/// '<dir>'" and leaves nothing behind.
enum class OpenMode { CreateIfMissing, ExistingOnly };

/// An in-memory store (SHA-256), for tests and scratch use.
std::unique_ptr<ObjectStore> createInMemoryCAS();
std::unique_ptr<ActionCache> createInMemoryActionCache();

/// Opens a store from an identifier: a directory path opens (or creates) an
/// on-disk store; redis:// and redis+cluster:// open a remote store on Redis
/// (remote/RedisIdentifier.h); a registered remote scheme ("grpc://...") is
/// handed to its factory. An existing on-disk store is opened with the hash
/// recorded in it; a new one is created with SHA-256. A store this process
/// may not write (read-only file system, another owner, mode 0444) is opened
/// read-only: loads are served and every write is an error saying so.
Expected<std::shared_ptr<ObjectStore>>
createCASFromIdentifier(std::string_view Identifier, OpenMode Mode = OpenMode::CreateIfMissing);

/// Opens (or creates) an object store and action cache sharing one directory,
/// read-only as above when it may not be written.
Expected<std::pair<std::unique_ptr<ObjectStore>, std::unique_ptr<ActionCache>>>
createOnDiskUnifiedCASDatabases(std::string_view Path,
                                OpenMode Mode = OpenMode::CreateIfMissing);

/// An on-disk store opened for looking after it: the object store and action
/// cache over one instance of the directory, and that instance itself.
struct OnDiskDatabases {
  std::shared_ptr<ondisk::UnifiedOnDiskCache> Cache;
  std::unique_ptr<ObjectStore> CAS;
  std::unique_ptr<ActionCache> AC;
};
Expected<OnDiskDatabases> openOnDiskDatabases(std::string_view Path, OpenMode Mode);

/// The error for a store that ExistingOnly did not find.
Error createNoStoreError(std::string_view Path);

/// Registers the remote store kind at start-up. No remote store exists in this
/// build, so opening "grpc://..." reports that it is not available.
class RegisterGRPCCAS {
public:
  RegisterGRPCCAS();
};

} // namespace vorn::cas
