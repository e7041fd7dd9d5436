// Store engine benchmark, side by side. Every comparison runs its sides in
// turn within each round (A B A B ...), on the same objects and the same
// counts, each side on a fresh directory, and prints the median of the
// per-round ratios with their smallest and largest:
//
//   store_1k_{core,plugin}_vs_{lmdb,sqlite,hash_copy}
//                            objects/s storing 1 KiB objects, through the
//                            core (UnifiedOnDiskCache) and through the
//                            plug-in's exports, over each baseline
//   store_64k_{core,plugin}_vs_lmdb     the same with 64 KiB objects
//   store_64b_core_vs_lmdb              the same with 64-byte objects
//   bytes_64b_vs_{lmdb,sqlite}          bytes on disk per 64-byte object (ours
//                                       over theirs: below 1 is smaller)
//   threads_8_over_1_{core,plugin}      the same objects stored by 8 threads
//                                       over by one (8 is linear)
//   processes_4_over_1_{core,plugin}    the same by 4 processes over 1
//   lookup_load_1k_{core,plugin}_vs_lmdb
//                            digest -> object lookups with the object loaded
//                            and one byte of it read, over LMDB gets
//   lookup_read_1k_{core,plugin}_vs_lmdb
//                            the same, reading every byte of the object
//   open_1m_vs_empty         time to open a store of 1M objects over an
//                            empty one (1 means O(1))
//
// Every side names an object by the same digest, computed by the same code
// (SHA-1 over the reference count, the size and the bytes, as the plug-in
// does): ours through the core or the plug-in; LMDB with MDB_NOSYNC |
// MDB_WRITEMAP and one committed write transaction per put; SQLite in WAL
// mode with synchronous=OFF and one prepared INSERT OR IGNORE per object in
// autocommit; "hash + copy" hashing and copying the bytes into memory
// faulted in beforehand. Opening and closing are outside the clock.
//
// "vorn_cas_bench [--plugin-dir=DIR] <section>..." runs only the named
// sections (store, large, small, threads, processes, load, open; and
// profile, profile_load and profile_load_lmdb, one side alone, only when
// named), with the plug-in of another build
// if asked (to compare two builds side by side).
#include "BenchSupport.h"
#include "PluginLoader.h"

#include "vorn/cas/ondisk/OnDiskGraphDB.h"
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/HashAlgorithm.h"

#include <lmdb.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace vorn;
using namespace vorn::bench;
using namespace vorn::cas::ondisk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Rounds = 7;
constexpr size_t DigestBytes = 20;
using Digest = std::array<uint8_t, DigestBytes>;

double seconds(Clock::time_point Start) {
  return std::chrono::duration<double>(Clock::now() - Start).count();
}

/// Scratch directories alive now, removed on a failure too.
std::set<std::string> &liveScratchDirs() {
  static std::set<std::string> Dirs;
  return Dirs;
}

[[noreturn]] void fail(const std::string &What) {
  std::fprintf(stderr, "cas_bench: %s\n", What.c_str());
  for (const std::string &D : liveScratchDirs())
    sys::fs::remove_directories(D);
  std::exit(1);
}

template <typename T> T check(Expected<T> V) {
  if (!V)
    fail(toString(V.takeError()));
  return std::move(*V);
}

class TempDir {
public:
  TempDir() {
    if (sys::fs::createUniqueDirectory("vorn-cas-bench", Path))
      fail("cannot create a scratch directory");
    liveScratchDirs().insert(Path);
  }
  ~TempDir() {
    sys::fs::remove_directories(Path);
    liveScratchDirs().erase(Path);
  }
  std::string Path;
};

/// Bytes the file system allocated for everything under Dir.
uint64_t bytesOnDisk(const std::string &Dir) {
  uint64_t Total = 0;
  for (const auto &E : std::filesystem::recursive_directory_iterator(Dir)) {
    struct stat St;
    if (::lstat(E.path().c_str(), &St) == 0 && S_ISREG(St.st_mode))
      Total += uint64_t(St.st_blocks) * 512;
  }
  return Total;
}

/// Lets the file system finish writing what the last side left, outside
/// the clock, so that no side pays for the one before it.
void settle() { ::sync(); }

