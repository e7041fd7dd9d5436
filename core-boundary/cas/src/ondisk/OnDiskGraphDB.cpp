#include "vorn/cas/ondisk/OnDiskGraphDB.h"

#include "Capacity.h"
#include "DataRecord.h"
#include "HashTrie.h"
#include "StoreDirectory.h"
#include "VerifiedRecords.h"
#include "vorn/cas/ondisk/ObjectDigest.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/Path.h"
#include "vorn/cas/ondisk/StoreFaults.h"
#include "vorn/support/Hex.h"

#include <algorithm>
#include <cstring>
#include <sys/uio.h>
#include <vector>

namespace vorn::cas::ondisk {

namespace {

// An index record's value names the stripe and the offset of the object's
// data record: 8 * (offset + stripe), offsets being multiples of 8. So each
// stripe holds at most 4 GiB, the pool 32 GiB.
static_assert(DataStripes == 8);
struct DataLocation {
  unsigned Stripe;
  uint64_t Offset;
};
DataLocation locate(uint64_t Value) {
  return {static_cast<unsigned>((Value >> 3) & 7), (Value >> 3) & ~uint64_t(7)};
}
uint64_t locationValue(unsigned Stripe, uint64_t Offset) { return (Offset + Stripe) << 3; }
constexpr uint64_t MaxStripeOffset = (HashTrie::MaxValue >> 3) - 8;
// Records with this much data or more that would extend the file are
// written with one pwritev from the caller's bytes instead of through the
// mapping: their pages are filled by that copy, not zeroed by a growth first.
constexpr uint64_t DirectWriteMin = 32 * 1024;
// A stripe's pages are made ready ahead of its writers once an instance has
// stored this much in large records there (records of small objects alone
// start nothing: many writers of small records are limited by how fast the
// kernel hands out fresh pages at all, and a thread preparing them only
// competes with them); the space grown ahead and left unused at the end is
// at most PrepareAhead per stripe.
constexpr uint64_t PrepareAhead = 1 << 20, PrepareAfter = 1 << 20;


// Bytes from a record's start that every load asks for at once (the header
// and the first bytes of the data), and that a checksum asks for at once
// beyond those (past that the processor's own prefetching keeps up).
constexpr uint64_t HeadPrefetch = 256;
constexpr uint64_t CheckPrefetch = 4096;

/// Requests the cache lines of [P, P + Size) without waiting for them.
/// Prefetches never fault, so a line past the file's end costs nothing.
inline void prefetchLines(const char *P, uint64_t Size) {
  uintptr_t Line = reinterpret_cast<uintptr_t>(P) & ~uintptr_t(63);
  uintptr_t End = reinterpret_cast<uintptr_t>(P) + Size;
  for (; Line < End; Line += 64)
    __builtin_prefetch(reinterpret_cast<const void *>(Line));
}

// A loaded object's handle: its data location (index value / 8) in the
// upper half, its ObjectID / 8 in the lower. Records do not name their
// object, so the handle carries it. Never 0: a stored value is not.
ObjectHandle handleOf(ObjectID ID, uint64_t Value) {
  return ObjectHandle::fromOpaqueData((Value >> 3) << 32 | ID.getOpaqueData() / 8);
}
uint64_t valueOf(ObjectHandle H) { return (H.getOpaqueData() >> 32) << 3; }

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
  std::unique_ptr<StoreFile> Stripes[DataStripes];
  /// Each stripe's mapping, which never moves while the instance is open.
  const char *StripeBase[DataStripes] = {};
  std::unique_ptr<VerifiedRecords> Verified;
  OnDiskGraphDB *Upstream = nullptr;
  FaultInPolicy Policy = FaultInPolicy::FullTree;
  uint64_t DataCapacity = 0;

