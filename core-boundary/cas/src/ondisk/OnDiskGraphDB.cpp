#include "vorn/cas/ondisk/OnDiskGraphDB.h"

#include "Capacity.h"
#include "HashTrie.h"
#include "vorn/cas/ondisk/ObjectDigest.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/Path.h"
#include "vorn/cas/ondisk/StoreFaults.h"
#include "vorn/support/Hex.h"

#include <cstring>
#include <vector>

namespace vorn::cas::ondisk {

namespace {

constexpr std::string_view IndexName = "v9.index";
constexpr std::string_view DataName = "v9.data";

// A data record in "v9.data", 8-byte aligned:
//   u64 Owner      the ObjectID (index record) the record belongs to
//   u32 NumRefs
//   u32 Flags      bit 0: references are 4 bytes wide
//   u64 DataSize
//   refs           NumRefs raw ObjectIDs, 4 or 8 bytes each, padded to 8
//   data           DataSize bytes, then a NUL, padded to 8
struct DataRecord {
  uint64_t Owner;
  uint32_t NumRefs;
  uint32_t Flags;
  uint64_t DataSize;
};
static_assert(sizeof(DataRecord) == 24);
constexpr uint32_t FourByteRefs = 1;

uint64_t align8(uint64_t V) { return (V + 7) & ~uint64_t(7); }


const DataRecord &recordAt(ObjectHandle H) {
  return *reinterpret_cast<const DataRecord *>(H.getOpaqueData());
}

} // namespace

ObjectID InternalRefArray::operator[](size_t I) const {
  if (isFourByte())
    return ObjectID::fromOpaqueData(static_cast<const uint32_t *>(begin())[I]);
  return ObjectID::fromOpaqueData(static_cast<const uint64_t *>(begin())[I]);
}

struct OnDiskGraphDB::Impl {
  std::string Dir;
  std::string HashName;
  unsigned HashSize = 0;
  HashKind Kind = HashKind::SHA256;
  std::unique_ptr<HashTrie> Index;
  std::unique_ptr<StoreFile> Data;
  OnDiskGraphDB *Upstream = nullptr;
  FaultInPolicy Policy = FaultInPolicy::FullTree;
  uint64_t DataCapacity = 0;

  Error dataError(uint64_t Offset, ObjectID ID, const std::string &What) const {
    return createFileError(Data->path(),
                           createError(ErrorKind::Corrupt,
                                       "at offset " + hexNumber(Offset) + ": " + What +
                                           " (object " + hexNumber(ID.getOpaqueData()) + ")"));
  }
  Error badID(ObjectID ID) const {
    return createStringError(std::errc::invalid_argument,
                             "invalid object ID " + hexNumber(ID.getOpaqueData()) + " for '" + Dir +
                                 "'");
  }

  enum class Fault : uint8_t { None, Outside, Owner, Flags, RefCount, DataSize, Extent, Nul, Ref };

  /// Bounds and consistency of the data record at Offset owned by ID, with
  /// nothing but comparisons on the way, so that loads stay short. The NUL
  /// after the data is checked only with CheckNul (by validation): on a load
  /// it would cost a cache miss for nothing but damage, and a damaged NUL
  /// cannot lead a reader out of the record's bytes.
  Fault checkRecordFast(ObjectID ID, uint64_t Offset, bool CheckNul, uint32_t &BadRef) const {
    if (Offset < StoreHeaderSize || Offset % 8 != 0 ||
        !Data->inUsedSpace(Offset, sizeof(DataRecord)))
      return Fault::Outside;
    const auto *R = reinterpret_cast<const DataRecord *>(Data->base() + Offset);
    if (R->Owner != ID.getOpaqueData())
      return Fault::Owner;
    if (R->Flags & ~FourByteRefs)
      return Fault::Flags;
    uint64_t Width = (R->Flags & FourByteRefs) ? 4 : 8;
    uint64_t Room = Data->usedSize() - Offset - sizeof(DataRecord);
    if (R->NumRefs > Room / Width)
      return Fault::RefCount;
    uint64_t RefBytes = align8(R->NumRefs * Width);
    if (R->DataSize >= Room - RefBytes)
      return Fault::DataSize;
    uint64_t Total = sizeof(DataRecord) + RefBytes + align8(R->DataSize + 1);
    if (!Data->inUsedSpace(Offset, Total))
      return Fault::Extent;
    const char *Refs = Data->base() + Offset + sizeof(DataRecord);
    if (CheckNul && Refs[RefBytes + R->DataSize] != 0)
      return Fault::Nul;
    for (uint32_t I = 0; I < R->NumRefs; ++I) {
      uint64_t Ref;
      if (Width == 4) {
        uint32_t V;
        std::memcpy(&V, Refs + 4 * I, 4);
        Ref = V;
      } else {
        std::memcpy(&Ref, Refs + 8 * I, 8);
      }
      if (!Index->isRecord(Ref)) {
        BadRef = I;
        return Fault::Ref;
      }
    }
    return Fault::None;
  }

