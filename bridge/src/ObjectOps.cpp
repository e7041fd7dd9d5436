// Storing, testing for, loading and reading objects, with single-node fault-in
// from the upstream store and the graph push used by the action cache.
#include "ObjectOps.h"

#include "vorn/cas/ondisk/GraphWalk.h"
#include "vorn/cas/ondisk/ObjectDigest.h"
#include "vorn/cas/remote/RemoteGraph.h"
#include "vorn/support/Hex.h"

#include <charconv>
#include <cstring>
#include <string>

using namespace vorn;
using namespace vorn::bridge;
using vorn::cas::ondisk::InternalRefArray;
using vorn::cas::ondisk::ObjectPresence;

namespace {

bool isPresent(const OnDiskGraphDB &DB, ObjectID ID) {
  return DB.getObjectPresence(ID, true) != ObjectPresence::Missing;
}

Error invalidArgument(std::string Msg) {
  return createStringError(std::errc::invalid_argument, std::move(Msg));
}

// vncas_object_refs: begin is the start word as the core gives it; end is the
// untagged start plus the array's byte size, with bit 1 set again for 4-byte
// entries. A start word below 4 means no array and counts as 4-byte entries.
bool isFourByteWord(uint64_t Word) { return (Word & 2) != 0 || Word < 4; }
uint64_t untagged(uint64_t Word) { return Word & ~uint64_t(3); }

vncas_object_refs encodeRefs(const InternalRefArray &Refs) {
  bool FourByte = Refs.isFourByte();
  uint64_t Width = FourByte ? 4 : 8;
  uint64_t End = untagged(Refs.StartWord) + Refs.Count * Width + (FourByte ? 2 : 0);
  return vncas_object_refs{Refs.StartWord, End};
}

size_t countRefs(vncas_object_refs Refs) {
  uint64_t Base = untagged(Refs.opaque_begin);
  // A record that was not made by vncas_loaded_object_get_refs holds nothing.
  if (Refs.opaque_end < Base)
    return 0;
  unsigned Shift = isFourByteWord(Refs.opaque_end) ? 2 : 3;
  return size_t((Refs.opaque_end - Base) >> Shift);
}

} // namespace

Expected<ObjectID> vorn::bridge::checkObjectID(const BridgeStore &S, uint64_t Raw,
                                               std::string_view Function) {
  ObjectID ID = ObjectID::fromOpaqueData(Raw);
  if (Raw != 0) {
    std::span<const uint8_t> D = S.primaryDB().getDigest(ID);
    if (D.size() == DigestSize) {
      std::optional<ObjectID> Known = S.primaryDB().getExistingReference(D);
      if (Known && *Known == ID)
        return ID;
    }
  }
  return invalidArgument(std::string(Function) + ": object ID " + hexNumber(Raw) +
                         " is not an object of the store at '" + S.primaryStore->getPath() +
                         "'");
}

Digest vorn::bridge::computeObjectDigest(std::span<const std::span<const uint8_t>> RefDigests,
                                         std::span<const char> Data) {
  Digest D;
  cas::ondisk::hashObject(
      cas::ondisk::HashKind::SHA1, RefDigests.size(), [&](size_t I) { return RefDigests[I]; },
      Data, D.data());
  return D;
}

Expected<std::optional<ObjectHandle>> vorn::bridge::loadWithUpstream(BridgeStore &S,
                                                                     ObjectID ID) {
  OnDiskGraphDB &Primary = S.primaryDB();
  auto Loaded = Primary.load(ID);
  if (!Loaded)
    return Loaded.takeError();
  if (*Loaded)
    return Loaded;
  if (S.remoteStore) {
    auto Fetched = cas::remote::fetchNode(*S.remoteStore, Primary, ID);
    if (!Fetched)
      return Fetched.takeError();
    return Primary.load(ID);
  }
  OnDiskGraphDB *Upstream = S.upstreamDB();
  if (!Upstream)
    return Loaded;

  // Only look the digest up upstream: a digest the upstream index has never
  // seen names nothing there, and a lookup must not grow the upstream store.
  std::optional<ObjectID> UpstreamID = Upstream->getExistingReference(Primary.getDigest(ID));
  if (!UpstreamID)
    return Loaded;
  auto Copied = copyNodeToStore(*UpstreamID, *Upstream, Primary);
  if (!Copied)
    return Copied.takeError();
  return Primary.load(ID);
}