  /// The object's digest, as its CAS ID shows it, and its ID.
  std::string objectName(ObjectID ID) const {
    if (!Index->isRecord(ID.getOpaqueData()))
      return hexNumber(ID.getOpaqueData());
    return toHex(Index->digestSpan(ID.getOpaqueData())) + ", ID " + hexNumber(ID.getOpaqueData());
  }
  Error dataError(const StoreFile *Data, uint64_t Offset, ObjectID ID,
                  const std::string &What) const {
    return createFileError(Data->path(),
                           createError(ErrorKind::Corrupt,
                                       "at offset " + hexNumber(Offset) + ": " + What + " (object " +
                                           objectName(ID) + ")"));
  }
  Error badID(ObjectID ID) const {
    return createStringError(std::errc::invalid_argument,
                             "invalid object ID " + hexNumber(ID.getOpaqueData()) + " for '" + Dir +
                                 "'");
  }

  enum class Fault : uint8_t { None, Outside, Form, RefCount, DataSize, Extent, Nul, Ref, Check };

  /// A loaded object's record: its header was checked when it was loaded.
  const char *recordOf(ObjectHandle H) const {
    DataLocation L = locate(valueOf(H));
    return StripeBase[L.Stripe] + L.Offset;
  }

  /// Bounds and consistency of the data record at Offset owned by ID, then
  /// its checksum, which the owner's ID seeds (so a value naming another
  /// object's record fails it). The bounds come first, with nothing but comparisons, so
  /// that damage never leads a reader out of the space handed out. The NUL
  /// after the data is checked only with CheckNul (by validation): the
  /// checksum leaves it out, and a damaged NUL cannot lead a reader astray.
  /// A load (Remember) skips the references and the checksum of a record
  /// this instance checked before, and remembers one it checks; validation
  /// always checks everything. Storing remembers nothing: a caller that
  /// changed its bytes while they were stored leaves a record that fails.
  Fault checkRecordFast(ObjectID ID, const StoreFile *Data, uint64_t Offset, bool CheckNul,
                        bool Remember, uint32_t &BadRef) const {
    if (Offset < StoreHeaderSize || Offset % 8 != 0 ||
        !Data->inUsedSpace(Offset, RecordShape::SmallHeader))
      return Fault::Outside;
    const char *P = Data->base() + Offset;
    // The record is most likely far from every cache: ask for the lines a
    // load reads next (the start of the data, which the caller reads) while
    // the header's line comes in, rather than one miss after the other, and
    // look up whether it was checked meanwhile.
    prefetchLines(P, HeadPrefetch);
    bool Known = Remember && Verified->contains(ID.getOpaqueData());
    if (record::isLarge(P) && !Data->inUsedSpace(Offset, RecordShape::LargeHeader))
      return Fault::Extent;
    RecordShape S = record::readShape(P);
    // Writers take the smallest form that holds the object.
    if (S.Large && !RecordShape::choose(S.NumRefs, S.DataSize, S.FourByteRefs).Large)
      return Fault::Form;
    uint64_t Room = Data->usedSize() - Offset - S.headerSize();
    if (S.NumRefs > Room / S.refWidth())
      return Fault::RefCount;
    if (S.DataSize >= Room - S.refBytes())
      return Fault::DataSize;
    if (!Data->inUsedSpace(Offset, S.totalSize()))
      return Fault::Extent;
    const char *Refs = P + S.headerSize();
    if (CheckNul && P[S.dataOffset() + S.DataSize] != 0)
      return Fault::Nul;
    if (Known)
      return Fault::None;
    // The checksum reads the whole record: its lines at once.
    if (S.totalSize() > HeadPrefetch)
      prefetchLines(P + HeadPrefetch, std::min(S.totalSize(), CheckPrefetch) - HeadPrefetch);
    for (uint32_t I = 0; I < S.NumRefs; ++I) {
      uint64_t Ref = S.FourByteRefs ? record::load32(Refs + 4 * I) : record::load64(Refs + 8 * I);
      if (!Index->isRecord(Ref)) {
        BadRef = I;
        return Fault::Ref;
      }
    }
    if (record::storedCheck(P) !=
        record::computeCheck(uint32_t(ID.getOpaqueData() / 8), P, S,
                             record::hashData(P + S.dataOffset(), S.DataSize)))
      return Fault::Check;
    if (Remember)
      Verified->insert(ID.getOpaqueData());
    return Fault::None;
  }

