// A local action cache with a Redis store behind it, for programs whose
// every entry should be shared (a build farm's compile cache):
//
// - get: the local entry; else the remote one, brought down only together
//   with its whole graph (each object checked), and then recorded locally;
//   a remote entry whose graph is incomplete is a miss.
// - put: the local entry; then the value's graph is pushed (missing objects,
//   children first) and the remote entry written (first value wins there).
//
// A remote failure never fails a call: it is handed to OnRemoteError once,
// and from then on the cache works locally only.
#pragma once

#include "vorn/cas/ActionCache.h"
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/cas/remote/RedisStore.h"

#include <atomic>
#include <functional>
#include <memory>

namespace vorn::cas::remote {

class RemoteBackedActionCache final : public ActionCache {
public:
  RemoteBackedActionCache(std::unique_ptr<ActionCache> Local,
                          std::shared_ptr<ondisk::UnifiedOnDiskCache> LocalStore,
                          std::shared_ptr<RedisStore> Remote,
                          std::function<void(Error)> OnRemoteError);

  Expected<std::optional<CASID>> get(std::span<const uint8_t> Key,
                                     bool Globally = false) const override;
  Error put(std::span<const uint8_t> Key, const CASID &Value, bool Globally = false) override;

private:
  /// Hands E on, once; later remote calls are skipped.
  void remoteFailed(Error E) const;

  std::unique_ptr<ActionCache> Local;
  std::shared_ptr<ondisk::UnifiedOnDiskCache> LocalStore;
  std::shared_ptr<RedisStore> Remote;
  std::function<void(Error)> OnRemoteError;
  mutable std::atomic<bool> RemoteDown{false};
};

} // namespace vorn::cas::remote
