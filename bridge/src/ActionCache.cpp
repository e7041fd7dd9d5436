// Action-cache get and put: entries in the primary store's key-value part,
// with fallback to the upstream store and a put that publishes the entry and
// its whole object graph upstream.
#include "BridgeStore.h"
#include "ObjectOps.h"

#include "vorn/cas/remote/RemoteGraph.h"

#include <string>

using namespace vorn;
using namespace vorn::bridge;

namespace {

Error nullKeyError(std::string_view Function, size_t Size) {
  return createStringError(std::errc::invalid_argument,
                           std::string(Function) + ": the key pointer is null but its size is " +
                               std::to_string(Size));
}

/// The remote store's entry for Key, brought down with the whole graph it
/// names: an entry is recorded here only when its graph is here too, so an
/// entry whose objects the server lost (evicted, or a push that died) is a
/// miss rather than a key spoilt for good.
vncas_lookup_result getFromRemote(BridgeStore &S, std::span<const uint8_t> Key,
                                  vncas_objectid &Out, char **ErrorSlot) {
  auto Entry = S.remoteStore->getEntry(Key);
  if (!Entry) {
    reportError(Entry.takeError(), ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  if (!*Entry)
    return VNCAS_LOOKUP_NOT_FOUND;
  auto PrimaryID = S.primaryDB().getReference(**Entry);
  if (!PrimaryID) {
    reportError(PrimaryID.takeError(), ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  auto Whole = cas::remote::fetchGraph(*S.remoteStore, S.primaryDB(), *PrimaryID);
  if (!Whole) {
    reportError(Whole.takeError(), ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  if (!*Whole)
    return VNCAS_LOOKUP_NOT_FOUND;
  auto Recorded = S.primaryStore->KVPut(Key, *PrimaryID);
  if (!Recorded) {
    reportError(Recorded.takeError(), ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  Out.opaque = Recorded->getOpaqueData();
  return VNCAS_LOOKUP_FOUND;
}

/// Publishes Value's graph, then the entry: a reader that sees the entry
/// finds the graph (or, after evictions, a miss).
Error putToRemote(BridgeStore &S, std::span<const uint8_t> Key, ObjectID Value) {
  if (Error E = cas::remote::pushGraph(*S.remoteStore, S.primaryDB(), Value))
    return E;
  // As for an upstream directory, an older remote entry stays without a
  // failure.
  auto Recorded = S.remoteStore->putEntry(Key, S.primaryDB().getDigest(Value));
  if (!Recorded)
    return Recorded.takeError();
  return Error::success();
}

} // namespace

extern "C" {

VNCAS_API vncas_lookup_result vncas_actioncache_get_for_digest(vncas_cas_handle Handle,
                                                               const uint8_t *Key, size_t Size,
                                                               vncas_objectid *Out,
                                                               bool Globally, char **ErrorSlot) {
  constexpr std::string_view Function = "vncas_actioncache_get_for_digest";
  BridgeStore *S = unwrap(Handle);
  if (!S) {
    reportError(nullStoreError(Function), ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  if (!Key && Size != 0) {
    reportError(nullKeyError(Function, Size), ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  if (!Out) {
    reportError(createStringError(std::errc::invalid_argument,
                                  std::string(Function) + ": the output pointer is null"),
                ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  std::span<const uint8_t> KeyBytes(Key, Size);

  auto Entry = S->primaryStore->KVGet(KeyBytes);
  if (!Entry) {
    reportError(Entry.takeError(), ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  if (*Entry) {
    Out->opaque = (*Entry)->getOpaqueData();
    return VNCAS_LOOKUP_FOUND;
  }
  if (!Globally || !S->hasUpstream())
    return VNCAS_LOOKUP_NOT_FOUND;
  if (S->remoteStore)
    return getFromRemote(*S, KeyBytes, *Out, ErrorSlot);

  auto UpstreamEntry = S->upstreamStore->KVGet(KeyBytes);
  if (!UpstreamEntry) {
    reportError(UpstreamEntry.takeError(), ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  if (!*UpstreamEntry)
    return VNCAS_LOOKUP_NOT_FOUND;

  // Only the entry comes down, translated by digest; the object it names is
  // faulted in node by node when it is loaded.
  auto PrimaryID = S->primaryDB().getReference(S->upstreamDB()->getDigest(**UpstreamEntry));
  if (!PrimaryID) {
    reportError(PrimaryID.takeError(), ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  auto Recorded = S->primaryStore->KVPut(KeyBytes, *PrimaryID);
  if (!Recorded) {
    reportError(Recorded.takeError(), ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  // A concurrent put may have recorded another value first; that one counts.
  Out->opaque = Recorded->getOpaqueData();
  return VNCAS_LOOKUP_FOUND;
}

VNCAS_API bool vncas_actioncache_put_for_digest(vncas_cas_handle Handle, const uint8_t *Key,
                                                size_t Size, vncas_objectid Value, bool Globally,
                                                char **ErrorSlot) {
  constexpr std::string_view Function = "vncas_actioncache_put_for_digest";
  BridgeStore *S = unwrap(Handle);
  if (!S) {
    reportError(nullStoreError(Function), ErrorSlot);
    return true;
  }
  if (!Key && Size != 0) {
    reportError(nullKeyError(Function, Size), ErrorSlot);
    return true;
  }
  // An entry is never replaced, so a value that names nothing would spoil the
  // key for good.
  auto ID = checkObjectID(*S, Value.opaque, Function);
  if (!ID) {
    reportError(ID.takeError(), ErrorSlot);
    return true;
  }
  std::span<const uint8_t> KeyBytes(Key, Size);

  auto Recorded = S->primaryStore->KVPut(KeyBytes, *ID);
  if (!Recorded) {
    reportError(Recorded.takeError(), ErrorSlot);
    return true;
  }
  if (*Recorded != *ID) {
    reportError(createStringError(std::errc::invalid_argument, "cache poisoned"), ErrorSlot);
    return true;
  }
  if (!Globally || !S->hasUpstream())
    return false;
  if (S->remoteStore) {
    if (Error E = putToRemote(*S, KeyBytes, *ID)) {
      reportError(std::move(E), ErrorSlot);
      return true;
    }
    return false;
  }

  auto UpstreamID = pushGraphUpstream(*S, *ID);
  if (!UpstreamID) {
    reportError(UpstreamID.takeError(), ErrorSlot);
    return true;
  }
  // The upstream store may keep an older entry for the key; the primary
  // store's entry is the one this store answers with.
  auto UpstreamRecorded = S->upstreamStore->KVPut(KeyBytes, *UpstreamID);
  if (!UpstreamRecorded) {
    reportError(UpstreamRecorded.takeError(), ErrorSlot);
    return true;
  }
  return false;
}

} // extern "C"