/// Object I of a stream: Size bytes, distinct for every I, the same on
/// every side and in every round.
class ObjectMaker {
public:
  explicit ObjectMaker(size_t Size) : Buf(Size) {
    uint64_t X = 0x9e3779b97f4a7c15ull;
    for (char &C : Buf) {
      X ^= X << 13;
      X ^= X >> 7;
      X ^= X << 17;
      C = static_cast<char>(X);
    }
  }
  std::span<const char> get(uint64_t I) {
    std::memcpy(Buf.data(), &I, std::min<size_t>(8, Buf.size()));
    return Buf;
  }

private:
  std::vector<char> Buf;
};

/// The digest of an object without references, as the plug-in computes it.
/// On the calling thread's reusable context, as the plug-in and the store
/// hash: a context made per object would cost every side an allocation and
/// a count shared by all threads.
Digest objectDigest(std::span<const char> Data) {
  ThreadDigest H(SHA1Algorithm);
  uint8_t Word[8] = {};
  H.update(std::span<const uint8_t>(Word, 8));
  for (unsigned I = 0; I != 8; ++I)
    Word[I] = uint8_t(uint64_t(Data.size()) >> (8 * I));
  H.update(std::span<const uint8_t>(Word, 8));
  H.update(std::string_view(Data.data(), Data.size()));
  Digest D;
  H.final(D.data());
  return D;
}

std::string PluginDir = VORN_BENCH_LIB_DIR;
const Plugin &thePlugin() { return plugin(PluginDir.c_str()); }

// --- The sides --------------------------------------------------------------

/// One way of storing objects. store() may run on several threads at once
/// for the sides that allow it (ours).
class Side {
public:
  virtual ~Side() = default;
  virtual void open(const std::string &Dir) = 0;
  virtual void store(std::span<const char> Data) = 0;
  virtual void close() = 0;
};

class CoreSide : public Side {
public:
  void open(const std::string &Dir) override {
    Cache = check(UnifiedOnDiskCache::open(Dir, std::nullopt, "SHA1", 20));
  }
  void store(std::span<const char> Data) override {
    Digest D = objectDigest(Data);
    check(Cache->getGraphDB().storeObject(D, {}, Data));
  }
  void close() override { Cache.reset(); }
  std::unique_ptr<UnifiedOnDiskCache> Cache;
};

class PluginSide : public Side {
public:
  void open(const std::string &Dir) override { H = openPluginStore(thePlugin(), Dir, "", fail); }
  void store(std::span<const char> Data) override {
    vncas_objectid ID{0};
    char *Message = nullptr;
    if (thePlugin().store(H, vncas_data{Data.data(), Data.size()}, nullptr, 0, &ID, &Message))
      fail(std::string("plug-in store: ") + (Message ? Message : ""));
  }
  void close() override {
    thePlugin().dispose(H);
    H = nullptr;
  }
  vncas_cas_handle H = nullptr;
};

class LmdbSide : public Side {
public:
  void open(const std::string &Dir) override {
    MDB_txn *T;
    if (mdb_env_create(&Env) || mdb_env_set_mapsize(Env, 16ull << 30) ||
        mdb_env_open(Env, Dir.c_str(), MDB_NOSYNC | MDB_WRITEMAP, 0664) ||
        mdb_txn_begin(Env, nullptr, 0, &T) || mdb_dbi_open(T, nullptr, 0, &Dbi) ||
        mdb_txn_commit(T))
      fail("lmdb open");
  }
  void store(std::span<const char> Data) override {
    Digest D = objectDigest(Data);
    MDB_txn *T;
    if (mdb_txn_begin(Env, nullptr, 0, &T))
      fail("lmdb txn");
    MDB_val K{DigestBytes, D.data()}, V{Data.size(), const_cast<char *>(Data.data())};
    int R = mdb_put(T, Dbi, &K, &V, MDB_NOOVERWRITE);
    if (R && R != MDB_KEYEXIST)
      fail("lmdb put");
    if (mdb_txn_commit(T))
      fail("lmdb commit");
  }
  void close() override {
    mdb_env_close(Env);
    Env = nullptr;
  }
  MDB_env *Env = nullptr;
  MDB_dbi Dbi = 0;
};

