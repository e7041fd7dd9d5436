// The records behind the opaque handles of the exported interface, and the
// helpers every export uses to check its arguments and report errors.
#pragma once

#include "vornbridge/vornbridge.h"

#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/cas/remote/RedisStore.h"
#include "vorn/support/Error.h"
#include "vorn/support/ThreadPool.h"
#include "vorn/support/raw_ostream.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vorn::bridge {

/// What a host sets before creating a store; read once by vncas_cas_create.
struct BridgeOptions {
  std::string ondiskPath;
  std::string upstreamPath;
  std::string firstPrefix;
  std::string secondPrefix;
  bool simulateMissingObjects = false;
  bool loggingEnabled = true;
};

/// One open store. Its configuration never changes while it is open, so the
/// exports read it without a lock; the core databases are thread-safe.
struct BridgeStore {
  std::string firstPrefix;
  std::string secondPrefix;
  bool simulateMissingObjects = false;
  bool loggingEnabled = true;
  std::unique_ptr<cas::ondisk::UnifiedOnDiskCache> primaryStore;
  /// The upstream store: a directory, or a Redis server or cluster (at most
  /// one of the two).
  std::unique_ptr<cas::ondisk::UnifiedOnDiskCache> upstreamStore;
  std::unique_ptr<cas::remote::RedisStore> remoteStore;
  /// Declared after the stores so that it is destroyed first: its tasks use
  /// them until the last one finishes.
  std::unique_ptr<StdThreadPool> threadPool;
  /// Keeps one store's diagnostic lines whole.
  std::mutex logLock;
  /// Standard error for this store's lines, used only under logLock. The
  /// process-wide errs() keeps a position counter that two stores logging at
  /// once would update without a common lock.
  std::unique_ptr<raw_fd_ostream> logStream;
  /// The stores' graph databases, looked up once: a store keeps the
  /// generation it opened until it is closed.
  cas::ondisk::OnDiskGraphDB *primaryGraph = nullptr;
  cas::ondisk::OnDiskGraphDB *upstreamGraph = nullptr;

  cas::ondisk::OnDiskGraphDB &primaryDB() const { return *primaryGraph; }
  cas::ondisk::OnDiskGraphDB *upstreamDB() const { return upstreamGraph; }
  bool hasUpstream() const { return upstreamStore || remoteStore; }
};

inline BridgeOptions *unwrap(vncas_options_handle H) { return reinterpret_cast<BridgeOptions *>(H); }
inline vncas_options_handle wrap(BridgeOptions *O) {
  return reinterpret_cast<vncas_options_handle>(O);
}
inline BridgeStore *unwrap(vncas_cas_handle H) { return reinterpret_cast<BridgeStore *>(H); }
inline vncas_cas_handle wrap(BridgeStore *S) { return reinterpret_cast<vncas_cas_handle>(S); }

/// A new malloc'd NUL-terminated copy of Text; the host frees it with
/// vncas_string_dispose. Null only when memory is exhausted.
char *copyToCString(std::string_view Text);

/// Stores a copy of E's message in *ErrorSlot (when ErrorSlot is not null) and
/// consumes E. Writes nothing for a success.
void reportError(Error E, char **ErrorSlot);

/// The error for a null store handle passed to the export Function.
Error nullStoreError(std::string_view Function);

} // namespace vorn::bridge