  [[gnu::cold, gnu::noinline]] Error recordError(Fault F, ObjectID ID, uint64_t Offset,
                                                 uint32_t BadRef) const {
    if (F == Fault::Outside)
      return createFileError(
          Index->path(),
          createError(ErrorKind::Corrupt,
                      "at offset " + hexNumber(ID.getOpaqueData()) + ": object's data offset " +
                          hexNumber(Offset) + " is outside the data file"));
    const auto *R = reinterpret_cast<const DataRecord *>(Data->base() + Offset);
    uint64_t Width = (R->Flags & FourByteRefs) ? 4 : 8;
    switch (F) {
    case Fault::Owner:
      return dataError(Offset, ID, "record belongs to object " + hexNumber(R->Owner));
    case Fault::Flags:
      return dataError(Offset, ID, "unknown record flags " + hexNumber(R->Flags));
    case Fault::RefCount:
      return dataError(Offset, ID, "reference count " + std::to_string(R->NumRefs) +
                                       " runs past the end of the data file");
    case Fault::DataSize:
      return dataError(Offset, ID, "data size " + std::to_string(R->DataSize) +
                                       " runs past the end of the data file");
    case Fault::Extent:
      return dataError(Offset, ID, "record runs past the end of the data file");
    case Fault::Nul:
      return dataError(Offset, ID, "data is not followed by a NUL byte");
    default: {
      const char *Refs = Data->base() + Offset + sizeof(DataRecord);
      uint64_t Ref = 0;
      std::memcpy(&Ref, Refs + Width * BadRef, Width);
      return dataError(Offset, ID, "reference " + std::to_string(BadRef) + " (" + hexNumber(Ref) +
                                       ") is not an object ID");
    }
    }
  }

  Expected<const DataRecord *> checkRecord(ObjectID ID, uint64_t Offset,
                                           bool CheckNul = false) const {
    uint32_t BadRef = 0;
    Fault F = checkRecordFast(ID, Offset, CheckNul, BadRef);
    if (F != Fault::None) [[unlikely]]
      return recordError(F, ID, Offset, BadRef);
    return reinterpret_cast<const DataRecord *>(Data->base() + Offset);
  }

  /// Writes the record and publishes it by setting the index record's data
  /// word from 0 to the record's offset.
  Error storeRecord(ObjectID ID, std::span<const ObjectID> Refs, std::span<const char> Bytes) {
    bool Narrow = true;
    for (size_t I = 0; I < Refs.size(); ++I) {
      uint64_t R = Refs[I].getOpaqueData();
      if (!Index->isRecord(R))
        return createStringError(std::errc::invalid_argument,
                                 "reference " + std::to_string(I) + " (" + hexNumber(R) +
                                     ") is not an object ID of '" + Dir + "'");
      Narrow &= R <= UINT32_MAX;
    }
    if (Refs.size() > UINT32_MAX || Bytes.size() > DataCapacity)
      return createStringError(std::errc::file_too_large,
                               "object too large for '" + Dir + "'");
    uint64_t Width = Narrow ? 4 : 8;
    uint64_t RefBytes = align8(Refs.size() * Width);
    uint64_t Total = sizeof(DataRecord) + RefBytes + align8(Bytes.size() + 1);
    Expected<uint64_t> Off = Data->allocateLocal(Total);
    if (!Off)
      return Off.takeError();
    char *P = Data->base() + *Off;
    DataRecord R{ID.getOpaqueData(), static_cast<uint32_t>(Refs.size()),
                 Narrow ? FourByteRefs : 0, Bytes.size()};
    std::memcpy(P, &R, sizeof(R));
    char *RefOut = P + sizeof(DataRecord);
    for (size_t I = 0; I < Refs.size(); ++I) {
      uint64_t V = Refs[I].getOpaqueData();
      if (Narrow) {
        uint32_t N = static_cast<uint32_t>(V);
        std::memcpy(RefOut + 4 * I, &N, 4);
      } else {
        std::memcpy(RefOut + 8 * I, &V, 8);
      }
    }
    if (!Bytes.empty())
      std::memcpy(RefOut + RefBytes, Bytes.data(), Bytes.size());
    // The NUL and padding are already zero: fresh space is never reused.
    uint64_t Expected = 0;
    Index->value(ID.getOpaqueData())
        .compare_exchange_strong(Expected, *Off, std::memory_order_release,
                                 std::memory_order_relaxed);
    // A lost race leaves this record unreachable; the winner's is the object.
    return Error::success();
  }