class SqliteSide : public Side {
public:
  void open(const std::string &Dir) override {
    if (sqlite3_open((Dir + "/db.sqlite").c_str(), &Db) != SQLITE_OK ||
        sqlite3_exec(Db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
                     "CREATE TABLE objects (digest BLOB PRIMARY KEY, data BLOB) WITHOUT ROWID;",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(Db, "INSERT OR IGNORE INTO objects VALUES (?, ?)", -1, &Ins,
                           nullptr) != SQLITE_OK)
      fail("sqlite open");
  }
  void store(std::span<const char> Data) override {
    Digest D = objectDigest(Data);
    sqlite3_bind_blob(Ins, 1, D.data(), DigestBytes, SQLITE_STATIC);
    sqlite3_bind_blob(Ins, 2, Data.data(), static_cast<int>(Data.size()), SQLITE_STATIC);
    if (sqlite3_step(Ins) != SQLITE_DONE)
      fail("sqlite insert");
    sqlite3_reset(Ins);
  }
  void close() override {
    sqlite3_finalize(Ins);
    sqlite3_close(Db);
  }
  sqlite3 *Db = nullptr;
  sqlite3_stmt *Ins = nullptr;
};

/// The floor: hash the bytes and copy digest and bytes into memory that is
/// already faulted in.
class HashCopySide : public Side {
public:
  void open(const std::string &) override { Ring.assign(64 << 20, 1); }
  void store(std::span<const char> Data) override {
    Digest D = objectDigest(Data);
    if (Pos + Data.size() + DigestBytes > Ring.size())
      Pos = 0;
    std::memcpy(Ring.data() + Pos, D.data(), DigestBytes);
    std::memcpy(Ring.data() + Pos + DigestBytes, Data.data(), Data.size());
    Pos += Data.size() + DigestBytes;
  }
  void close() override {
    if (Ring[Pos / 2] == 42)
      std::printf(" ");
    Ring = {};
  }
  std::vector<char> Ring;
  size_t Pos = 0;
};

// --- Timed runs ---------------------------------------------------------------

struct StoreRun {
  double Rate;          // objects/s
  uint64_t DiskBytes;   // after closing
};

/// F(scratch directory), then the directory removed and the file system
/// settled.
template <typename Fn> auto inScratchDir(Fn F) {
  decltype(F(std::string())) Result;
  {
    TempDir Dir;
    Result = F(Dir.Path);
  }
  settle();
  return Result;
}

/// Objects [0, N) of Size bytes stored by one thread on a fresh directory.
StoreRun timeStores(Side &S, uint64_t N, size_t Size) {
  return inScratchDir([&](const std::string &Dir) {
    ObjectMaker M(Size);
    S.open(Dir);
    auto Start = Clock::now();
    for (uint64_t I = 0; I < N; ++I)
      S.store(M.get(I));
    double T = seconds(Start);
    S.close();
    return StoreRun{N / T, bytesOnDisk(Dir)};
  });
}

/// Objects [0, N) stored by T threads, each an equal share, on one open
/// store; the clock starts when every thread is ready.
double timeThreads(Side &S, unsigned T, uint64_t N, size_t Size) {
  return inScratchDir([&](const std::string &Dir) {
    S.open(Dir);
    std::atomic<unsigned> Ready{0};
    std::atomic<bool> Go{false};
    std::vector<std::thread> Threads;
    for (unsigned K = 0; K < T; ++K)
      Threads.emplace_back([&, K] {
        ObjectMaker M(Size);
        ++Ready;
        while (!Go.load(std::memory_order_acquire))
          std::this_thread::yield();
        for (uint64_t I = N * K / T, E = N * (K + 1) / T; I < E; ++I)
          S.store(M.get(I));
      });
    while (Ready.load() < T)
      std::this_thread::yield();
    auto Start = Clock::now();
    Go.store(true, std::memory_order_release);
    for (std::thread &Th : Threads)
      Th.join();
    double Time = seconds(Start);
    S.close();
    return N / Time;
  });
}

void writeByte(int FD) {
  char C = 1;
  while (::write(FD, &C, 1) != 1)
    if (errno != EINTR)
      ::_exit(2);
}

void readBytes(int FD, unsigned N) {
  char C;
  for (unsigned Got = 0; Got < N;) {
    ssize_t R = ::read(FD, &C, 1);
    if (R == 1)
      ++Got;
    else if (R == 0 || errno != EINTR)
      fail("a writer process ended early");
  }
}

/// Objects [0, N) stored by P processes, each with its own store instance
/// and an equal share. Each process opens its store and reports ready; the
/// clock runs from the go signal to the last process's report that it is
/// done.
double timeProcesses(const std::function<std::unique_ptr<Side>()> &Make, unsigned P, uint64_t N,
                     size_t Size) {
  return inScratchDir([&](const std::string &Dir) {
    {
      std::unique_ptr<Side> S = Make();
      S->open(Dir); // created before anyone starts
      S->close();
    }
    int ReadyPipe[2], GoPipe[2], DonePipe[2];
    if (::pipe(ReadyPipe) || ::pipe(GoPipe) || ::pipe(DonePipe))
      fail("pipe");
    std::vector<pid_t> Pids;
    for (unsigned K = 0; K < P; ++K) {
      pid_t Pid = ::fork();
      if (Pid < 0)
        fail("fork");
      if (Pid == 0) {
        ::close(GoPipe[1]);
        std::unique_ptr<Side> S = Make();
        S->open(Dir);
        ObjectMaker M(Size);
        writeByte(ReadyPipe[1]);
        char C;
        while (::read(GoPipe[0], &C, 1) > 0 || errno == EINTR) {
        }
        for (uint64_t I = N * K / P, E = N * (K + 1) / P; I < E; ++I)
          S->store(M.get(I));
        writeByte(DonePipe[1]);
        S->close();
        ::_exit(0);
      }
      Pids.push_back(Pid);
    }
    ::close(GoPipe[0]);
    readBytes(ReadyPipe[0], P);
    auto Start = Clock::now();
    ::close(GoPipe[1]);
    readBytes(DonePipe[0], P);
    double Time = seconds(Start);
    for (pid_t Pid : Pids) {
      int Status;
      ::waitpid(Pid, &Status, 0);
      if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        fail("writer process failed");
    }
    for (int FD : {ReadyPipe[0], ReadyPipe[1], DonePipe[0], DonePipe[1]})
      ::close(FD);
    return N / Time;
  });
}

std::string rateText(const std::vector<double> &V, double Scale = 1) {
  std::optional<Spread> S = spreadOf(V);
  if (!S)
    return "-";
  char Buf[96];
  std::snprintf(Buf, sizeof(Buf), "%.0f (%.0f-%.0f)", S->Median * Scale, S->Min * Scale,
                S->Max * Scale);
  return Buf;
}

// --- Sections -------------------------------------------------------------------

/// Stores of one size on several sides, interleaved; the RATIO lines compare
/// the first NumOurs sides with each later one.
struct StoreComparison {
  std::string Label;
  size_t Size;
  uint64_t Count;
  int NumRounds;
  std::vector<std::pair<std::string, std::unique_ptr<Side>>> Sides;
  size_t NumOurs;
  std::vector<std::vector<double>> Rates, Bytes;