  [[gnu::cold, gnu::noinline]] Error recordError(Fault F, ObjectID ID, const StoreFile *Data,
                                                 uint64_t Offset, uint32_t BadRef) const {
    if (F == Fault::Outside)
      return createFileError(
          Index->path(),
          createError(ErrorKind::Corrupt,
                            "at offset " + hexNumber(ID.getOpaqueData()) + ": data offset " +
                                hexNumber(Offset) + " of object " + objectName(ID) +
                                " is outside the data file '" + Data->path() + "'"));
    const char *P = Data->base() + Offset;
    // Unless the large form's header runs out of the file, it lies inside.
    RecordShape S;
    if (F != Fault::Extent)
      S = record::readShape(P);
    switch (F) {
    case Fault::Form:
      return dataError(Data, Offset, ID,
                       "record shape " + hexNumber(record::load32(P + 4)) +
                           " takes the large form for an object the small form holds");
    case Fault::RefCount:
      return dataError(Data, Offset, ID, "reference count " + std::to_string(S.NumRefs) +
                                             " runs past the end of the data file");
    case Fault::DataSize:
      return dataError(Data, Offset, ID, "data size " + std::to_string(S.DataSize) +
                                             " runs past the end of the data file");
    case Fault::Extent:
      return dataError(Data, Offset, ID, "record runs past the end of the data file");
    case Fault::Nul:
      return dataError(Data, Offset, ID, "data is not followed by a NUL byte");
    case Fault::Check:
      return dataError(Data, Offset, ID, "record is damaged: checksum mismatch");
    default: {
      const char *Refs = P + S.headerSize();
      uint64_t Ref = S.FourByteRefs ? record::load32(Refs + 4 * BadRef)
                                    : record::load64(Refs + 8 * BadRef);
      return dataError(Data, Offset, ID,
                       "reference " + std::to_string(BadRef) + " (" + hexNumber(Ref) +
                           ") is not an object ID");
    }
    }
  }

  /// checkRecordFast, with the fault as an error, for the record an index
  /// value names. Loads remember what they checked; validation (CheckNul)
  /// checks afresh every time.
  Expected<const char *> checkRecord(ObjectID ID, uint64_t Value, bool CheckNul = false) const {
    uint32_t BadRef = 0;
    DataLocation L = locate(Value);
    const StoreFile *Data = Stripes[L.Stripe].get();
    Fault F = checkRecordFast(ID, Data, L.Offset, CheckNul, /*Remember=*/!CheckNul, BadRef);
    if (F != Fault::None) [[unlikely]]
      return recordError(F, ID, Data, L.Offset, BadRef);
    return Data->base() + L.Offset;
  }

  bool stripeHasRoomFor(unsigned S, uint64_t Size) const {
    return Stripes[S]->hasRoomFor(Size) && Stripes[S]->usedSize() + Size <= MaxStripeOffset;
  }

  /// The first stripe from First on (cyclically) with room for Size bytes.
  std::optional<unsigned> stripeWithRoom(unsigned First, uint64_t Size) const {
    for (unsigned K = 0; K < DataStripes; ++K)
      if (unsigned S = (First + K) % DataStripes; stripeHasRoomFor(S, Size))
        return S;
    return std::nullopt;
  }

