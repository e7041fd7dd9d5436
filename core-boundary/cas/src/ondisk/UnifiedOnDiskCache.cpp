#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"

#include "Capacity.h"
#include "HashTrie.h"
#include "ObjectDigest.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/Path.h"
#include "vorn/support/RandomBytes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vorn::cas::ondisk {

namespace {

constexpr std::string_view LogName = "v1.log";
constexpr std::string_view SchemaName = "v1.schema";
constexpr std::string_view GenPrefix = "v1.";
constexpr std::string_view TmpPrefix = "v1.tmp-";
constexpr std::string_view LockName = "v9.lock";
constexpr std::string_view NewLockName = "v9.lock.new";
constexpr std::string_view ActionsName = "v9.actions";
constexpr std::string_view ActionsMagic("VORNKV\0\0", 8);

std::string join(std::string_view A, std::string_view B) {
  std::string P(A);
  sys::path::append(P, B);
  return P;
}

std::string genDir(std::string_view Path, unsigned N) {
  return join(Path, std::string(GenPrefix) + std::to_string(N));
}

Error errnoError(std::string_view Path, const char *What) {
  int E = errno;
  return createFileError(Path, createStringError(std::error_code(E, std::generic_category()),
                                                 std::string(What) + ": " + std::strerror(E)));
}

// One event a line, one write() a line: O_APPEND keeps the lines of
// concurrent writers whole. A removed log is simply created again.
void appendLog(std::string_view Path, const std::string &Event) {
  using namespace std::chrono;
  uint64_t Micros =
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  std::string Line = std::to_string(Micros) + " " + std::to_string(::getpid()) + ": " + Event +
                     "\n";
  std::string LogPath = join(Path, LogName);
  int FD = ::open(LogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (FD < 0)
    return;
  ssize_t W = ::write(FD, Line.data(), Line.size());
  (void)W;
  ::close(FD);
}

std::string uniqueSuffix() {
  uint64_t R = 0;
  if (getRandomBytes(&R, sizeof(R)))
    R = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  char Buf[40];
  std::snprintf(Buf, sizeof(Buf), "%d-%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(R));
  return Buf;
}

// Generation numbers present in the directory, ascending.
Expected<std::vector<unsigned>> listGenerations(std::string_view Path) {
  std::string P(Path);
  DIR *D = ::opendir(P.c_str());
  if (!D)
    return errnoError(Path, "cannot read directory");
  std::vector<unsigned> Gens;
  while (struct dirent *E = ::readdir(D)) {
    std::string_view Name(E->d_name);
    if (Name.size() <= GenPrefix.size() || Name.substr(0, GenPrefix.size()) != GenPrefix)
      continue;
    std::string_view Digits = Name.substr(GenPrefix.size());
    if (Digits.size() > 9 || Digits[0] == '0' ||
        !std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '9'; }))
      continue;
    Gens.push_back(static_cast<unsigned>(std::stoul(std::string(Digits))));
  }
  ::closedir(D);
  std::sort(Gens.begin(), Gens.end());
  return Gens;
}

std::vector<std::string> listNames(const std::string &Dir) {
  std::vector<std::string> Names;
  if (DIR *D = ::opendir(Dir.c_str())) {
    while (struct dirent *E = ::readdir(D)) {
      std::string_view N(E->d_name);
      if (N != "." && N != "..")
        Names.emplace_back(N);
    }
    ::closedir(D);
  }
  return Names;
}

bool sameFile(int FD, const std::string &Path) {
  struct stat A, B;
  return ::fstat(FD, &A) == 0 && ::stat(Path.c_str(), &B) == 0 && A.st_dev == B.st_dev &&
         A.st_ino == B.st_ino;
}

// Takes a shared lock on generation N's lock file; nothing when the
// generation is gone or being deleted. With Create a missing lock file is
// made (for a generation directory that lost it other than by deletion).
Expected<std::optional<int>> lockGeneration(std::string_view Path, unsigned N,
                                            bool Create = false) {
  std::string LockPath = join(genDir(Path, N), LockName);
  int FD = ::open(LockPath.c_str(), O_RDWR | O_CLOEXEC | (Create ? O_CREAT : 0), 0666);
  if (FD < 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return std::nullopt;
    return errnoError(LockPath, "cannot open");
  }
  while (::flock(FD, LOCK_SH) != 0) {
    if (errno != EINTR) {
      Error E = errnoError(LockPath, "cannot lock");
      ::close(FD);
      return E;
    }
  }
  // A collector may have deleted the generation while we waited.
  if (!sameFile(FD, LockPath)) {
    ::close(FD);
    return std::nullopt;
  }
  return FD;
}

// Removes everything in a generation directory, the lock file last.
Error removeGenerationFiles(const std::string &Dir) {
  auto Remove = [](const std::string &P, bool IsDir) -> Error {
    if ((IsDir ? ::rmdir(P.c_str()) : ::unlink(P.c_str())) != 0 && errno != ENOENT)
      return errnoError(P, "cannot remove");
    return Error::success();
  };
  for (const std::string &N : listNames(Dir))
    if (N != LockName)
      if (Error E = Remove(join(Dir, N), false))
        return E;
  if (Error E = Remove(join(Dir, LockName), false))
    return E;
  return Remove(Dir, true);
}

// Creates generation N complete with its lock file, atomically by renaming a
// private directory into place. Losing the race to another creator is fine.
//
// A collector deletes a private directory whose v9.lock it can lock, so the
// lock file must never be seen under that name unlocked: it is created and
// locked under a private name first and only then renamed to v9.lock. Until
// then the directory has no lock file, which collectors leave alone unless
// it is old.
Error createGeneration(std::string_view Path, unsigned N, const std::string &Why) {
  std::string Tmp = join(Path, std::string(TmpPrefix) + uniqueSuffix());
  if (::mkdir(Tmp.c_str(), 0777) != 0)
    return errnoError(Tmp, "cannot create directory");
  std::string NewLockPath = join(Tmp, NewLockName);
  std::string LockPath = join(Tmp, LockName);
  auto Abandon = [&](Error E, int FD) {
    ::unlink(NewLockPath.c_str());
    ::unlink(LockPath.c_str());
    ::rmdir(Tmp.c_str());
    if (FD >= 0)
      ::close(FD);
    return E;
  };
  int FD = ::open(NewLockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (FD < 0)
    return Abandon(errnoError(NewLockPath, "cannot create"), -1);
  while (::flock(FD, LOCK_EX) != 0)
    if (errno != EINTR)
      return Abandon(errnoError(NewLockPath, "cannot lock"), FD);
  if (::rename(NewLockPath.c_str(), LockPath.c_str()) != 0)
    return Abandon(errnoError(LockPath, "cannot create"), FD);
  std::string Final = genDir(Path, N);
  if (::rename(Tmp.c_str(), Final.c_str()) == 0) {
    ::close(FD);
    appendLog(Path, "new generation v1." + std::to_string(N) + Why);
    return Error::success();
  }
  int E = errno;
  if (E == EEXIST || E == ENOTEMPTY)
    return Abandon(Error::success(), FD);
  errno = E;
  return Abandon(errnoError(Final, "cannot create generation"), FD);
}

std::string schemaText(std::string_view Name, unsigned Size) {
  return std::string(Name) + " " + std::to_string(Size) + "\n";
}

Expected<std::optional<std::pair<std::string, unsigned>>> readSchemaFile(std::string_view Path) {
  std::string File = join(Path, SchemaName);
  if (!sys::fs::exists(File))
    return std::nullopt;
  Expected<std::vector<char>> Bytes = sys::fs::readFile(File);
  if (!Bytes)
    return Bytes.takeError();
  std::string_view Text(Bytes->data(), Bytes->size());
  size_t Space = Text.find(' ');
  if (Space == std::string_view::npos || Space == 0 || Text.empty() || Text.back() != '\n')
    return createFileError(File, createError(ErrorKind::Corrupt,
                                             "malformed hash record"));
  std::string Name(Text.substr(0, Space));
  std::string_view Num = Text.substr(Space + 1, Text.size() - Space - 2);
  if (Num.empty() || Num.size() > 3 ||
      !std::all_of(Num.begin(), Num.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return createFileError(File, createError(ErrorKind::Corrupt,
                                             "malformed hash record"));
  return std::make_pair(Name, static_cast<unsigned>(std::stoul(std::string(Num))));
}

std::string hashText(std::string_view Name, unsigned Size) {
  return std::string(Name) + " (" + std::to_string(Size) + " bytes)";
}

// Records the hash in a new store (link() makes the first writer win) or
// checks it against the one recorded.
Error checkOrRecordSchema(std::string_view Path, std::string_view HashName, unsigned HashSize) {
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    Expected<std::optional<std::pair<std::string, unsigned>>> Rec = readSchemaFile(Path);
    if (!Rec)
      return Rec.takeError();
    if (*Rec) {
      if ((*Rec)->first == HashName && (*Rec)->second == HashSize)
        return Error::success();
      return createStringError(std::errc::invalid_argument,
                               "store directory '" + std::string(Path) +
                                   "' was created with hash " +
                                   hashText((*Rec)->first, (*Rec)->second) + ", not " +
                                   hashText(HashName, HashSize));
    }
    std::string Tmp = join(Path, std::string(SchemaName) + ".tmp-" + uniqueSuffix());
    int FD = ::open(Tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (FD < 0)
      return errnoError(Tmp, "cannot create");
    std::string Text = schemaText(HashName, HashSize);
    bool Ok = ::write(FD, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    ::close(FD);
    int LinkResult = Ok ? ::link(Tmp.c_str(), join(Path, SchemaName).c_str()) : -1;
    int E = errno;
    ::unlink(Tmp.c_str());
    if (!Ok)
      return createFileError(Tmp, std::error_code(EIO, std::generic_category()));
    if (LinkResult == 0)
      return Error::success();
    if (E != EEXIST) {
      errno = E;
      return errnoError(join(Path, SchemaName), "cannot create");
    }
    // Someone else recorded a hash first; check theirs.
  }
  return Error::success();
}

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
    std::string Dir = genDir(Path, N);
    Expected<std::unique_ptr<OnDiskGraphDB>> DB =
        OnDiskGraphDB::open(Dir, HashName, HashSize, UpstreamDB, Policy);
    if (!DB)
      return DB.takeError();
    G->DB = std::move(*DB);
    Expected<std::unique_ptr<HashTrie>> A = HashTrie::open(
        join(Dir, ActionsName), ActionsMagic, "action cache", HashName, HashSize,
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
  Expected<std::vector<unsigned>> Gens = listGenerations(I->Path);
  if (!Gens)
    return Gens.takeError();
  // The two newest generations are the chain every new opening uses.
  for (size_t K = 0; K + 2 < Gens->size(); ++K) {
    unsigned N = (*Gens)[K];
    std::string Dir = genDir(I->Path, N);
    std::string LockPath = join(Dir, LockName);
    int FD = ::open(LockPath.c_str(), O_RDWR | O_CLOEXEC);
    if (FD < 0) {
      // No lock file: a collector died while deleting it.
      if (errno == ENOENT)
        if (Error E = removeGenerationFiles(Dir))
          return E;
      continue;
    }
    if (::flock(FD, LOCK_EX | LOCK_NB) != 0 || !sameFile(FD, LockPath)) {
      ::close(FD); // in use
      continue;
    }
    Error E = removeGenerationFiles(Dir);
    ::close(FD);
    if (E)
      return E;
    appendLog(I->Path, "collect: removed v1." + std::to_string(N));
  }
  // Private directories of creators that died before renaming them.
  for (const std::string &Name : listNames(I->Path)) {
    if (Name.compare(0, TmpPrefix.size(), TmpPrefix) != 0)
      continue;
    std::string Dir = join(I->Path, Name);
    std::string LockPath = join(Dir, LockName);
    int FD = ::open(LockPath.c_str(), O_RDWR | O_CLOEXEC);
    // Their creators may still be running; leftovers only waste a little.
    if (FD < 0) {
      struct stat St;
      if (::stat(Dir.c_str(), &St) == 0 && St.st_mtime + 60 < ::time(nullptr))
        consumeError(removeGenerationFiles(Dir));
      continue;
    }
    // A creator holds its lock until the directory is renamed into place;
    // once renamed, the lock file is no longer at this path.
    if (::flock(FD, LOCK_EX | LOCK_NB) == 0 && sameFile(FD, LockPath))
      consumeError(removeGenerationFiles(Dir));
    ::close(FD);
  }
  return Error::success();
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