  Expected<std::optional<ObjectHandle>> loadLocal(ObjectID ID) const {
    if (!Index->isRecord(ID.getOpaqueData()))
      return badID(ID);
    uint64_t Off = Index->value(ID.getOpaqueData()).load(std::memory_order_acquire);
    if (Off == 0)
      return std::nullopt;
    Expected<const DataRecord *> R = checkRecord(ID, Off);
    if (!R)
      return R.takeError();
    return ObjectHandle::fromOpaqueData(reinterpret_cast<uint64_t>(*R));
  }

  Expected<std::optional<ObjectHandle>> faultIn(OnDiskGraphDB &Self, ObjectID ID);
};

OnDiskGraphDB::OnDiskGraphDB() : I(std::make_unique<Impl>()) {}
OnDiskGraphDB::~OnDiskGraphDB() = default;

Expected<std::unique_ptr<OnDiskGraphDB>> OnDiskGraphDB::open(std::string_view Dir,
                                                             std::string_view HashName,
                                                             unsigned HashSize,
                                                             OnDiskGraphDB *Upstream,
                                                             FaultInPolicy Policy,
                                                             StoreAccess Access) {
  std::optional<HashKind> Kind = getHashKind(HashName, HashSize);
  if (!Kind)
    return createStringError(std::errc::invalid_argument,
                             "unsupported hash " + std::string(HashName) + " (" +
                                 std::to_string(HashSize) + " bytes) for '" + std::string(Dir) +
                                 "'");
  if (Upstream && (Upstream->getHashName() != HashName || Upstream->getHashSize() != HashSize))
    return createStringError(std::errc::invalid_argument,
                             "upstream database '" + Upstream->getDirectory() +
                                 "' uses another hash than '" + std::string(Dir) + "'");
  Expected<DirHandle> DirFD =
      DirHandle::open(std::string(Dir), /*FollowLink=*/false, Access == StoreAccess::Create);
  if (!DirFD)
    return DirFD.takeError();
  std::unique_ptr<OnDiskGraphDB> DB(new OnDiskGraphDB());
  Impl &D = *DB->I;
  D.Dir = std::string(Dir);
  D.HashName = std::string(HashName);
  D.HashSize = HashSize;
  D.Kind = *Kind;
  D.Upstream = Upstream;
  D.Policy = Policy;
  faults::Capacities Cap = faults::capacities();
  D.DataCapacity = Cap.Data;
  Expected<std::unique_ptr<HashTrie>> Index =
      HashTrie::open(*DirFD, IndexName, std::string_view("VORNIDX\0", 8), "graph index", HashName,
                     HashSize, IndexRootBits, Cap.Index, Access);
  if (!Index)
    return Index.takeError();
  D.Index = std::move(*Index);
  StoreFileKind DataKind{std::string_view("VORNDAT\0", 8), "graph data", 0, StoreHeaderSize};
  Expected<std::unique_ptr<StoreFile>> Data = StoreFile::open(
      *DirFD, DataName, DataKind, HashName, HashSize, Cap.Data, true, Access);
  if (!Data)
    return Data.takeError();
  D.Data = std::move(*Data);
  // Objects are written into per-thread chunks of up to one large page.
  D.Data->setChunking(64 * 1024, 2 << 20, true, true);
  return DB;
}

Expected<ObjectID> OnDiskGraphDB::getReference(std::span<const uint8_t> Digest) {
  Expected<uint64_t> R = I->Index->insert(Digest, 0);
  if (!R)
    return R.takeError();
  return ObjectID::fromOpaqueData(*R);
}

std::optional<ObjectID> OnDiskGraphDB::getExistingReference(std::span<const uint8_t> Digest) const {
  if (std::optional<uint64_t> R = I->Index->find(Digest))
    return ObjectID::fromOpaqueData(*R);
  return std::nullopt;
}

std::span<const uint8_t> OnDiskGraphDB::getDigest(ObjectID ID) const {
  if (!I->Index->isRecord(ID.getOpaqueData()))
    return {};
  return I->Index->digestSpan(ID.getOpaqueData());
}

ObjectPresence OnDiskGraphDB::getObjectPresence(ObjectID ID, bool CheckUpstream) const {
  if (!I->Index->isRecord(ID.getOpaqueData()))
    return ObjectPresence::Missing;
  if (I->Index->value(ID.getOpaqueData()).load(std::memory_order_acquire) != 0)
    return ObjectPresence::InPrimaryDB;
  if (!CheckUpstream || !I->Upstream)
    return ObjectPresence::Missing;
  std::optional<ObjectID> UID = I->Upstream->getExistingReference(getDigest(ID));
  if (UID && I->Upstream->getObjectPresence(*UID, false) != ObjectPresence::Missing)
    return ObjectPresence::OnlyInUpstreamDB;
  return ObjectPresence::Missing;
}

Expected<std::optional<ObjectHandle>> OnDiskGraphDB::load(ObjectID ID) {
  Expected<std::optional<ObjectHandle>> H = I->loadLocal(ID);
  if (!H || H->has_value() || !I->Upstream)
    return H;
  return I->faultIn(*this, ID);
}

// Copies ID's node (and, for FullTree, everything below it that is missing
// here) from the upstream database. Children are stored before their
// parents, so with FullTree a present node always has its graph here too.
Expected<std::optional<ObjectHandle>> OnDiskGraphDB::Impl::faultIn(OnDiskGraphDB &Self,
                                                                   ObjectID Root) {
  struct Frame {
    ObjectID Local;
    ObjectHandle Up;
    std::vector<ObjectID> Refs; // translated to this database
    size_t Next = 0;
  };
  std::vector<Frame> Stack;
  auto Push = [&](ObjectID Local) -> Expected<bool> {
    std::optional<ObjectID> UID = Upstream->getExistingReference(Self.getDigest(Local));
    if (!UID)
      return false;
    Expected<std::optional<ObjectHandle>> UH = Upstream->I->loadLocal(*UID);
    if (!UH)
      return UH.takeError();
    if (!*UH)
      return false;
    Frame F{Local, **UH, {}, 0};
    InternalRefArray URefs = Upstream->getInternalRefs(**UH);
    F.Refs.reserve(URefs.size());
    for (size_t J = 0; J < URefs.size(); ++J) {
      Expected<ObjectID> R = Self.getReference(Upstream->getDigest(URefs[J]));
      if (!R)
        return R.takeError();
      F.Refs.push_back(*R);
    }
    Stack.push_back(std::move(F));
    return true;
  };
  Expected<bool> Found = Push(Root);
  if (!Found)
    return Found.takeError();
  if (!*Found)
    return std::nullopt;
  while (!Stack.empty()) {
    Frame &F = Stack.back();
    if (Policy == FaultInPolicy::FullTree && F.Next < F.Refs.size()) {
      ObjectID Child = F.Refs[F.Next++];
      if (Index->value(Child.getOpaqueData()).load(std::memory_order_acquire) != 0)
        continue;
      if (Expected<bool> P = Push(Child); !P)
        return P.takeError();
      continue;
    }
    if (Error E = storeRecord(F.Local, F.Refs, Upstream->getObjectData(F.Up)))
      return E;
    Stack.pop_back();
  }
  return loadLocal(Root);
}

Error OnDiskGraphDB::store(ObjectID ID, std::span<const ObjectID> Refs, std::span<const char> Data) {
  if (!I->Index->isRecord(ID.getOpaqueData()))
    return I->badID(ID);
  if (I->Index->value(ID.getOpaqueData()).load(std::memory_order_acquire) != 0)
    return Error::success();
  return I->storeRecord(ID, Refs, Data);
}

std::span<const char> OnDiskGraphDB::getObjectData(ObjectHandle H) const {
  const DataRecord &R = recordAt(H);
  uint64_t Width = (R.Flags & FourByteRefs) ? 4 : 8;
  const char *P = reinterpret_cast<const char *>(&R) + sizeof(DataRecord) +
                  align8(R.NumRefs * Width);
  return {P, R.DataSize};
}

InternalRefArray OnDiskGraphDB::getInternalRefs(ObjectHandle H) const {
  const DataRecord &R = recordAt(H);
  if (R.NumRefs == 0)
    return {};
  uint64_t Start = reinterpret_cast<uint64_t>(&R) + sizeof(DataRecord);
  return {Start | ((R.Flags & FourByteRefs) ? 2u : 0u), R.NumRefs};
}

ObjectID OnDiskGraphDB::getObjectID(ObjectHandle H) const {
  return ObjectID::fromOpaqueData(recordAt(H).Owner);
}

OnDiskGraphDB *OnDiskGraphDB::getUpstream() const { return I->Upstream; }

uint64_t OnDiskGraphDB::getStorageSize() const {
  return I->Index->file().usedSize() + I->Data->usedSize();
}

Expected<OnDiskGraphDB::ContentTotals> OnDiskGraphDB::getContentTotals() const {
  ContentTotals T;
  Error E = I->Index->validate([&](uint64_t Rec) -> Error {
    ++T.IndexRecords;
    T.RecordBytes += I->Index->recordSize();
    uint64_t Off = I->Index->value(Rec).load(std::memory_order_acquire);
    if (Off == 0)
      return Error::success();
    Expected<const DataRecord *> R =
        I->checkRecord(ObjectID::fromOpaqueData(Rec), Off, /*CheckNul=*/false);
    if (!R)
      return R.takeError();
    uint64_t Width = ((*R)->Flags & FourByteRefs) ? 4 : 8;
    ++T.Objects;
    T.LogicalBytes += (*R)->DataSize + uint64_t((*R)->NumRefs) * I->HashSize;
    T.RecordBytes += sizeof(DataRecord) + align8((*R)->NumRefs * Width) + align8((*R)->DataSize + 1);
    return Error::success();
  });
  if (E)
    return E;
  return T;
}

Error OnDiskGraphDB::forEachStoredObject(
    function_ref<Error(std::span<const uint8_t> Digest)> Fn) const {
  return I->Index->validate([&](uint64_t Rec) -> Error {
    if (I->Index->value(Rec).load(std::memory_order_acquire) == 0)
      return Error::success();
    return Fn(I->Index->digestSpan(Rec));
  });
}

Expected<uint64_t> OnDiskGraphDB::getRecordBytes() const {
  Expected<ContentTotals> T = getContentTotals();
  if (!T)
    return T.takeError();
  return T->RecordBytes;
}

Error OnDiskGraphDB::validate(bool Deep) const {
  for (const StoreFile *F : {&I->Index->file(), I->Data.get()}) {
    Expected<uint64_t> Size = F->file().querySize();
    if (!Size)
      return Size.takeError();
    if (F->usedSize() > *Size)
      return createFileError(
          F->path(), createError(ErrorKind::Corrupt,
                                 "at offset 48: allocation pointer " +
                                     std::to_string(F->usedSize()) +
                                     " is beyond the end of the file (" +
                                     std::to_string(*Size) + " bytes)"));
  }
  std::vector<uint8_t> Digest(I->HashSize);
  return I->Index->validate([&](uint64_t Rec) -> Error {
    ObjectID ID = ObjectID::fromOpaqueData(Rec);
    uint64_t Off = I->Index->value(Rec).load(std::memory_order_acquire);
    if (Off == 0)
      return Error::success();
    Expected<const DataRecord *> R = I->checkRecord(ID, Off, /*CheckNul=*/true);
    if (!R)
      return R.takeError();
    if (!Deep)
      return Error::success();
    ObjectHandle H = ObjectHandle::fromOpaqueData(reinterpret_cast<uint64_t>(*R));
    InternalRefArray Refs = getInternalRefs(H);
    // Readers follow every reference: each must be stored (here, or in the
    // generation it is faulted in from).
    for (size_t J = 0; J < Refs.size(); ++J)
      if (getObjectPresence(Refs[J], true) == ObjectPresence::Missing)
        return I->dataError(Off, ID,
                            "reference " + std::to_string(J) + " (" +
                                hexNumber(Refs[J].getOpaqueData()) + ") names an object that is not "
                                "stored");
    hashObject(
        I->Kind, Refs.size(), [&](size_t J) { return getDigest(Refs[J]); }, getObjectData(H),
        Digest.data());
    std::span<const uint8_t> Stored = getDigest(ID);
    if (std::memcmp(Digest.data(), Stored.data(), I->HashSize) != 0)
      return I->dataError(Off, ID,
                          "content hashes to " + toHex(Digest) + ", not to its digest " +
                              toHex(Stored));
    return Error::success();
  });
}

const std::string &OnDiskGraphDB::getHashName() const { return I->HashName; }
unsigned OnDiskGraphDB::getHashSize() const { return I->HashSize; }
const std::string &OnDiskGraphDB::getDirectory() const { return I->Dir; }

std::vector<uint8_t> computeObjectDigest(std::string_view HashName,
                                         std::span<const std::span<const uint8_t>> RefDigests,
                                         std::span<const char> Data) {
  HashKind K = HashName == "SHA1" ? HashKind::SHA1 : HashKind::SHA256;
  std::vector<uint8_t> Out(getDigestSize(K));
  hashObject(
      K, RefDigests.size(), [&](size_t J) { return RefDigests[J]; }, Data, Out.data());
  return Out;
}

} // namespace vorn::cas::ondisk