Expected<ObjectID> vorn::bridge::copyNodeToStore(ObjectID SourceID, OnDiskGraphDB &Source,
                                                 OnDiskGraphDB &Destination) {
  auto DestID = Destination.getReference(Source.getDigest(SourceID));
  if (!DestID)
    return DestID.takeError();
  if (isPresent(Destination, *DestID))
    return *DestID;

  auto Loaded = Source.load(SourceID);
  if (!Loaded)
    return Loaded.takeError();
  if (!*Loaded)
    return *DestID;
  ObjectHandle Node = **Loaded;
  std::span<const char> Data = Source.getObjectData(Node);
  InternalRefArray Refs = Source.getInternalRefs(Node);

  // Children get identifiers in the destination but stay where they are.
  SmallBuffer<ObjectID, 6> DestRefs;
  for (size_t I = 0, E = Refs.size(); I != E; ++I) {
    auto Ref = Destination.getReference(Source.getDigest(Refs[I]));
    if (!Ref)
      return Ref.takeError();
    DestRefs.push_back(*Ref);
  }
  if (Error E = Destination.store(*DestID, DestRefs.span(), Data))
    return E;
  return *DestID;
}

Expected<ObjectID> vorn::bridge::pushGraphUpstream(BridgeStore &S, ObjectID Root) {
  OnDiskGraphDB &Primary = S.primaryDB();
  OnDiskGraphDB &Upstream = *S.upstreamDB();
  // Each node once, after its children, however many paths reach it.
  std::optional<ObjectID> RootCopy;
  if (Error E = cas::ondisk::walkGraphPostOrder(
          Primary, Root, [&](ObjectID ID, ObjectHandle) -> Error {
            auto Copied = copyNodeToStore(ID, Primary, Upstream);
            if (!Copied)
              return Copied.takeError();
            RootCopy = *Copied;
            return Error::success();
          }))
    return E;
  // The root is visited last.
  return *RootCopy;
}

