/*
 * Presents a store directory, made of numbered generations, as one object graph plus one map from
 * keys to object IDs. An opening works on the newest generation as its primary and, where one can
 * be locked, the next older one as its upstream. Key lookups try the primary first; a hit in the
 * upstream is copied forward, so what is still used moves into the newer generation. When the
 * primary outgrows the size limit, generation N+1 is made for later openings while this instance
 * keeps its own. An instance comes from open, and its stores are usable until close.
 */
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"

#include "Capacity.h"
#include "HashTrie.h"
#include "vorn/cas/ondisk/ObjectDigest.h"
#include "SizeLimitSetting.h"
#include "StoreDirectory.h"
#include "vorn/cas/ondisk/StoreFaults.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/Hex.h"

#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vorn::cas::ondisk {

namespace {

// The explicit length keeps the two trailing NULs. Built from the literal alone, the view would
// stop at the first NUL and hold 6 bytes instead of the 8 a store file's magic takes.
constexpr std::string_view ActionsMagic("VORNKV\0\0", 8);

// One opened generation: its graph database, its action trie and the descriptor of its lock.
// Copying is deleted because two owners would close the same descriptor twice; it is handed around
// by unique_ptr.
struct Generation {
  unsigned Number = 0;
  // -1 while no lock belongs to this object. It stays so for the files opened inside
  // createGeneration, and the destructor then closes nothing.
  int LockFD = -1;
  std::unique_ptr<OnDiskGraphDB> DB;
  std::unique_ptr<HashTrie> Actions;

  Generation() = default;
  Generation(const Generation &) = delete;
  // Both stores go before the descriptor, so the lock stays held for as long as this process has
  // files of the generation open.
  ~Generation() {
    Actions.reset();
    DB.reset();
    if (LockFD >= 0)
      ::close(LockFD);
  }
  // Counts the action trie by its allocation end, not by its file length. Both stores must be
  // open.
  uint64_t size() const { return DB->getStorageSize() + Actions->file().usedSize(); }
};

} // namespace

struct UnifiedOnDiskCache::Impl {
  std::string Path;
  // Empty until open has the directory handle; the code that runs after that dereferences it
  // unchecked.
  std::optional<DirHandle> Root;
  bool ReadOnly = false;
  std::string HashName;
  unsigned HashSize = 0;
  HashKind Kind = HashKind::SHA256;
  FaultInPolicy Policy = FaultInPolicy::FullTree;
  // Guards SizeLimit, which setSizeLimit may change while another thread compares against it.
  // Mutable because exceeded and getSizeLimit are const.
  mutable std::mutex LimitMutex;
  std::optional<uint64_t> SizeLimit;
  // The upstream generation is declared first so it outlives the primary,
  // whose database points at it.
  std::unique_ptr<Generation> Upstream;
  std::unique_ptr<Generation> Primary;
  // Set by the first close, so that a second close and the destructor do nothing more.
  bool Closed = false;

  // Hashes the key into a zeroed buffer of 32 bytes. Callers pass on the first HashSize bytes, so
  // with a 20-byte hash the tries would see bytes 0 to 19 and the last 12 would be ignored.
  std::array<uint8_t, 32> keyDigest(std::span<const uint8_t> Key) const {
    std::array<uint8_t, 32> D{};
    hashBytes(Kind, Key, D.data());
    return D;
  }

  // Opens the files of the generation in Dir, which Create makes.
  Expected<std::unique_ptr<Generation>> openFiles(const std::string &Dir,
                                                  OnDiskGraphDB *UpstreamDB,
                                                  StoreAccess Access) const {
    // LockFD is left at -1 here, so an early return closes the files opened so far but leaves the
    // lock with the caller.
    auto G = std::make_unique<Generation>();
    Expected<std::unique_ptr<OnDiskGraphDB>> DB =
        OnDiskGraphDB::open(Dir, HashName, HashSize, UpstreamDB, Policy, Access);
    if (!DB)
      return DB.takeError();
    G->DB = std::move(*DB);
    // The directory has to exist by now, even under StoreAccess::Create, which covers the files in
    // it.
    Expected<DirHandle> GenDir = DirHandle::open(Dir, /*FollowLink=*/false, /*Create=*/false);
    if (!GenDir)
      return GenDir.takeError();
    Expected<std::unique_ptr<HashTrie>> A =
        HashTrie::open(*GenDir, ActionsName, ActionsMagic, "action cache", HashName, HashSize,
                       ActionRootBits, faults::capacities().Actions, Access,
                       /*CheckedRecords=*/true);
    if (!A)
      return A.takeError();
    G->Actions = std::move(*A);
    return G;
  }