  void run() {
    Rates.assign(Sides.size(), {});
    Bytes.assign(Sides.size(), {});
    // Each round starts one side later, so that no side always follows the
    // same one.
    for (int R = 0; R < NumRounds; ++R)
      for (size_t K = 0; K < Sides.size(); ++K) {
        size_t S = (K + size_t(R)) % Sides.size();
        StoreRun Run = timeStores(*Sides[S].second, Count, Size);
        Rates[S].push_back(Run.Rate);
        Bytes[S].push_back(double(Run.DiskBytes) / double(Count));
      }
    for (size_t S = 0; S < Sides.size(); ++S)
      std::printf("store %s, %llu objects: %-9s %s objects/s, %s bytes on disk per object\n",
                  Label.c_str(), static_cast<unsigned long long>(Count),
                  Sides[S].first.c_str(), rateText(Rates[S]).c_str(),
                  rateText(Bytes[S]).c_str());
  }
  void printRates(const std::string &Prefix) {
    for (size_t O = 0; O < NumOurs; ++O)
      for (size_t B = NumOurs; B < Sides.size(); ++B)
        printRatio(Prefix + "_" + Sides[O].first + "_vs_" + Sides[B].first,
                   roundRatios(Rates[O], Rates[B]));
  }
};

void storeSection() {
  StoreComparison C{"1 KiB", 1024, 50000, Rounds, {}, 2, {}, {}};
  C.Sides.emplace_back("core", std::make_unique<CoreSide>());
  C.Sides.emplace_back("plugin", std::make_unique<PluginSide>());
  C.Sides.emplace_back("lmdb", std::make_unique<LmdbSide>());
  C.Sides.emplace_back("sqlite", std::make_unique<SqliteSide>());
  C.Sides.emplace_back("hash_copy", std::make_unique<HashCopySide>());
  C.run();
  C.printRates("store_1k");
}

void largeSection() {
  StoreComparison C{"64 KiB", 64 * 1024, 1500, 5, {}, 2, {}, {}};
  C.Sides.emplace_back("core", std::make_unique<CoreSide>());
  C.Sides.emplace_back("plugin", std::make_unique<PluginSide>());
  C.Sides.emplace_back("lmdb", std::make_unique<LmdbSide>());
  C.Sides.emplace_back("hash_copy", std::make_unique<HashCopySide>());
  C.run();
  C.printRates("store_64k");
}

void smallSection() {
  StoreComparison C{"64 B", 64, 200000, 5, {}, 1, {}, {}};
  C.Sides.emplace_back("core", std::make_unique<CoreSide>());
  C.Sides.emplace_back("lmdb", std::make_unique<LmdbSide>());
  C.Sides.emplace_back("sqlite", std::make_unique<SqliteSide>());
  C.run();
  C.printRates("store_64b");
  for (size_t B = 1; B < C.Sides.size(); ++B)
    printRatio("bytes_64b_vs_" + C.Sides[B].first, roundRatios(C.Bytes[0], C.Bytes[B]));
}

/// Ours through the core and through the plug-in, in two shapes of
/// parallelism: Run(Side factory, width) gives objects/s.
template <typename RunFn>
void scalingSection(const char *What, const char *Plural, unsigned Width, uint64_t Count,
                    RunFn Run) {
  std::function<std::unique_ptr<Side>()> Makers[2] = {
      [] { return std::make_unique<CoreSide>(); },
      [] { return std::make_unique<PluginSide>(); }};
  const char *Names[2] = {"core", "plugin"};
  std::vector<double> One[2], Many[2];
  for (int R = 0; R < Rounds; ++R)
    for (int S = 0; S < 2; ++S) {
      One[S].push_back(Run(Makers[S], 1u, Count));
      Many[S].push_back(Run(Makers[S], Width, Count));
    }
  for (int S = 0; S < 2; ++S) {
    std::printf("store 1 KiB, %llu objects, %s: 1 %s %s/s, %u %s %s/s\n",
                static_cast<unsigned long long>(Count), Names[S], What,
                rateText(One[S]).c_str(), Width, Plural, rateText(Many[S]).c_str());
    printRatio(std::string(Plural) + "_" + std::to_string(Width) + "_over_1_" + Names[S],
               roundRatios(Many[S], One[S]));
  }
}

void threadsSection() {
  unsigned T = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  scalingSection("thread", "threads", T, 200000, [](auto &Make, unsigned N, uint64_t Count) {
    std::unique_ptr<Side> S = Make();
    return timeThreads(*S, N, Count, 1024);
  });
}

void processesSection() {
  unsigned P = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  scalingSection("process", "processes", P, 200000, [](auto &Make, unsigned N, uint64_t Count) {
    return timeProcesses(Make, N, Count, 1024);
  });
}

/// N stored 1 KiB objects, in our store and in LMDB, and a scrambled order
/// of lookups over them, the same digests in the same order on every side.
/// Each run opens its side afresh (outside the clock), as a process that
/// opens the store and then loads from it does: nothing one run checked or
/// cached in the opening carries over to the next.
class LoadFixture {
public:
  static constexpr uint64_t N = 200000, Loads = 500000;

