#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"

#include "Capacity.h"
#include "HashTrie.h"
#include "ObjectDigest.h"
#include "StoreDirectory.h"
#include "vorn/support/FileSystem.h"

#include <mutex>
#include <unistd.h>
#include <vector>

namespace vorn::cas::ondisk {

namespace {

constexpr std::string_view ActionsMagic("VORNKV\0\0", 8);

struct Generation {
  unsigned Number = 0;
  int LockFD = -1;
  std::unique_ptr<OnDiskGraphDB> DB;
  std::unique_ptr<HashTrie> Actions;

  Generation() = default;
  Generation(const Generation &) = delete;
  ~Generation() {
    Actions.reset();
    DB.reset();
    if (LockFD >= 0)
      ::close(LockFD);
  }
  uint64_t size() const { return DB->getStorageSize() + Actions->file().usedSize(); }
};

std::string hex(uint64_t V) {
  char Buf[24];
  std::snprintf(Buf, sizeof(Buf), "0x%llx", static_cast<unsigned long long>(V));
  return Buf;
}

} // namespace

struct UnifiedOnDiskCache::Impl {
  std::string Path;
  std::string HashName;
  unsigned HashSize = 0;
  HashKind Kind = HashKind::SHA256;
  FaultInPolicy Policy = FaultInPolicy::FullTree;
  mutable std::mutex LimitMutex;
  std::optional<uint64_t> SizeLimit;
  // The upstream generation is declared first so it outlives the primary,
  // whose database points at it.
  std::unique_ptr<Generation> Upstream;
  std::unique_ptr<Generation> Primary;
  bool Closed = false;

  std::array<uint8_t, 32> keyDigest(std::span<const uint8_t> Key) const {
    std::array<uint8_t, 32> D{};
    hashBytes(Kind, Key, D.data());
    return D;
  }

  Expected<std::unique_ptr<Generation>> openGeneration(unsigned N, int LockFD,
                                                       OnDiskGraphDB *UpstreamDB) {
    auto G = std::make_unique<Generation>();
    G->Number = N;
    G->LockFD = LockFD;
    std::string Dir = generationDir(Path, N);
    Expected<std::unique_ptr<OnDiskGraphDB>> DB =
        OnDiskGraphDB::open(Dir, HashName, HashSize, UpstreamDB, Policy);
    if (!DB)
      return DB.takeError();
    G->DB = std::move(*DB);
    Expected<std::unique_ptr<HashTrie>> A = HashTrie::open(
        joinPath(Dir, ActionsName), ActionsMagic, "action cache", HashName, HashSize,
        ActionRootBits, ActionFileCapacity);
    if (!A)
      return A.takeError();
    G->Actions = std::move(*A);
    return G;
  }

  bool exceeded() const {
    std::lock_guard<std::mutex> Guard(LimitMutex);
    return SizeLimit && Primary && Primary->size() > *SizeLimit;
  }

  // Starts generation N+1 for later openings when this instance's primary
  // is over the limit and still the newest.
  Error rotateIfExceeded() {
    if (!exceeded())
      return Error::success();
    Expected<std::vector<unsigned>> Gens = listGenerations(Path);
    if (!Gens)
      return Gens.takeError();
    if (!Gens->empty() && Gens->back() > Primary->Number)
      return Error::success();
    uint64_t Limit;
    {
      std::lock_guard<std::mutex> Guard(LimitMutex);
      Limit = SizeLimit.value_or(0);
    }
    return createGeneration(Path, Primary->Number + 1,
                            " (v1." + std::to_string(Primary->Number) + " holds " +
                                std::to_string(Primary->size()) + " bytes, limit " +
                                std::to_string(Limit) + ")");
  }

  Expected<ObjectID> checkedID(const Generation &G, uint64_t V, uint64_t Record) const {
    ObjectID ID = ObjectID::fromOpaqueData(V);
    if (G.DB->getDigest(ID).empty())
      return createFileError(G.Actions->path(),
                             createError(ErrorKind::Corrupt,
                                         "at offset " + hex(Record) +
                                             ": entry holds invalid object ID " + hex(V)));
    return ID;
  }