  // Takes over LockFD whatever happens: on failure it is closed here, on success the Generation
  // owns it. A caller must not close it after this call.
  Expected<std::unique_ptr<Generation>> openGeneration(unsigned N, int LockFD,
                                                       OnDiskGraphDB *UpstreamDB) {
    Expected<std::unique_ptr<Generation>> G =
        openFiles(Root->path(generationName(N)), UpstreamDB,
                  ReadOnly ? StoreAccess::ReadOnly : StoreAccess::Existing);
    if (!G) {
      ::close(LockFD);
      return G.takeError();
    }
    (*G)->Number = N;
    (*G)->LockFD = LockFD;
    return G;
  }

  // A generation's files are made in its creator's private directory, whole,
  // so an opening never needs to create or complete one.
  Error createGeneration(unsigned N, const std::string &Why) {
    // The qualifier is needed: unqualified, the name would find this member, which takes other
    // arguments. The Generation made in the callback is destroyed when the callback returns, so
    // the files are closed again before the callee goes on.
    return ondisk::createGeneration(*Root, N, Why, [&](const std::string &Dir) -> Error {
      Expected<std::unique_ptr<Generation>> G = openFiles(Dir, nullptr, StoreAccess::Create);
      return G.takeError();
    });
  }

  // The comparison is strict: with a limit of 1000 bytes, a primary of 1000 is within it and one
  // of 1001 is over. Without a limit, or once the primary is closed, the answer is false.
  bool exceeded() const {
    std::lock_guard<std::mutex> Guard(LimitMutex);
    return SizeLimit && Primary && Primary->size() > *SizeLimit;
  }

  // Starts generation N+1 for later openings when this instance's primary
  // is over the limit and still the newest.
  Error rotateIfExceeded() {
    // exceeded is false without a primary, so the lines below may use Primary freely.
    if (ReadOnly || !exceeded())
      return Error::success();
    Expected<std::vector<unsigned>> Gens = listGenerations(*Root);
    if (!Gens)
      return Gens.takeError();
    // The list ascends, so its last element is the newest. With primary 3 and a list of 2, 3, 4,
    // someone has already started 4 and there is nothing to do.
    if (!Gens->empty() && Gens->back() > Primary->Number)
      return Error::success();
    // Read again for the log text alone. The limit may have been cleared since exceeded looked at
    // it, in which case 0 is printed.
    uint64_t Limit;
    {
      std::lock_guard<std::mutex> Guard(LimitMutex);
      Limit = SizeLimit.value_or(0);
    }
    return createGeneration(Primary->Number + 1,
                            " (" + generationName(Primary->Number) + " holds " +
                                std::to_string(Primary->size()) + " bytes, limit " +
                                std::to_string(Limit) + ")");
  }

  // The value of an entry, checked: a damaged entry is an error, never
  // another key's value.
  Expected<ObjectID> checkedID(const Generation &G, uint64_t V, uint64_t Record) const {
    // V has meaning only in the database of the generation it was read from, so G must be the one
    // that holds Record. The record's own check comes before the ID is looked up; an empty digest
    // then means that the database knows no such ID.
    ObjectID ID = ObjectID::fromOpaqueData(V);
    if (Error E = G.Actions->checkRecord(Record))
      return E;
    if (G.DB->getDigest(ID).empty())
      return createFileError(G.Actions->path(),
                             createError(ErrorKind::Corrupt,
                                         "at offset " + hexNumber(Record) +
                                             ": entry holds invalid object ID " + hexNumber(V)));
    return ID;
  }