  LoadFixture() : Digests(N), Order(Loads) {
    ObjectMaker M(1024);
    for (uint64_t I = 0; I < N; ++I)
      Digests[I] = objectDigest(M.get(I));
    uint64_t X = 88172645463325252ull;
    for (uint32_t &O : Order) {
      X ^= X << 13;
      X ^= X >> 7;
      X ^= X << 17;
      O = static_cast<uint32_t>(X % N);
    }
    CoreSide Core;
    Core.open(OursDir.Path);
    LmdbSide Lmdb;
    Lmdb.open(LmdbDir.Path);
    MDB_txn *T;
    if (mdb_txn_begin(Lmdb.Env, nullptr, 0, &T))
      fail("lmdb txn");
    for (uint64_t I = 0; I < N; ++I) {
      std::span<const char> Data = M.get(I);
      Core.store(Data);
      MDB_val K{DigestBytes, Digests[I].data()}, V{Data.size(), const_cast<char *>(Data.data())};
      if (mdb_put(T, Lmdb.Dbi, &K, &V, 0))
        fail("lmdb put");
    }
    if (mdb_txn_commit(T))
      fail("lmdb commit");
    Core.close();
    Lmdb.close();
  }

  /// Lookups per second through the core, the plug-in's exports and LMDB,
  /// each object read one byte deep or, with All, every byte.
  double core(bool All) {
    CoreSide Core;
    Core.open(OursDir.Path);
    OnDiskGraphDB &DB = Core.Cache->getGraphDB();
    auto Start = Clock::now();
    for (uint32_t O : Order) {
      std::optional<ObjectID> ID = DB.getExistingReference(Digests[O]);
      if (!ID)
        fail("core lookup");
      std::optional<ObjectHandle> H = check(DB.load(*ID));
      std::span<const char> D = DB.getObjectData(*H);
      read(D.data(), D.size(), All);
    }
    double Rate = Loads / seconds(Start);
    Core.close();
    return Rate;
  }
  /// What the core's lookups cost step by step, each on a fresh opening:
  /// the digest's ID alone, the ID and whether the object is stored, the
  /// full load, and the full load again in the same opening (checksums
  /// remembered, pages mapped). Lookups one after another overlap in the
  /// processor as far as nothing ties them together, the more the shorter a
  /// step is (a find alone overlaps far more than a find followed by a
  /// load); Chained makes each lookup's digest wait for the result of the
  /// one before, so that a step's time is its latency and steps add up.
  enum class CoreStep { Find, Presence, Load, LoadAgain };
  double coreStep(CoreStep Step, bool Chained = false) {
    CoreSide Core;
    Core.open(OursDir.Path);
    OnDiskGraphDB &DB = Core.Cache->getGraphDB();
    if (Step == CoreStep::LoadAgain)
      for (uint32_t O : Order)
        check(DB.load(*DB.getExistingReference(Digests[O])));
    uint64_t Last = 0;
    auto Start = Clock::now();
    forEachLookup(Chained, Last, [&](uint32_t O) {
      std::optional<ObjectID> ID = DB.getExistingReference(Digests[O]);
      if (!ID)
        fail("core lookup");
      if (Step == CoreStep::Find) {
        Last = ID->getOpaqueData();
      } else if (Step == CoreStep::Presence) {
        Last = static_cast<uint64_t>(DB.getObjectPresence(*ID, false));
      } else {
        std::optional<ObjectHandle> H = check(DB.load(*ID));
        std::span<const char> D = DB.getObjectData(*H);
        Last = static_cast<unsigned char>(D[100]);
      }
      Sum += Last;
    });
    double Rate = Loads / seconds(Start);
    Core.close();
    return Rate;
  }
  double plugin(bool All) {
    const Plugin &P = thePlugin();
    PluginSide Plug;
    Plug.open(OursDir.Path);
    auto Start = Clock::now();
    for (uint32_t O : Order) {
      vncas_objectid ID;
      vncas_loaded_object L;
      if (P.getObjectID(Plug.H, Digests[O].data(), DigestBytes, &ID, nullptr) ||
          P.load(Plug.H, ID, &L, nullptr) != VNCAS_LOOKUP_FOUND)
        fail("plug-in lookup");
      vncas_data D = P.getData(Plug.H, L);
      read(static_cast<const char *>(D.bytes), D.size, All);
    }
    double Rate = Loads / seconds(Start);
    Plug.close();
    return Rate;
  }
  double lmdb(bool All, bool Chained = false) {
    uint64_t Last = 0;
    LmdbSide Lmdb;
    Lmdb.open(LmdbDir.Path);
    MDB_txn *Reader;
    if (mdb_txn_begin(Lmdb.Env, nullptr, MDB_RDONLY, &Reader))
      fail("lmdb read txn");
    mdb_txn_reset(Reader);
    auto Start = Clock::now();
    forEachLookup(Chained, Last, [&](uint32_t O) {
      // One read transaction per lookup, renewed rather than made anew.
      mdb_txn_renew(Reader);
      MDB_val K{DigestBytes, Digests[O].data()}, V;
      if (mdb_get(Reader, Lmdb.Dbi, &K, &V))
        fail("lmdb get");
      Last = static_cast<const unsigned char *>(V.mv_data)[100];
      read(static_cast<const char *>(V.mv_data), V.mv_size, All);
      mdb_txn_reset(Reader);
    });
    double Rate = Loads / seconds(Start);
    mdb_txn_abort(Reader);
    Lmdb.close();
    return Rate;
  }
  ~LoadFixture() {
    if (Sum == 42)
      std::printf(" ");
  }

private:
  /// Calls Lookup for each index of Order. Chained, each index also waits
  /// for Last, the result of the lookup before (tied in through a zero the
  /// compiler cannot see), so that lookups cannot overlap; otherwise the
  /// loop has no such tie at all, not even one through a zero, which the
  /// processor would wait for just the same.
  template <typename Fn> void forEachLookup(bool Chained, const uint64_t &Last, Fn Lookup) {
    if (!Chained) {
      for (uint32_t O : Order)
        Lookup(O);
      return;
    }
    const uint32_t Tie = 0xffffffffu & OpaqueZero;
    for (uint32_t O : Order)
      Lookup(O ^ (static_cast<uint32_t>(Last) & Tie));
  }

