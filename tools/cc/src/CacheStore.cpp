/*
 * Works out the store directory and the remote identifier from options and environment variables,
 * then opens the on-disk databases as one CacheStore. A local failure is returned as an error,
 * while a remote one goes to the callback and leaves a store that works locally. The size limit
 * functions go straight to the on-disk cache and need only the directory, not an open store.
 */
#include "CacheStore.h"

#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/cas/remote/RemoteBackedActionCache.h"
#include "vorn/support/FileSystem.h"

#include <cstdlib>

namespace vorn::cc {

Expected<std::string> cacheDirectory(const std::optional<std::string> &CasOption) {
  // Returned as given, even when empty, whereas an empty variable below counts as unset: with
  // XDG_CACHE_HOME empty and HOME=/home/u the result is /home/u/.cache/vorn.
  if (CasOption)
    return *CasOption;
  auto Env = [](const char *Name) -> std::optional<std::string> {
    const char *V = std::getenv(Name);
    if (!V || !*V)
      return std::nullopt;
    return std::string(V);
  };
  if (std::optional<std::string> D = Env("VORN_CAS_DIR"))
    return *D;
  if (std::optional<std::string> D = Env("XDG_CACHE_HOME"))
    return *D + "/vorn";
  if (std::optional<std::string> D = Env("HOME"))
    return *D + "/.cache/vorn";
  return createStringError(std::errc::invalid_argument,
                           "no store directory: give --cas=DIR or set VORN_CAS_DIR, "
                           "XDG_CACHE_HOME or HOME");
}

std::optional<std::string> remoteIdentifier(const std::optional<std::string> &RemoteOption) {
  // An empty option turns the remote off even when VORN_REMOTE is set, because the variable is
  // then not read.
  if (RemoteOption)
    return RemoteOption->empty() ? std::nullopt : RemoteOption;
  const char *V = std::getenv("VORN_REMOTE");
  if (!V || !*V)
    return std::nullopt;
  return std::string(V);
}

Expected<CacheStore> openCacheStore(const std::string &Directory,
                                    const std::optional<std::string> &Remote,
                                    std::function<void(Error)> OnRemoteError) {
  if (std::error_code EC = sys::fs::create_directories(Directory))
    return createFileError(Directory, EC);
  auto Opened = cas::openOnDiskDatabases(Directory, cas::OpenMode::CreateIfMissing);
  if (!Opened)
    return Opened.takeError();
  CacheStore S;
  S.Directory = Directory;
  S.Objects = std::move(Opened->CAS);
  S.Actions = std::move(Opened->AC);
  // The local store is complete here, so each later return hands back something usable.
  if (!Remote)
    return S;
  auto fail = [&](Error E) {
    if (OnRemoteError)
      OnRemoteError(std::move(E));
    else
      consumeError(std::move(E));
  };
  if (!cas::remote::isRedisIdentifier(*Remote)) {
    // Not echoed: an identifier may hold a password.
    fail(createStringError(std::errc::invalid_argument,
                           "the remote store's identifier is neither redis://... nor "
                           "redis+cluster://..."));
    return S;
  }
  cas::ondisk::OnDiskGraphDB &DB = Opened->Cache->getGraphDB();
  auto Store = cas::remote::RedisStore::open(*Remote, DB.getHashName(), DB.getHashSize());
  if (!Store) {
    fail(Store.takeError());
    return S;
  }
  // The wrapper takes over the local action cache and shares ownership of the on-disk cache.
  // OnRemoteError is moved only now because fail, which holds it by reference, is no longer
  // needed.
  S.Actions = std::make_unique<cas::remote::RemoteBackedActionCache>(
      std::move(S.Actions), Opened->Cache, std::shared_ptr<cas::remote::RedisStore>(std::move(*Store)),
      std::move(OnRemoteError));
  return S;
}

Expected<std::optional<uint64_t>> recordedSizeLimit(const std::string &Directory) {
  return cas::ondisk::UnifiedOnDiskCache::readRecordedSizeLimit(Directory);
}

Error recordSizeLimit(const std::string &Directory, std::optional<uint64_t> Limit) {
  return cas::ondisk::UnifiedOnDiskCache::recordSizeLimit(Directory, Limit);
}

} // namespace vorn::cc