  // Brings an entry of the upstream generation forward; nothing when it has
  // none either.
  Expected<std::optional<ObjectID>> faultInEntry(std::span<const uint8_t> D) {
    // A read-only opening cannot bring entries forward.
    if (!Upstream || ReadOnly)
      return std::nullopt;
    std::optional<uint64_t> R = Upstream->Actions->find(D);
    if (!R)
      return std::nullopt;
    uint64_t V = Upstream->Actions->value(*R).load(std::memory_order_acquire);
    Expected<ObjectID> UID = checkedID(*Upstream, V, *R);
    if (!UID)
      return UID.takeError();
    // Object IDs differ between databases, so the upstream's ID is translated through its digest
    // into an ID of the primary.
    Expected<ObjectID> ID = Primary->DB->getReference(Upstream->DB->getDigest(*UID));
    if (!ID)
      return ID.takeError();
    // The entry is only useful with its object: bring the graph along.
    if (Policy == FaultInPolicy::FullTree) {
      // Loading through the primary comes before the entry is written, so a failed load returns
      // without leaving an entry in the primary.
      Expected<std::optional<ObjectHandle>> H = Primary->DB->load(*ID);
      if (!H)
        return H.takeError();
    }
    // Another writer may have stored the key in the meantime. The caller then gets that writer's
    // value, which is why the result is Put and not ID.
    Expected<ObjectID> Put = putEntry(D, *ID);
    if (!Put)
      return Put.takeError();
    return *Put;
  }

  Error readOnlyError() const {
    return readOnlyStoreError(Path);
  }

  // Stores the entry if the key has none, and answers the value the key has afterwards. If the key
  // already maps to A, putting B changes nothing and returns A.
  Expected<ObjectID> putEntry(std::span<const uint8_t> D, ObjectID ID) {
    if (ReadOnly)
      return readOnlyError();
    bool Created = false;
    Expected<uint64_t> R = Primary->Actions->insert(D, ID.getOpaqueData(), &Created);
    if (!R)
      return R.takeError();
    if (Created)
      return ID;
    // Entries are inserted with their value, which never changes.
    uint64_t Cur = Primary->Actions->value(*R).load(std::memory_order_acquire);
    // This value came out of the file, not from the caller, so it is checked before it is handed
    // on.
    return checkedID(*Primary, Cur, *R);
  }
};

UnifiedOnDiskCache::UnifiedOnDiskCache() : I(std::make_unique<Impl>()) {}

// A destructor can't report errors, so they are dropped here; a caller who wants them calls close
// first.
UnifiedOnDiskCache::~UnifiedOnDiskCache() {
  if (!I->Closed)
    consumeError(close());
}

Expected<std::optional<std::pair<std::string, unsigned>>>
UnifiedOnDiskCache::readHashSchema(std::string_view Path) {
  // A path that is missing or is no directory gives an empty result, not an error; errors are left
  // for a directory that can't be opened or read.
  if (!sys::fs::is_directory(Path))
    return std::nullopt;
  Expected<DirHandle> Root = DirHandle::open(std::string(Path), /*FollowLink=*/true, false);
  if (!Root)
    return Root.takeError();
  return readSchemaFile(*Root);
}

namespace {

// True when this process may not write the store directory or the files of
// its newest generation (a read-only file system, another owner, mode 0444).
bool storeIsReadOnly(const DirHandle &Root) {
  // AT_EACCESS asks with the effective user and group, the ones that count when a file is opened.
  // A name that does not exist is not held against the store, since nothing there forbids writing.
  auto NotWritable = [](int DirFD, const char *Name) {
    return ::faccessat(DirFD, Name, W_OK, AT_EACCESS) != 0 && errno != ENOENT;
  };
  if (NotWritable(Root.fd(), "."))
    return true;
  Expected<std::vector<unsigned>> Gens = listGenerations(Root);
  // A failed listing is not reported from here: open lists the generations again and returns the
  // error itself.
  if (!Gens) {
    consumeError(Gens.takeError());
    return false;
  }
  if (Gens->empty())
    return false;
  std::string Gen = generationName(Gens->back());
  std::vector<std::string> Files{"", std::string(LockName), std::string(IndexName),
                                 std::string(ActionsName)};
  for (unsigned S = 0; S < DataStripes; ++S)
    Files.push_back(dataStripeName(S));
  // One unwritable name is enough to make the whole store read-only. The joined path is a
  // temporary that lives until the call has returned, so c_str stays valid for it.
  for (const std::string &F : Files)
    if (NotWritable(Root.fd(), (F.empty() ? Gen : Gen + "/" + F).c_str()))
      return true;
  return false;
}

} // namespace