  /// Writes the record and publishes it by setting the index record's data
  /// word from 0 to the record's offset. It goes to the stripe of this
  /// thread's writer ticket, or when that is full to the next one with
  /// room; a stripe that others fill meanwhile hands it on the same way.
  /// DataHash is record::hashData of Bytes.
  Error storeRecord(ObjectID ID, std::span<const ObjectID> Refs, std::span<const char> Bytes,
                    uint64_t DataHash) {
    bool Narrow = true;
    for (size_t I = 0; I < Refs.size(); ++I) {
      uint64_t R = Refs[I].getOpaqueData();
      if (!Index->isRecord(R))
        return createStringError(std::errc::invalid_argument,
                                 "reference " + std::to_string(I) + " (" + hexNumber(R) +
                                     ") is not an object ID of '" + Dir + "'");
      Narrow &= R <= UINT32_MAX;
    }
    if (Refs.size() > RecordShape::MaxRefs || Bytes.size() > DataCapacity ||
        ID.getOpaqueData() / 8 > UINT32_MAX)
      return createStringError(std::errc::file_too_large,
                               "object too large for '" + Dir + "'");
    RecordShape S = RecordShape::choose(Refs.size(), Bytes.size(), Narrow);
    unsigned Own = static_cast<unsigned>(Stripes[0]->writerTicket() % DataStripes);
    unsigned Stripe = stripeWithRoom(Own, S.totalSize()).value_or(Own);
    for (unsigned Tried = 1;; ++Tried) {
      Expected<uint64_t> Offset = writeRecord(Stripe, ID, Refs, Narrow, Bytes, DataHash, S);
      if (Offset) {
        uint64_t Expected = 0;
        Index->value(ID.getOpaqueData())
            .compare_exchange_strong(Expected, locationValue(Stripe, *Offset),
                                     std::memory_order_release, std::memory_order_relaxed);
        // A lost race leaves this record unreachable; the winner's is the
        // object.
        return Error::success();
      }
      // Filled since it was chosen: the next one with room, if any, takes
      // the record. Any other failure (a full disk) is the answer.
      std::optional<unsigned> Next;
      if (Tried < DataStripes && !stripeHasRoomFor(Stripe, S.totalSize()))
        Next = stripeWithRoom(Stripe + 1, S.totalSize());
      if (!Next)
        return Offset.takeError();
      consumeError(Offset.takeError());
      Stripe = *Next;
    }
  }

  /// Writes the record of shape S into stripe Stripe (unpublished) and
  /// answers its offset there.
  Expected<uint64_t> writeRecord(unsigned Stripe, ObjectID ID, std::span<const ObjectID> Refs,
                                 bool Narrow, std::span<const char> Bytes, uint64_t DataHash,
                                 const RecordShape &S) {
    StoreFile &Data = *Stripes[Stripe];
    if (int E = faults::injected(faults::Operation::Allocate, Data.path().c_str()))
      return createFileError(Data.path(), std::error_code(E, std::generic_category()));
    // Large records are written with one call from the caller's bytes,
    // unless the stripe's preparer has their pages ready: then they are
    // copied through the mapping like the others.
    bool Direct = Bytes.size() >= DirectWriteMin && !Data.hasPreparedRoomFor(S.totalSize());
    std::vector<char> Head(Direct ? S.dataOffset() : 0);
    uint64_t Offset = 0;
    char *P = Head.data();
    if (!Direct) {
      Expected<uint64_t> Off = Data.allocateLocal(S.totalSize());
      if (!Off)
        return Off.takeError();
      Offset = *Off;
      P = Data.base() + Offset;
    }
    record::writeHeader(P, S);
    char *RefOut = P + S.headerSize();
    for (size_t I = 0; I < Refs.size(); ++I) {
      uint64_t V = Refs[I].getOpaqueData();
      if (Narrow) {
        uint32_t N = static_cast<uint32_t>(V);
        std::memcpy(RefOut + 4 * I, &N, 4);
      } else {
        std::memcpy(RefOut + 8 * I, &V, 8);
      }
    }
    // The checksum is of the caller's bytes, so the record's own are
    // written once and not read back.
    uint32_t Check =
        record::computeCheck(static_cast<uint32_t>(ID.getOpaqueData() / 8), P, S, DataHash);
    std::memcpy(P, &Check, 4);
    if (Direct) {
      // Header and references, the caller's bytes, then the NUL and the
      // padding, which a record written at the file's end writes itself.
      static const char Zeros[8] = {};
      const iovec Pieces[] = {{P, Head.size()},
                              {const_cast<char *>(Bytes.data()), Bytes.size()},
                              {const_cast<char *>(Zeros),
                               S.totalSize() - S.dataOffset() - Bytes.size()}};
      // On failure the space stays unused and the object unstored.
      Expected<uint64_t> Off = Data.writeRecord(S.totalSize(), Pieces);
      if (!Off)
        return Off.takeError();
      Offset = *Off;
    } else {
      if (!Bytes.empty())
        std::memcpy(P + S.dataOffset(), Bytes.data(), Bytes.size());
      // The NUL and the padding are written too: space handed out in a data
      // file may hold the bytes of a record written at the file's end and
      // never published (its writer was killed, or lost the race for it).
      std::memset(P + S.dataOffset() + Bytes.size(), 0,
                  S.totalSize() - S.dataOffset() - Bytes.size());
    }
    // The index holds 8 * (offset + stripe) in 35 bits.
    if (Offset + S.totalSize() > MaxStripeOffset)
      return createFileError(Data.path(), createStringError(std::errc::file_too_large,
                                                            "data file is full: 4 GiB"));
    return Offset;
  }

