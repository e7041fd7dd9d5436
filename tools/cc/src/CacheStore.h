// Where vorn-cc keeps its cache and opening it: every mode opens the store
// here, so a further store (an upstream) attaches in one place.
#pragma once

#include "vorn/cas/ActionCache.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/support/Error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorn::cc {

/// The store directory: --cas's value when given, else $VORN_CAS_DIR, else
/// $XDG_CACHE_HOME/vorn, else $HOME/.cache/vorn. An error when none is set.
Expected<std::string> cacheDirectory(const std::optional<std::string> &CasOption);

struct CacheStore {
  std::string Directory;
  std::unique_ptr<cas::ObjectStore> Objects;
  std::unique_ptr<cas::ActionCache> Actions;
};

/// The remote store shared with other machines: --remote's value when
/// given, else $VORN_REMOTE; nothing when neither is set.
std::optional<std::string> remoteIdentifier(const std::optional<std::string> &RemoteOption);

/// Opens (creating when missing) the store in Directory. With a Remote
/// identifier (redis:// or redis+cluster://) the action cache is backed by
/// that store; a remote that cannot be used is handed to OnRemoteError, once,
/// and the store works locally.
Expected<CacheStore> openCacheStore(const std::string &Directory,
                                    const std::optional<std::string> &Remote = std::nullopt,
                                    std::function<void(Error)> OnRemoteError = nullptr);

/// The size limit recorded in the store directory, which every opening of
/// the store enforces; nothing when none is set.
Expected<std::optional<uint64_t>> recordedSizeLimit(const std::string &Directory);
/// Records the limit (nothing: no limit) for every later opening.
Error recordSizeLimit(const std::string &Directory, std::optional<uint64_t> Limit);

} // namespace vorn::cc