  void read(const char *Data, size_t Size, bool All) {
    if (!All) {
      Sum += static_cast<unsigned char>(Data[100]);
      return;
    }
    uint64_t W = 0;
    for (size_t I = 0; I + 8 <= Size; I += 8) {
      uint64_t V;
      std::memcpy(&V, Data + I, 8);
      W += V;
    }
    Sum += W;
  }

  static inline volatile uint32_t OpaqueZero = 0;
  std::vector<Digest> Digests;
  std::vector<uint32_t> Order;
  TempDir OursDir, LmdbDir;
  uint64_t Sum = 0;
};

/// Lookups by digest over stored 1 KiB objects, each loaded and read (one
/// byte, or every byte), on our core, our plug-in and LMDB, interleaved.
void loadSection() {
  LoadFixture F;
  for (bool All : {false, true}) {
    std::vector<double> C, Pl, L;
    // Each round starts one side later, so that no side always follows the
    // same one (and finds the caches as that one left them).
    for (int R = 0; R < Rounds; ++R)
      for (int K = 0; K < 3; ++K)
        switch ((K + R) % 3) {
        case 0:
          C.push_back(F.core(All));
          break;
        case 1:
          Pl.push_back(F.plugin(All));
          break;
        default:
          L.push_back(F.lmdb(All));
        }
    const char *What = All ? "read" : "load";
    std::printf("lookup + %s 1 KiB, %llu of %llu objects: core %s/s, plugin %s/s, lmdb %s/s\n",
                What, static_cast<unsigned long long>(F.Loads),
                static_cast<unsigned long long>(F.N), rateText(C).c_str(),
                rateText(Pl).c_str(), rateText(L).c_str());
    printRatio(std::string("lookup_") + What + "_1k_core_vs_lmdb", roundRatios(C, L));
    printRatio(std::string("lookup_") + What + "_1k_plugin_vs_lmdb", roundRatios(Pl, L));
  }
}

/// Ours alone, for profiling lookups: the load section's lookups through
/// the core step by step, every step in every round, and the find and the
/// load again with each lookup waiting for the one before ("chained": the
/// latency of one lookup) (profile_load); and LMDB's alone, both ways
/// (profile_load_lmdb).
void profileLoadSection() {
  LoadFixture F;
  using Step = LoadFixture::CoreStep;
  const std::tuple<const char *, Step, bool> Steps[] = {
      {"find", Step::Find, false},
      {"find + presence", Step::Presence, false},
      {"find + load", Step::Load, false},
      {"find + load again", Step::LoadAgain, false},
      {"find, chained", Step::Find, true},
      {"find + load, chained", Step::Load, true},
      {"find + load again, chained", Step::LoadAgain, true}};
  std::vector<double> Rates[std::size(Steps)];
  for (int R = 0; R < Rounds; ++R)
    for (size_t K = 0; K < std::size(Steps); ++K)
      Rates[K].push_back(F.coreStep(std::get<1>(Steps[K]), std::get<2>(Steps[K])));
  for (size_t K = 0; K < std::size(Steps); ++K)
    std::printf("core %s: %s/s, %.0f ns each\n", std::get<0>(Steps[K]),
                rateText(Rates[K]).c_str(), 1e9 / spreadOf(Rates[K])->Median);
}
void profileLoadLmdbSection() {
  LoadFixture F;
  std::vector<double> Rates, Chained;
  for (int R = 0; R < Rounds; ++R) {
    Rates.push_back(F.lmdb(false));
    Chained.push_back(F.lmdb(false, true));
  }
  std::printf("lmdb lookup + load: %s/s, %.0f ns each\n", rateText(Rates).c_str(),
              1e9 / spreadOf(Rates)->Median);
  std::printf("lmdb lookup + load, chained: %s/s, %.0f ns each\n", rateText(Chained).c_str(),
              1e9 / spreadOf(Chained)->Median);
}

/// Ours alone, for profiling: 400000 objects of 1 KiB through the core by
/// one thread, then by 8.
void profileSection() {
  CoreSide S;
  std::printf("core, 1 KiB: 1 thread %.0f/s\n", timeStores(S, 400000, 1024).Rate);
  std::printf("core, 1 KiB: 8 threads %.0f/s\n", timeThreads(S, 8, 400000, 1024));
}

void openSection() {
  constexpr uint64_t N = 1000000;
  TempDir Empty, Full;
  CoreSide S;
  S.open(Empty.Path);
  S.close();
  S.open(Full.Path);
  char Data[40];
  for (uint64_t I = 0; I < N; ++I) {
    int Len = std::snprintf(Data, sizeof(Data), "small object %llu",
                            static_cast<unsigned long long>(I));
    S.store(std::span<const char>(Data, static_cast<size_t>(Len)));
  }
  S.close();
  auto OpenTime = [](const std::string &Path) {
    auto Start = Clock::now();
    auto Store = check(UnifiedOnDiskCache::open(Path, std::nullopt, "SHA1", 20));
    return seconds(Start);
  };
  std::vector<double> E, F;
  for (int R = 0; R < 21; ++R) {
    E.push_back(OpenTime(Empty.Path));
    F.push_back(OpenTime(Full.Path));
  }
  std::printf("open: empty %s us, %llu objects %s us\n", rateText(E, 1e6).c_str(),
              static_cast<unsigned long long>(N), rateText(F, 1e6).c_str());
  printRatio("open_1m_vs_empty", roundRatios(F, E));
}

} // namespace