Expected<std::unique_ptr<UnifiedOnDiskCache>>
UnifiedOnDiskCache::open(std::string_view Path, std::optional<uint64_t> SizeLimit,
                         std::string_view HashName, unsigned HashByteSize, FaultInPolicy Policy,
                         AccessMode Mode) {
  // Checked before the disk is touched, so an unsupported hash does not leave a new directory
  // behind.
  std::optional<HashKind> Kind = getHashKind(HashName, HashByteSize);
  if (!Kind)
    return createStringError(std::errc::invalid_argument,
                             "unsupported hash " + hashText(HashName, HashByteSize) +
                                 " for store directory '" + std::string(Path) + "'");
  if (Path.empty())
    return createStringError(std::errc::invalid_argument, "empty store directory path");
  // ReadOnlyIfNotWritable counts as writable for now, so a missing directory is still created in
  // that mode; the real answer needs the opened directory and follows below.
  bool ReadOnly = Mode == AccessMode::ReadOnly;
  if (!ReadOnly && !sys::fs::is_directory(Path))
    if (std::error_code EC = sys::fs::create_directories(Path, true, StoreDirMode))
      return createFileError(Path, EC);
  // Gives a plain message for a file in the directory's place. A path that is still missing, as in
  // a read-only opening, fails at the opening below.
  if (sys::fs::exists(Path) && !sys::fs::is_directory(Path))
    return createFileError(Path, createStringError(std::errc::not_a_directory,
                                                   "not a directory"));
  // The directory the user names may be a link; nothing below it is followed.
  Expected<DirHandle> Root = DirHandle::open(std::string(Path), /*FollowLink=*/true, false);
  if (!Root)
    return Root.takeError();
  // Settled before the schema check and the generation loop, since both depend on it.
  if (Mode == AccessMode::ReadOnlyIfNotWritable)
    ReadOnly = storeIsReadOnly(*Root);
  if (Error E = checkOrRecordSchema(*Root, HashName, HashByteSize, ReadOnly))
    return E;
  // A limit given by the caller wins over the recorded one. With neither, the store is unlimited.
  if (!SizeLimit) {
    Expected<std::optional<uint64_t>> Recorded = readSizeLimitSetting(Path);
    if (!Recorded)
      return Recorded.takeError();
    SizeLimit = *Recorded;
  }

  // From here on an early return runs the destructor and so close. While no primary is set, that
  // neither rotates nor logs.
  std::unique_ptr<UnifiedOnDiskCache> C(new UnifiedOnDiskCache());
  Impl &S = *C->I;
  S.Path = std::string(Path);
  S.Root = std::move(*Root);
  S.ReadOnly = ReadOnly;
  S.HashName = std::string(HashName);
  S.HashSize = HashByteSize;
  S.Kind = *Kind;
  S.Policy = Policy;
  S.SizeLimit = SizeLimit;

  // Allows one rotation per opening. A new generation already counts its file headers, 4096 bytes
  // for the action trie alone, so under a limit of 1000 bytes each pass would otherwise start yet
  // another generation.
  bool Rotated = false;
  unsigned LocklessNewest = 0, LocklessCount = 0;
  // Other processes may add or delete generations between any two steps. Each continue therefore
  // starts over from a fresh listing, and the bound keeps the loop from running forever.
  for (int Attempt = 0; Attempt < 1000; ++Attempt) {
    Expected<std::vector<unsigned>> Gens = listGenerations(*S.Root);
    if (!Gens)
      return Gens.takeError();
    if (Gens->empty()) {
      if (ReadOnly)
        return createFileError(Path, createError(ErrorKind::NotFound,
                                                       "the store has no generation and is "
                                                       "opened read-only"));
      // The new generation is not used directly. The next pass finds it in the listing and locks
      // it like one made by another process.
      if (Error E = S.createGeneration(1, " (new store)"))
        return E;
      continue;
    }
    unsigned N = Gens->back();
    // The newest generations are never collected, so a newest one that
    // keeps lacking its lock file lost it some other way: give it one.
    LocklessCount = LocklessNewest == N ? LocklessCount + 1 : 0;
    LocklessNewest = N;
    // The first look at a generation counts 0, so the lock file is made on the 21st look in a row
    // at the same newest one. A newer generation appearing meanwhile starts the count again.
    bool CreateLock = LocklessCount >= 20;
    if (CreateLock && ReadOnly)
      return createFileError(S.Root->path(generationName(N)),
                             createError(ErrorKind::NotFound,
                                               "the generation has no lock file and the store "
                                               "is opened read-only"));
    // Three outcomes: an error, no value when there is no lock to be had, or a descriptor that
    // belongs to this function until openGeneration takes it.
    Expected<std::optional<int>> Lock = lockGeneration(*S.Root, N, CreateLock, ReadOnly);
    if (!Lock)
      return Lock.takeError();
    if (!*Lock)
      continue; // being deleted
    // The upstream is the newest older generation, if it is still there.
    std::unique_ptr<Generation> Up;
    // Starts one past the newest and stops at the first generation opened or found gone. With 2,
    // 3, 5 the primary is 5 and 3 is tried; if 3 can't be locked, there is no upstream and 2 is
    // not tried.
    for (auto It = Gens->rbegin() + 1; It != Gens->rend() && !Up; ++It) {
      Expected<std::optional<int>> UpLock = lockGeneration(*S.Root, *It, false, ReadOnly);
      // No Generation owns the primary's lock yet, so the error paths in this loop close it by
      // hand.
      if (!UpLock) {
        ::close(**Lock);
        return UpLock.takeError();
      }
      if (!*UpLock)
        break;
      // The upstream gets no upstream of its own, so a lookup reaches back one generation at most.
      // If this fails, openGeneration has already closed the upstream's lock.
      Expected<std::unique_ptr<Generation>> G = S.openGeneration(*It, **UpLock, nullptr);
      if (!G) {
        ::close(**Lock);
        return G.takeError();
      }
      Up = std::move(*G);
    }
    // The primary's database keeps a plain pointer to the upstream's. Moving Up into S.Upstream
    // below moves the owner and not the database, so the pointer stays good.
    Expected<std::unique_ptr<Generation>> Prim =
        S.openGeneration(N, **Lock, Up ? Up->DB.get() : nullptr);
    if (!Prim)
      return Prim.takeError();
    S.Upstream = std::move(Up);
    S.Primary = std::move(*Prim);
    if (!Rotated && !ReadOnly && S.exceeded()) {
      // Over the limit already: this opening starts the next generation.
      Rotated = true;
      if (Error E = S.rotateIfExceeded())
        return E;
      // Lets go of the old pair, locks included, in the order their pointer needs. If this opening
      // was on 3 and made 4, the next pass normally takes 4 as primary and 3 as upstream.
      S.Primary.reset();
      S.Upstream.reset();
      continue;
    }
    if (!ReadOnly)
      if (Error E = appendLog(*S.Root, "open " + generationName(N) +
                                           (S.Upstream ? " (upstream " +
                                                             generationName(S.Upstream->Number) +
                                                             ")"
                                                       : std::string())))
        return E;
    return C;
  }
  return createStringError(std::errc::resource_unavailable_try_again,
                           "cannot open store directory '" + std::string(Path) +
                               "': its generations keep changing");
}