extern "C" {

VNCAS_API vncas_lookup_result vncas_cas_contains_object(vncas_cas_handle Handle,
                                                        vncas_objectid Raw, bool Globally,
                                                        char ** /*never written*/) {
  BridgeStore *S = unwrap(Handle);
  if (!S)
    return VNCAS_LOOKUP_NOT_FOUND;
  // The answer is only found or not found, so an identifier that names no
  // object simply is not there.
  auto ID = checkObjectID(*S, Raw.opaque, "vncas_cas_contains_object");
  if (!ID) {
    consumeError(ID.takeError());
    return VNCAS_LOOKUP_NOT_FOUND;
  }
  OnDiskGraphDB &Primary = S->primaryDB();
  if (isPresent(Primary, *ID))
    return VNCAS_LOOKUP_FOUND;
  if (!Globally)
    return VNCAS_LOOKUP_NOT_FOUND;
  if (S->remoteStore) {
    // The answer has no error: a server that cannot be asked has nothing.
    std::span<const uint8_t> D = Primary.getDigest(*ID);
    auto There = S->remoteStore->containsObjects(std::span<const std::span<const uint8_t>>(&D, 1));
    if (!There) {
      consumeError(There.takeError());
      return VNCAS_LOOKUP_NOT_FOUND;
    }
    return There->front() ? VNCAS_LOOKUP_FOUND : VNCAS_LOOKUP_NOT_FOUND;
  }
  OnDiskGraphDB *Upstream = S->upstreamDB();
  if (!Upstream)
    return VNCAS_LOOKUP_NOT_FOUND;
  std::optional<ObjectID> UpstreamID = Upstream->getExistingReference(Primary.getDigest(*ID));
  if (UpstreamID && isPresent(*Upstream, *UpstreamID))
    return VNCAS_LOOKUP_FOUND;
  return VNCAS_LOOKUP_NOT_FOUND;
}

VNCAS_API vncas_lookup_result vncas_cas_load_object(vncas_cas_handle Handle, vncas_objectid Raw,
                                                    vncas_loaded_object *Out,
                                                    char **ErrorSlot) {
  BridgeStore *S = unwrap(Handle);
  if (!S) {
    reportError(nullStoreError("vncas_cas_load_object"), ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  if (!Out) {
    reportError(invalidArgument("vncas_cas_load_object: the output pointer for object ID " +
                                hexNumber(Raw.opaque) + " is null"),
                ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  ObjectID ID = ObjectID::fromOpaqueData(Raw.opaque);
  // The common case first: a handle proves the identifier, since the core
  // hands one out only for a data record that this index record owns.
  auto Loaded = S->primaryDB().load(ID);
  if (Loaded && *Loaded) {
    Out->opaque = (*Loaded)->getOpaqueData();
    return VNCAS_LOOKUP_FOUND;
  }
  // Anything else may stem from an identifier that names no object; that is
  // the host's error, not damage in the store.
  auto Checked = checkObjectID(*S, Raw.opaque, "vncas_cas_load_object");
  if (!Checked) {
    if (!Loaded)
      consumeError(Loaded.takeError());
    reportError(Checked.takeError(), ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  if (!Loaded) {
    reportError(Loaded.takeError(), ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  if (!S->hasUpstream())
    return VNCAS_LOOKUP_NOT_FOUND;
  auto Faulted = loadWithUpstream(*S, ID);
  if (!Faulted) {
    reportError(Faulted.takeError(), ErrorSlot);
    return VNCAS_LOOKUP_ERROR;
  }
  if (!*Faulted)
    return VNCAS_LOOKUP_NOT_FOUND;
  Out->opaque = (*Faulted)->getOpaqueData();
  return VNCAS_LOOKUP_FOUND;
}

VNCAS_API bool vncas_cas_store_object(vncas_cas_handle Handle, vncas_data Data,
                                      const vncas_objectid *Refs, size_t NumRefs,
                                      vncas_objectid *Out, char **ErrorSlot) {
  BridgeStore *S = unwrap(Handle);
  if (!S) {
    reportError(nullStoreError("vncas_cas_store_object"), ErrorSlot);
    return true;
  }
  if (!Data.bytes && Data.size != 0) {
    reportError(invalidArgument("vncas_cas_store_object: the data pointer is null but the size "
                                "is " +
                                std::to_string(Data.size)),
                ErrorSlot);
    return true;
  }
  if (!Refs && NumRefs != 0) {
    reportError(invalidArgument("vncas_cas_store_object: the reference array is null but its "
                                "length is " +
                                std::to_string(NumRefs)),
                ErrorSlot);
    return true;
  }
  if (!Out) {
    reportError(invalidArgument("vncas_cas_store_object: the output pointer is null"),
                ErrorSlot);
    return true;
  }

  OnDiskGraphDB &Primary = S->primaryDB();
  SmallBuffer<ObjectID, 64> RefIDs;
  SmallBuffer<std::span<const uint8_t>, 8> RefDigests;
  for (size_t I = 0; I != NumRefs; ++I) {
    auto ID = checkObjectID(*S, Refs[I].opaque,
                            "vncas_cas_store_object: reference " + std::to_string(I));
    if (!ID) {
      reportError(ID.takeError(), ErrorSlot);
      return true;
    }
    RefIDs.push_back(*ID);
    RefDigests.push_back(Primary.getDigest(*ID));
  }

  std::span<const char> Bytes(static_cast<const char *>(Data.bytes), Data.size);
  Digest D = computeObjectDigest(RefDigests.span(), Bytes);
  auto ID = Primary.storeObject(D, RefIDs.span(), Bytes);
  if (!ID) {
    reportError(ID.takeError(), ErrorSlot);
    return true;
  }
  Out->opaque = ID->getOpaqueData();
  return false;
}

VNCAS_API vncas_data vncas_loaded_object_get_data(vncas_cas_handle Handle,
                                                  vncas_loaded_object Object) {
  BridgeStore *S = unwrap(Handle);
  if (!S || Object.opaque == 0)
    return vncas_data{nullptr, 0};
  std::span<const char> Data =
      S->primaryDB().getObjectData(ObjectHandle::fromOpaqueData(Object.opaque));
  return vncas_data{Data.data(), Data.size()};
}

VNCAS_API vncas_object_refs vncas_loaded_object_get_refs(vncas_cas_handle Handle,
                                                         vncas_loaded_object Object) {
  BridgeStore *S = unwrap(Handle);
  if (!S || Object.opaque == 0)
    return encodeRefs(InternalRefArray{});
  return encodeRefs(S->primaryDB().getInternalRefs(ObjectHandle::fromOpaqueData(Object.opaque)));
}

VNCAS_API size_t vncas_object_refs_get_count(vncas_cas_handle, vncas_object_refs Refs) {
  return countRefs(Refs);
}

VNCAS_API vncas_objectid vncas_object_refs_get_id(vncas_cas_handle, vncas_object_refs Refs,
                                                  size_t Index) {
  // No error result here: an index past the end gives the zero identifier,
  // which every export that takes an identifier refuses.
  if (Index >= countRefs(Refs))
    return vncas_objectid{0};
  const char *Base = reinterpret_cast<const char *>(untagged(Refs.opaque_begin));
  if (isFourByteWord(Refs.opaque_begin)) {
    uint32_t Entry;
    std::memcpy(&Entry, Base + Index * 4, 4);
    return vncas_objectid{Entry};
  }
  uint64_t Entry;
  std::memcpy(&Entry, Base + Index * 8, 8);
  return vncas_objectid{Entry};
}

} // extern "C"