  /// The handle of an object this instance checked before, when its
  /// record's bounds and shape still hold and it has the small form: a
  /// load's common case, in a few instructions, since the less work waits on
  /// the record's read the more of the next lookup the processor runs
  /// meanwhile. Empty for anything else, which loadLocal decides (and
  /// reports).
  std::optional<ObjectHandle> loadChecked(ObjectID ID) const {
    uint64_t Rec = ID.getOpaqueData();
    // A remembered ID was a sound index record whose value led to a record
    // that passed its checksum; the space it lies in is never given back and
    // a value once set never changes.
    if (!Verified->contains(Rec))
      return std::nullopt;
    uint64_t Value = Index->value(Rec).load(std::memory_order_acquire);
    DataLocation L = locate(Value);
    const StoreFile &Data = *Stripes[L.Stripe];
    uint64_t Limit = std::min(Data.usedSize(), Data.file().knownSize());
    if (L.Offset < StoreHeaderSize || L.Offset + RecordShape::SmallHeader > Limit)
      return std::nullopt;
    const char *P = StripeBase[L.Stripe] + L.Offset;
    if (record::isLarge(P))
      return std::nullopt;
    if (record::readShape(P).totalSize() > Limit - L.Offset)
      return std::nullopt;
    return handleOf(ID, Value);
  }