// The reference is good until close, which destroys the database.
OnDiskGraphDB &UnifiedOnDiskCache::getGraphDB() { return *I->Primary->DB; }

Expected<std::optional<ObjectID>> UnifiedOnDiskCache::KVGet(std::span<const uint8_t> Key) {
  std::array<uint8_t, 32> D = I->keyDigest(Key);
  std::span<const uint8_t> DS(D.data(), I->HashSize);
  // The primary's entry wins; the upstream is asked only when the primary has none.
  if (std::optional<uint64_t> R = I->Primary->Actions->find(DS)) {
    uint64_t V = I->Primary->Actions->value(*R).load(std::memory_order_acquire);
    Expected<ObjectID> ID = I->checkedID(*I->Primary, V, *R);
    if (!ID)
      return ID.takeError();
    return std::optional<ObjectID>(*ID);
  }
  return I->faultInEntry(DS);
}

// Returns the value the key has afterwards, which is not Value if the key already had one.
Expected<ObjectID> UnifiedOnDiskCache::KVPut(std::span<const uint8_t> Key, ObjectID Value) {
  if (I->ReadOnly)
    return I->readOnlyError();
  // Value must be an ID of the primary's database; one it can't resolve is refused before anything
  // is written.
  if (I->Primary->DB->getDigest(Value).empty())
    return createStringError(std::errc::invalid_argument,
                             "invalid object ID " + hexNumber(Value.getOpaqueData()) +
                                 " for action cache of '" + I->Path + "'");
  std::array<uint8_t, 32> D = I->keyDigest(Key);
  std::span<const uint8_t> DS(D.data(), I->HashSize);
  // An entry of the previous generation is still this key's first value.
  if (!I->Primary->Actions->find(DS)) {
    // Only the error matters here, because a found entry is now in the primary. If the upstream
    // maps the key to A and the caller puts B, A is copied forward first and putEntry then answers
    // A.
    Expected<std::optional<ObjectID>> Old = I->faultInEntry(DS);
    if (!Old)
      return Old.takeError();
  }
  return I->putEntry(DS, Value);
}