int main(int argc, char **argv) {
  const std::pair<const char *, void (*)()> Sections[] = {
      {"store", storeSection},       {"large", largeSection}, {"small", smallSection},
      {"threads", threadsSection},   {"processes", processesSection},
      {"load", loadSection},         {"open", openSection}};
  // Run only when named.
  const std::pair<const char *, void (*)()> Extra[] = {
      {"profile", profileSection},
      {"profile_load", profileLoadSection},
      {"profile_load_lmdb", profileLoadLmdbSection}};
  std::set<std::string> Wanted;
  for (int I = 1; I < argc; ++I) {
    std::string_view A = argv[I];
    if (A.starts_with("--plugin-dir="))
      PluginDir = A.substr(13);
    else
      Wanted.emplace(A);
  }
  // The machine's load beside the figures: a shared machine's other work
  // is what the spreads mostly show.
  auto PrintLoad = [](const char *Name) {
    double L[3];
    if (::getloadavg(L, 3) == 3)
      std::printf("# %s: load average %.1f %.1f %.1f\n", Name, L[0], L[1], L[2]);
  };
  for (const auto &[Name, Fn] : Sections)
    if (Wanted.empty() || Wanted.count(Name)) {
      PrintLoad(Name);
      Fn();
      std::fflush(stdout);
    }
  for (const auto &[Name, Fn] : Extra)
    if (Wanted.count(Name))
      Fn();
  return 0;
}