  Expected<std::optional<ObjectHandle>> loadLocal(ObjectID ID) const {
    if (!Index->isRecord(ID.getOpaqueData()))
      return badID(ID);
    uint64_t Value = Index->value(ID.getOpaqueData()).load(std::memory_order_acquire);
    if (Value == 0)
      return std::nullopt;
    Expected<const char *> R = checkRecord(ID, Value);
    if (!R)
      return R.takeError();
    return handleOf(ID, Value);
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
  D.DataCapacity = Cap.Data / DataStripes;
  Expected<std::unique_ptr<HashTrie>> Index =
      HashTrie::open(*DirFD, IndexName, std::string_view("VORNIDX\0", 8), "graph index", HashName,
                     HashSize, IndexRootBits, Cap.Index, Access);
  if (!Index)
    return Index.takeError();
  D.Index = std::move(*Index);
  D.Verified = std::make_unique<VerifiedRecords>(D.Index->file().file().capacity());
  // Each stripe records its number and the number of stripes, so that a
  // file out of place is refused.
  for (unsigned S = 0; S < DataStripes; ++S) {
    StoreFileKind DataKind{std::string_view("VORNDAT\0", 8), "graph data",
                           S | DataStripes << 8, StoreHeaderSize};
    Expected<std::unique_ptr<StoreFile>> Data =
        StoreFile::open(*DirFD, dataStripeName(S), DataKind, HashName, HashSize,
                        Cap.Data / DataStripes, FileUse::Appended, Access);
    if (!Data)
      return Data.takeError();
    D.Stripes[S] = std::move(*Data);
    D.StripeBase[S] = D.Stripes[S]->base();
    // Objects are written into per-thread chunks of 64 KiB, each grown into
    // the file just before its thread writes it (see MappedFile).
    D.Stripes[S]->setChunking(64 * 1024, 64 * 1024, false);
    // An instance that writes large records to a stripe has its next pages
    // made ready on a thread of its own (see PagePreparer).
    D.Stripes[S]->setPreparation(PrepareAhead, PrepareAfter);
  }
  return DB;
}

Expected<ObjectID> OnDiskGraphDB::getReference(std::span<const uint8_t> Digest) {
  Expected<uint64_t> R = I->Index->insert(Digest, 0);
  if (!R)
    return R.takeError();
  return ObjectID::fromOpaqueData(*R);
}

std::optional<ObjectID> OnDiskGraphDB::getExistingReference(std::span<const uint8_t> Digest) const {
  uint64_t R = I->Index->lookup(Digest);
  if (!R)
    return std::nullopt;
  return ObjectID::fromOpaqueData(R);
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

void OnDiskGraphDB::prefetch(std::span<const ObjectID> IDs) const {
  // First every index record, then (their values in by then, mostly) the
  // head of every data record.
  for (ObjectID ID : IDs)
    if (I->Index->isRecord(ID.getOpaqueData()))
      __builtin_prefetch(I->Index->digest(ID.getOpaqueData()) - 4);
  for (ObjectID ID : IDs) {
    if (!I->Index->isRecord(ID.getOpaqueData()))
      continue;
    uint64_t V = I->Index->value(ID.getOpaqueData()).load(std::memory_order_relaxed);
    DataLocation L = locate(V);
    const StoreFile *Data = I->Stripes[L.Stripe].get();
    if (V != 0 && Data && Data->inUsedSpace(L.Offset, RecordShape::SmallHeader))
      __builtin_prefetch(Data->base() + L.Offset);
  }
}

Expected<std::optional<ObjectHandle>> OnDiskGraphDB::load(ObjectID ID) {
  if (std::optional<ObjectHandle> H = I->loadChecked(ID)) [[likely]]
    return H;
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
    std::span<const char> Data = Upstream->getObjectData(F.Up);
    if (Error E = storeRecord(F.Local, F.Refs, Data, record::hashData(Data.data(), Data.size())))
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
  return I->storeRecord(ID, Refs, Data, record::hashData(Data.data(), Data.size()));
}

Expected<ObjectID> OnDiskGraphDB::storeObject(std::span<const uint8_t> Digest,
                                              std::span<const ObjectID> Refs,
                                              std::span<const char> Data) {
  // The index slot is most likely a cache miss: it comes in while the data
  // is hashed, which needs nothing from it.
  I->Index->prefetch(Digest);
  uint64_t DataHash = record::hashData(Data.data(), Data.size());
  Expected<uint64_t> R = I->Index->insert(Digest, 0);
  if (!R)
    return R.takeError();
  ObjectID ID = ObjectID::fromOpaqueData(*R);
  if (I->Index->value(*R).load(std::memory_order_acquire) != 0)
    return ID;
  if (Error E = I->storeRecord(ID, Refs, Data, DataHash))
    return E;
  return ID;
}

std::span<const char> OnDiskGraphDB::getObjectData(ObjectHandle H) const {
  const char *P = I->recordOf(H);
  RecordShape S = record::readShape(P);
  return {P + S.dataOffset(), S.DataSize};
}

InternalRefArray OnDiskGraphDB::getInternalRefs(ObjectHandle H) const {
  const char *P = I->recordOf(H);
  RecordShape S = record::readShape(P);
  if (S.NumRefs == 0)
    return {};
  uint64_t Start = reinterpret_cast<uint64_t>(P + S.headerSize());
  return {Start | (S.FourByteRefs ? 2u : 0u), S.NumRefs};
}

ObjectID OnDiskGraphDB::getObjectID(ObjectHandle H) const {
  return ObjectID::fromOpaqueData((H.getOpaqueData() & UINT32_MAX) * 8);
}

OnDiskGraphDB *OnDiskGraphDB::getUpstream() const { return I->Upstream; }

uint64_t OnDiskGraphDB::getStorageSize() const {
  uint64_t Used = I->Index->file().usedSize();
  for (const auto &S : I->Stripes)
    Used += S->usedSize();
  return Used;
}

Expected<OnDiskGraphDB::ContentTotals> OnDiskGraphDB::getContentTotals() const {
  ContentTotals T;
  Error E = I->Index->validate([&](uint64_t Rec) -> Error {
    ++T.IndexRecords;
    T.RecordBytes += I->Index->recordSize();
    uint64_t Value = I->Index->value(Rec).load(std::memory_order_acquire);
    if (Value == 0)
      return Error::success();
    Expected<const char *> R = I->checkRecord(ObjectID::fromOpaqueData(Rec), Value);
    if (!R)
      return R.takeError();
    RecordShape S = record::readShape(*R);
    ++T.Objects;
    T.LogicalBytes += S.DataSize + S.NumRefs * I->HashSize;
    T.RecordBytes += S.totalSize();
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
  std::vector<const StoreFile *> Files{&I->Index->file()};
  for (const auto &S : I->Stripes)
    Files.push_back(S.get());
  for (const StoreFile *F : Files) {
    // The pointer before the size: writers grow a file before they move its
    // pointer, so a size read afterwards is never below it, whatever other
    // writers do in between. Read the other way round, a growth in between
    // would look like a truncated file.
    uint64_t Used = F->allocEnd().load(std::memory_order_acquire);
    Expected<uint64_t> Size = F->file().querySize();
    if (!Size)
      return Size.takeError();
    if (Used > *Size)
      return createFileError(
          F->path(), createError(ErrorKind::Corrupt,
                                 "at offset 48: allocation pointer " + std::to_string(Used) +
                                     " is beyond the end of the file (" +
                                     std::to_string(*Size) + " bytes)"));
  }
  std::vector<uint8_t> Digest(I->HashSize);
  return I->Index->validate([&](uint64_t Rec) -> Error {
    ObjectID ID = ObjectID::fromOpaqueData(Rec);
    uint64_t Value = I->Index->value(Rec).load(std::memory_order_acquire);
    if (Value == 0)
      return Error::success();
    Expected<const char *> R = I->checkRecord(ID, Value, /*CheckNul=*/true);
    if (!R)
      return R.takeError();
    if (!Deep)
      return Error::success();
    DataLocation L = locate(Value);
    const StoreFile *Data = I->Stripes[L.Stripe].get();
    uint64_t Off = L.Offset;
    ObjectHandle H = handleOf(ID, Value);
    InternalRefArray Refs = getInternalRefs(H);
    // Readers follow every reference: each must be stored (here, or in the
    // generation it is faulted in from).
    for (size_t J = 0; J < Refs.size(); ++J)
      if (getObjectPresence(Refs[J], true) == ObjectPresence::Missing)
        return I->dataError(Data, Off, ID,
                            "reference " + std::to_string(J) + " (" +
                                hexNumber(Refs[J].getOpaqueData()) + ") names an object that is not "
                                "stored");
    hashObject(
        I->Kind, Refs.size(), [&](size_t J) { return getDigest(Refs[J]); }, getObjectData(H),
        Digest.data());
    std::span<const uint8_t> Stored = getDigest(ID);
    if (std::memcmp(Digest.data(), Stored.data(), I->HashSize) != 0)
      return I->dataError(Data, Off, ID,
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