// Adds up what is open, so it is 0 after close.
uint64_t UnifiedOnDiskCache::getStorageSize() const {
  uint64_t Size = I->Primary ? I->Primary->size() : 0;
  if (I->Upstream)
    Size += I->Upstream->size();
  return Size;
}

// Changes this instance alone and writes nothing to disk. The new limit counts from the next
// check, for instance in collectGarbage or close.
void UnifiedOnDiskCache::setSizeLimit(std::optional<uint64_t> SizeLimit) {
  std::lock_guard<std::mutex> Guard(I->LimitMutex);
  I->SizeLimit = SizeLimit;
}

std::optional<uint64_t> UnifiedOnDiskCache::getSizeLimit() const {
  std::lock_guard<std::mutex> Guard(I->LimitMutex);
  return I->SizeLimit;
}

Expected<std::optional<uint64_t>>
UnifiedOnDiskCache::readRecordedSizeLimit(std::string_view Path) {
  return readSizeLimitSetting(Path);
}

// Writes the setting that open reads when its caller gives no limit; instances already open keep
// theirs.
Error UnifiedOnDiskCache::recordSizeLimit(std::string_view Path, std::optional<uint64_t> Limit) {
  return writeSizeLimitSetting(Path, Limit);
}

// Works from the directory alone: it takes no locks and opens no stores, so a generation may
// vanish while it runs.
Expected<std::vector<GenerationOnDisk>>
UnifiedOnDiskCache::listGenerationsOnDisk(std::string_view Path) {
  Expected<DirHandle> Root = DirHandle::open(std::string(Path), /*FollowLink=*/true,
                                             /*Create=*/false);
  if (!Root)
    return Root.takeError();
  Expected<std::vector<unsigned>> Gens = listGenerations(*Root);
  if (!Gens)
    return Gens.takeError();
  std::vector<GenerationOnDisk> All;
  for (unsigned N : *Gens) {
    GenerationOnDisk G;
    G.Number = N;
    // Each generation's files, reached without following a link.
    Expected<std::optional<DirHandle>> Gen = DirHandle::openInIfExists(*Root, generationName(N));
    if (!Gen)
      return Gen.takeError();
    if (!*Gen)
      continue; // collected meanwhile
    // A second descriptor for the same directory, because closedir closes the one it was given
    // while Gen goes on owning its own.
    int FD = ::openat((*Gen)->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // fdopendir takes over FD when it succeeds. When it fails, FD is still ours and is closed in
    // the last branch, and the generation is listed with 0 bytes.
    if (DIR *D = FD >= 0 ? ::fdopendir(FD) : nullptr) {
      while (struct dirent *E = ::readdir(D)) {
        struct stat St;
        // Sums the space really allocated: st_blocks counts units of 512 bytes, so a sparse file
        // of 1 GiB with 8 blocks adds 4096.
        if (::fstatat(::dirfd(D), E->d_name, &St, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(St.st_mode))
          G.AllocatedBytes += uint64_t(St.st_blocks) * 512;
      }
      ::closedir(D);
    } else if (FD >= 0) {
      ::close(FD);
    }
    All.push_back(G);
  }
  return All;
}

unsigned UnifiedOnDiskCache::getPrimaryGeneration() const { return I->Primary->Number; }

Expected<std::vector<GenerationFigures>>
UnifiedOnDiskCache::getGenerationFigures(bool CountContent) const {
  std::vector<GenerationFigures> All;
  // The upstream may be null, and after close both are, which gives an empty list.
  for (const Generation *G : {I->Primary.get(), I->Upstream.get()}) {
    if (!G)
      continue;
    GenerationFigures F;
    F.Number = G->Number;
    F.Primary = G == I->Primary.get();
    F.UsedBytes = G->size();
    if (!CountContent) {
      All.push_back(F);
      continue;
    }
    Expected<OnDiskGraphDB::ContentTotals> T = G->DB->getContentTotals();
    if (!T)
      return T.takeError();
    F.Content = *T;
    if (Error E = G->Actions->validate([&](uint64_t Rec) -> Error {
          // The comparison adds 1 for a record with a nonzero value and 0 otherwise.
          F.ActionEntries += G->Actions->value(Rec).load(std::memory_order_acquire) != 0;
          return Error::success();
        }))
      return E;
    All.push_back(F);
  }
  return All;
}

bool UnifiedOnDiskCache::hasExceededSizeLimit() const { return I->exceeded(); }

Error UnifiedOnDiskCache::collectGarbage() {
  if (I->ReadOnly)
    return I->readOnlyError();
  // Rotation goes first, so the next generation exists, if one is due, before old ones are
  // removed. This instance goes on holding the locks of its own two.
  if (Error E = I->rotateIfExceeded())
    return E;
  return removeUnusedGenerations(*I->Root);
}

bool UnifiedOnDiskCache::isReadOnly() const { return I->ReadOnly; }

Error UnifiedOnDiskCache::validate(bool Deep) const {
  // Errors are joined, not returned at once, so damage in one store does not hide damage in
  // another.
  Error Result = Error::success();
  for (const Generation *G : {I->Primary.get(), I->Upstream.get()}) {
    if (!G)
      continue;
    Result = joinErrors(std::move(Result), G->DB->validate(Deep));
    Result = joinErrors(std::move(Result), G->Actions->validate([&](uint64_t Rec) -> Error {
      uint64_t V = G->Actions->value(Rec).load(std::memory_order_acquire);
      Expected<ObjectID> ID = I->checkedID(*G, V, Rec);
      if (!ID)
        return ID.takeError();
      // An entry is only worth its object.
      if (G->DB->getObjectPresence(*ID, true) == ObjectPresence::Missing)
        return createFileError(G->Actions->path(),
                               createError(ErrorKind::Corrupt,
                                           "at offset " + hexNumber(Rec) + ": entry names object " +
                                               hexNumber(V) + ", which is not stored"));
      return Error::success();
    }));
  }
  return Result;
}

Error UnifiedOnDiskCache::close() {
  if (I->Closed)
    return Error::success();
  // Set before the work that can fail, so the destructor does not try again after an error.
  I->Closed = true;
  // Needs the primary still open, since it reads its size and number. An error is kept while the
  // log entry is written and the files are released.
  Error E = I->rotateIfExceeded();
  if (I->Primary && !I->ReadOnly)
    E = joinErrors(std::move(E), appendLog(*I->Root, "close " + generationName(I->Primary->Number)));
  // The primary goes first because its database points into the upstream's. Calls that use the
  // primary, such as KVGet, are not allowed after this.
  I->Primary.reset();
  I->Upstream.reset();
  return E;
}

const std::string &UnifiedOnDiskCache::getPath() const { return I->Path; }

} // namespace vorn::cas::ondisk
