// Local action cache with a Redis store behind it.
#include "vorn/cas/remote/RemoteBackedActionCache.h"

#include "vorn/cas/remote/RemoteGraph.h"

namespace vorn::cas::remote {

RemoteBackedActionCache::RemoteBackedActionCache(
    std::unique_ptr<ActionCache> Local, std::shared_ptr<ondisk::UnifiedOnDiskCache> LocalStore,
    std::shared_ptr<RedisStore> Remote, std::function<void(Error)> OnRemoteError)
    : Local(std::move(Local)), LocalStore(std::move(LocalStore)), Remote(std::move(Remote)),
      OnRemoteError(std::move(OnRemoteError)) {}

// The exchange lets one caller through even when several threads fail at once, so OnRemoteError
// hears of the first failure alone. Once RemoteDown is set, get and put work locally.
void RemoteBackedActionCache::remoteFailed(Error E) const {
  if (RemoteDown.exchange(true)) {
    consumeError(std::move(E));
    return;
  }
  if (OnRemoteError)
    OnRemoteError(std::move(E));
  else
    consumeError(std::move(E));
}

// The graph below a remote entry is fetched before the entry is recorded locally, so a local entry
// does not name objects that are still to come. Remote failures turn into a local miss.
Expected<std::optional<CASID>> RemoteBackedActionCache::get(std::span<const uint8_t> Key,
                                                            bool Globally) const {
  Expected<std::optional<CASID>> Here = Local->get(Key, Globally);
  // A local error, a local hit and a remote that is down all end the lookup here.
  if (!Here || *Here || RemoteDown.load())
    return Here;
  auto Entry = Remote->getEntry(Key);
  if (!Entry) {
    remoteFailed(Entry.takeError());
    return Here;
  }
  if (!*Entry)
    return Here;
  ondisk::OnDiskGraphDB &DB = LocalStore->getGraphDB();
  auto ID = DB.getReference(**Entry);
  if (!ID)
    return ID.takeError();
  auto Whole = fetchGraph(*Remote, DB, *ID);
  if (!Whole) {
    remoteFailed(Whole.takeError());
    return Here;
  }
  if (!*Whole)
    return Here;
  CASID Value = CASID::create(**Entry);
  // A concurrent local put may have come first; the local entry answers.
  if (Error E = Local->put(Key, Value, Globally)) {
    consumeError(std::move(E));
    return Local->get(Key, Globally);
  }
  return std::optional<CASID>(Value);
}

// A local failure is the caller's to see; a remote one goes to remoteFailed and the put still
// succeeds.
Error RemoteBackedActionCache::put(std::span<const uint8_t> Key, const CASID &Value,
                                   bool Globally) {
  if (Error E = Local->put(Key, Value, Globally))
    return E;
  if (RemoteDown.load())
    return Error::success();
  ondisk::OnDiskGraphDB &DB = LocalStore->getGraphDB();
  auto ID = DB.getReference(Value.getHash());
  if (!ID)
    return ID.takeError();
  // The objects go first, so that another machine that finds the entry can also fetch what it
  // names.
  if (Error E = pushGraph(*Remote, DB, *ID)) {
    remoteFailed(std::move(E));
    return Error::success();
  }
  auto Recorded = Remote->putEntry(Key, Value.getHash());
  if (!Recorded)
    remoteFailed(Recorded.takeError());
  return Error::success();
}

} // namespace vorn::cas::remote