  // Brings an entry of the upstream generation forward; nothing when it has
  // none either.
  Expected<std::optional<ObjectID>> faultInEntry(std::span<const uint8_t> D) {
    if (!Upstream)
      return std::nullopt;
    std::optional<uint64_t> R = Upstream->Actions->find(D);
    if (!R)
      return std::nullopt;
    uint64_t V = Upstream->Actions->value(*R).load(std::memory_order_acquire);
    if (V == 0)
      return std::nullopt;
    Expected<ObjectID> UID = checkedID(*Upstream, V, *R);
    if (!UID)
      return UID.takeError();
    Expected<ObjectID> ID = Primary->DB->getReference(Upstream->DB->getDigest(*UID));
    if (!ID)
      return ID.takeError();
    // The entry is only useful with its object: bring the graph along.
    if (Policy == FaultInPolicy::FullTree) {
      Expected<std::optional<ObjectHandle>> H = Primary->DB->load(*ID);
      if (!H)
        return H.takeError();
    }
    Expected<ObjectID> Put = putEntry(D, *ID);
    if (!Put)
      return Put.takeError();
    return *Put;
  }

  Expected<ObjectID> putEntry(std::span<const uint8_t> D, ObjectID ID) {
    bool Created = false;
    Expected<uint64_t> R = Primary->Actions->insert(D, ID.getOpaqueData(), &Created);
    if (!R)
      return R.takeError();
    if (Created)
      return ID;
    std::atomic_ref<uint64_t> Value = Primary->Actions->value(*R);
    uint64_t Cur = 0;
    if (Value.compare_exchange_strong(Cur, ID.getOpaqueData(), std::memory_order_acq_rel))
      return ID;
    return checkedID(*Primary, Cur, *R);
  }
};

UnifiedOnDiskCache::UnifiedOnDiskCache() : I(std::make_unique<Impl>()) {}

UnifiedOnDiskCache::~UnifiedOnDiskCache() {
  if (!I->Closed)
    consumeError(close());
}

Expected<std::optional<std::pair<std::string, unsigned>>>
UnifiedOnDiskCache::readHashSchema(std::string_view Path) {
  if (!sys::fs::is_directory(Path))
    return std::nullopt;
  return readSchemaFile(Path);
}

Expected<std::unique_ptr<UnifiedOnDiskCache>>
UnifiedOnDiskCache::open(std::string_view Path, std::optional<uint64_t> SizeLimit,
                         std::string_view HashName, unsigned HashByteSize, FaultInPolicy Policy) {
  std::optional<HashKind> Kind = getHashKind(HashName, HashByteSize);
  if (!Kind)
    return createStringError(std::errc::invalid_argument,
                             "unsupported hash " + hashText(HashName, HashByteSize) +
                                 " for store directory '" + std::string(Path) + "'");
  if (Path.empty())
    return createStringError(std::errc::invalid_argument, "empty store directory path");
  if (std::error_code EC = sys::fs::create_directories(Path))
    return createFileError(Path, EC);
  if (!sys::fs::is_directory(Path))
    return createFileError(Path, createStringError(std::errc::not_a_directory,
                                                   "not a directory"));
  if (Error E = checkOrRecordSchema(Path, HashName, HashByteSize))
    return E;

  std::unique_ptr<UnifiedOnDiskCache> C(new UnifiedOnDiskCache());
  Impl &S = *C->I;
  S.Path = std::string(Path);
  S.HashName = std::string(HashName);
  S.HashSize = HashByteSize;
  S.Kind = *Kind;
  S.Policy = Policy;
  S.SizeLimit = SizeLimit;

  bool Rotated = false;
  unsigned LocklessNewest = 0, LocklessCount = 0;
  for (int Attempt = 0; Attempt < 1000; ++Attempt) {
    Expected<std::vector<unsigned>> Gens = listGenerations(Path);
    if (!Gens)
      return Gens.takeError();
    if (Gens->empty()) {
      if (Error E = createGeneration(Path, 1, " (new store)"))
        return E;
      continue;
    }
    unsigned N = Gens->back();
    // The newest generations are never collected, so a newest one that
    // keeps lacking its lock file lost it some other way: give it one.
    LocklessCount = LocklessNewest == N ? LocklessCount + 1 : 0;
    LocklessNewest = N;
    Expected<std::optional<int>> Lock = lockGeneration(Path, N, LocklessCount >= 20);
    if (!Lock)
      return Lock.takeError();
    if (!*Lock)
      continue; // being deleted
    // The upstream is the newest older generation, if it is still there.
    std::unique_ptr<Generation> Up;
    for (auto It = Gens->rbegin() + 1; It != Gens->rend() && !Up; ++It) {
      Expected<std::optional<int>> UpLock = lockGeneration(Path, *It);
      if (!UpLock) {
        ::close(**Lock);
        return UpLock.takeError();
      }
      if (!*UpLock)
        break;
      Expected<std::unique_ptr<Generation>> G = S.openGeneration(*It, **UpLock, nullptr);
      if (!G) {
        ::close(**Lock);
        return G.takeError();
      }
      Up = std::move(*G);
    }
    Expected<std::unique_ptr<Generation>> Prim =
        S.openGeneration(N, **Lock, Up ? Up->DB.get() : nullptr);
    if (!Prim)
      return Prim.takeError();
    S.Upstream = std::move(Up);
    S.Primary = std::move(*Prim);
    if (!Rotated && S.exceeded()) {
      // Over the limit already: this opening starts the next generation.
      Rotated = true;
      if (Error E = S.rotateIfExceeded())
        return E;
      S.Primary.reset();
      S.Upstream.reset();
      continue;
    }
    appendLog(Path, "open v1." + std::to_string(N) +
                        (S.Upstream ? " (upstream v1." + std::to_string(S.Upstream->Number) + ")"
                                    : std::string()));
    return C;
  }
  return createStringError(std::errc::resource_unavailable_try_again,
                           "cannot open store directory '" + std::string(Path) +
                               "': its generations keep changing");
}

OnDiskGraphDB &UnifiedOnDiskCache::getGraphDB() { return *I->Primary->DB; }

Expected<std::optional<ObjectID>> UnifiedOnDiskCache::KVGet(std::span<const uint8_t> Key) {
  std::array<uint8_t, 32> D = I->keyDigest(Key);
  std::span<const uint8_t> DS(D.data(), I->HashSize);
  if (std::optional<uint64_t> R = I->Primary->Actions->find(DS)) {
    uint64_t V = I->Primary->Actions->value(*R).load(std::memory_order_acquire);
    if (V != 0) {
      Expected<ObjectID> ID = I->checkedID(*I->Primary, V, *R);
      if (!ID)
        return ID.takeError();
      return std::optional<ObjectID>(*ID);
    }
  }
  return I->faultInEntry(DS);
}

Expected<ObjectID> UnifiedOnDiskCache::KVPut(std::span<const uint8_t> Key, ObjectID Value) {
  if (I->Primary->DB->getDigest(Value).empty())
    return createStringError(std::errc::invalid_argument,
                             "invalid object ID " + hex(Value.getOpaqueData()) +
                                 " for action cache of '" + I->Path + "'");
  std::array<uint8_t, 32> D = I->keyDigest(Key);
  std::span<const uint8_t> DS(D.data(), I->HashSize);
  // An entry of the previous generation is still this key's first value.
  if (!I->Primary->Actions->find(DS)) {
    Expected<std::optional<ObjectID>> Old = I->faultInEntry(DS);
    if (!Old)
      return Old.takeError();
  }
  return I->putEntry(DS, Value);
}

uint64_t UnifiedOnDiskCache::getStorageSize() const {
  uint64_t Size = I->Primary ? I->Primary->size() : 0;
  if (I->Upstream)
    Size += I->Upstream->size();
  return Size;
}

void UnifiedOnDiskCache::setSizeLimit(std::optional<uint64_t> SizeLimit) {
  std::lock_guard<std::mutex> Guard(I->LimitMutex);
  I->SizeLimit = SizeLimit;
}

bool UnifiedOnDiskCache::hasExceededSizeLimit() const { return I->exceeded(); }

Error UnifiedOnDiskCache::collectGarbage() {
  if (Error E = I->rotateIfExceeded())
    return E;
  return removeUnusedGenerations(I->Path);
}

Error UnifiedOnDiskCache::validate(bool Deep) const {
  Error Result = Error::success();
  for (const Generation *G : {I->Primary.get(), I->Upstream.get()}) {
    if (!G)
      continue;
    Result = joinErrors(std::move(Result), G->DB->validate(Deep));
    Result = joinErrors(std::move(Result), G->Actions->validate([&](uint64_t Rec) -> Error {
      uint64_t V = G->Actions->value(Rec).load(std::memory_order_acquire);
      Expected<ObjectID> ID = I->checkedID(*G, V, Rec);
      return ID.takeError();
    }));
  }
  return Result;
}

Error UnifiedOnDiskCache::close() {
  if (I->Closed)
    return Error::success();
  I->Closed = true;
  Error E = I->rotateIfExceeded();
  if (I->Primary)
    appendLog(I->Path, "close v1." + std::to_string(I->Primary->Number));
  I->Primary.reset();
  I->Upstream.reset();
  return E;
}

const std::string &UnifiedOnDiskCache::getPath() const { return I->Path; }

} // namespace vorn::cas::ondisk
