// Many threads and processes storing overlapping objects into one directory,
// and writers killed mid-store: every acknowledged object must load with its
// data and references, and deep validation must stay clean.
#include "TestUtil.h"
#include "WorkloadObjects.h"
#include "vorn/cas/BuiltinCAS.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::cas::testing;

namespace {

using AckMap = std::map<uint64_t, CASID>;

const std::string WriterPath = std::string(VORN_TEST_TESTS_DIR) + "/vorn_cas_store_writer";

struct Writer {
  pid_t Pid = -1;
  int ReadFD = -1;
  std::string Read; // acknowledgements read before collect()
};

Writer startWriter(const std::string &Dir, uint64_t First, uint64_t Step, uint64_t Count,
                   bool Loop) {
  int Pipe[2];
  EXPECT_EQ(::pipe(Pipe), 0);
  std::vector<std::string> Args{WriterPath, Dir, std::to_string(First), std::to_string(Step),
                                std::to_string(Count)};
  if (Loop)
    Args.push_back("loop");
  std::vector<char *> Argv;
  for (std::string &A : Args)
    Argv.push_back(A.data());
  Argv.push_back(nullptr);
  pid_t Pid = ::fork();
  if (Pid == 0) {
    ::dup2(Pipe[1], 1);
    ::close(Pipe[0]);
    ::close(Pipe[1]);
    ::execv(Argv[0], Argv.data());
    ::_exit(127);
  }
  ::close(Pipe[1]);
  return Writer{Pid, Pipe[0], {}};
}

// Reads until the writer has acknowledged its first key (or ended), so that
// a kill after this lands while it stores, however slowly it started.
void waitForFirstAck(Writer &W) {
  char Chunk[4096];
  while (W.Read.find('\n') == std::string::npos) {
    ssize_t N = ::read(W.ReadFD, Chunk, sizeof(Chunk));
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      return;
    W.Read.append(Chunk, static_cast<size_t>(N));
  }
}

// Reads acknowledgements until the writer closes its end; answers its exit
// status.
int collect(Writer &W, AckMap &Acks, const ObjectStore &Parser) {
  std::string Buf = std::move(W.Read);
  char Chunk[4096];
  for (;;) {
    ssize_t N = ::read(W.ReadFD, Chunk, sizeof(Chunk));
    if (N < 0 && errno == EINTR)
      continue;
    if (N <= 0)
      break;
    Buf.append(Chunk, static_cast<size_t>(N));
  }
  ::close(W.ReadFD);
  int Status = 0;
  ::waitpid(W.Pid, &Status, 0);
  size_t Pos = 0;
  for (size_t End; (End = Buf.find('\n', Pos)) != std::string::npos; Pos = End + 1) {
    std::string_view Line(Buf.data() + Pos, End - Pos);
    size_t Space = Line.find(' ');
    EXPECT_NE(Space, std::string_view::npos) << Line;
    uint64_t K = std::stoull(std::string(Line.substr(0, Space)));
    CASID ID = take(Parser.parseID(Line.substr(Space + 1)));
    auto [It, New] = Acks.emplace(K, ID);
    EXPECT_EQ(It->second, ID) << "key " << K << " acknowledged with two IDs";
  }
  return Status;
}

void checkAll(const std::string &Dir, const AckMap &Acks) {
  auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Dir));
  for (const auto &[K, ID] : Acks)
    ok(checkKey(*CAS, *AC, K, ID));
  ok(CAS->validate(true));
}

TEST(ConcurrencyTest, ThreadsOnTwoInstances) {
  ScratchDir Dir;
  auto A = take(createOnDiskUnifiedCASDatabases(Dir.path()));
  auto B = take(createOnDiskUnifiedCASDatabases(Dir.path()));
  constexpr unsigned NumThreads = 8, KeysPerThread = 300;
  std::vector<AckMap> Acks(NumThreads);
  std::vector<std::thread> Threads;
  for (unsigned T = 0; T < NumThreads; ++T)
    Threads.emplace_back([&, T] {
      auto &[CAS, AC] = T % 2 ? A : B;
      // Each range overlaps the next thread's by half.
      for (uint64_t K = T * KeysPerThread / 2; K < T * KeysPerThread / 2 + KeysPerThread; ++K)
        Acks[T].emplace(K, take(storeKey(*CAS, *AC, K)));
    });
  for (std::thread &T : Threads)
    T.join();
  AckMap All;
  for (const AckMap &M : Acks)
    for (const auto &[K, ID] : M) {
      auto [It, New] = All.emplace(K, ID);
      EXPECT_EQ(It->second, ID);
    }
  // Both instances see everything, and so does a new one.
  for (auto *S : {&A, &B})
    for (const auto &[K, ID] : All)
      ok(checkKey(*S->first, *S->second, K, ID));
  checkAll(Dir.path(), All);
}

// Files grow by writing zeros past their end, which must never land on a
// record another writer has put there: two instances open at once (two open
// files, so growth is ordered by the file lock, not only by the mutex of one
// instance), each with two threads storing enough (about 14 MB a thread) to
// grow the data file many times while the others write into it.
TEST(ConcurrencyTest, ThreadsGrowingTheFilesOfTwoInstances) {
  ScratchDir Dir;
  std::pair<std::unique_ptr<ObjectStore>, std::unique_ptr<ActionCache>> Instances[2] = {
      take(createOnDiskUnifiedCASDatabases(Dir.path())),
      take(createOnDiskUnifiedCASDatabases(Dir.path()))};
  std::vector<AckMap> Acks(4);
  std::vector<std::thread> Threads;
  for (unsigned T = 0; T < 4; ++T)
    Threads.emplace_back([&, T] {
      auto &[CAS, AC] = Instances[T % 2];
      for (uint64_t K = T * 8000; K < T * 8000 + 3000; ++K)
        Acks[T].emplace(K, take(storeKey(*CAS, *AC, K)));
    });
  for (std::thread &T : Threads)
    T.join();
  AckMap All;
  for (const AckMap &M : Acks)
    All.insert(M.begin(), M.end());
  for (auto &[CAS, AC] : Instances)
    for (const auto &[K, ID] : All)
      ok(checkKey(*CAS, *AC, K, ID));
  checkAll(Dir.path(), All);
}

// More writer threads than data stripes, so that stripes are shared, each
// storing small records (carved from thread chunks) and large ones (written
// past the file's end, racing the chunks of the thread sharing its stripe).
TEST(ConcurrencyTest, ThreadsSharingStripesWithLargeAndSmallRecords) {
  ScratchDir Dir;
  auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Dir.path()));
  constexpr unsigned NumThreads = 12;
  auto LargeData = [](uint64_t K) {
    std::string S = leafData(K);
    S.resize(32 * 1024 + (K * 7919) % (96 * 1024), char(K));
    return S;
  };
  std::vector<AckMap> Acks(NumThreads);
  std::vector<std::vector<std::pair<uint64_t, CASID>>> Large(NumThreads);
  std::vector<std::thread> Threads;
  for (unsigned T = 0; T < NumThreads; ++T)
    Threads.emplace_back([&, T] {
      for (uint64_t K = T * 1000; K < T * 1000 + 150; ++K) {
        Acks[T].emplace(K, take(storeKey(*CAS, *AC, K)));
        if (K % 3 == 0)
          Large[T].emplace_back(K, CAS->getID(take(CAS->store({}, LargeData(K)))));
      }
    });
  for (std::thread &T : Threads)
    T.join();
  AckMap All;
  for (const AckMap &M : Acks)
    All.insert(M.begin(), M.end());
  checkAll(Dir.path(), All);
  auto [Fresh, FreshAC] = take(createOnDiskUnifiedCASDatabases(Dir.path()));
  for (const auto &L : Large)
    for (const auto &[K, ID] : L)
      EXPECT_EQ(take(Fresh->getProxy(ID)).getData(), LargeData(K)) << "key " << K;
}

TEST(ConcurrencyTest, ProcessesWithOverlappingKeys) {
  ScratchDir Dir;
  auto Parser = createInMemoryCAS(); // same hash as a new on-disk store
  std::vector<Writer> Writers;
  for (uint64_t P = 0; P < 4; ++P)
    Writers.push_back(startWriter(Dir.path(), P * 100, 1, 250, false));
  // This process writes too, through its own instance.
  AckMap Acks;
  {
    auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Dir.path()));
    for (uint64_t K = 50; K < 300; ++K)
      Acks.emplace(K, take(storeKey(*CAS, *AC, K)));
  }
  for (Writer &W : Writers) {
    int Status = collect(W, Acks, *Parser);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
  }
  EXPECT_EQ(Acks.size(), 550u);
  checkAll(Dir.path(), Acks);
}

TEST(ConcurrencyTest, KilledWritersLoseNothingAcknowledged) {
  ScratchDir Dir;
  auto Parser = createInMemoryCAS();
  std::mt19937 Rng(12345);
  AckMap Acks;
  for (int Round = 0; Round < 6; ++Round) {
    std::vector<Writer> Writers;
    for (uint64_t P = 0; P < 3; ++P)
      Writers.push_back(startWriter(Dir.path(), Round * 40 + P * 7, 3, 200, true));
    // The first writer of a round is killed only after its first
    // acknowledgement, so that even a slow machine has acknowledged keys to
    // check; the others at any moment, opening the store included.
    waitForFirstAck(Writers[0]);
    for (Writer &W : Writers) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 60)(Rng)));
      ::kill(W.Pid, SIGKILL);
    }
    for (Writer &W : Writers) {
      int Status = collect(W, Acks, *Parser);
      EXPECT_TRUE(WIFSIGNALED(Status)) << "writer ended on its own: " << Status;
    }
  }
  EXPECT_GT(Acks.size(), 0u);
  checkAll(Dir.path(), Acks);
}

// Openings and closings of instances (each giving back its writer tickets)
// while writers on several stripes store small and large records: no file of
// the generation ever becomes smaller.
TEST(ConcurrencyTest, ConcurrentOpeningsNeverShrinkAnyFile) {
  ScratchDir Dir;
  std::vector<std::string> Files{Dir.sub("v1.1/v10.index"), Dir.sub("v1.1/v10.actions")};
  for (int S = 0; S < 8; ++S)
    Files.push_back(Dir.sub("v1.1/v10.data." + std::to_string(S)));
  auto Probe = [&] {
    auto Stores = take(createOnDiskUnifiedCASDatabases(Dir.path()));
    std::vector<uint64_t> Sizes(Files.size());
    for (size_t F = 0; F < Files.size(); ++F)
      EXPECT_FALSE(sys::fs::file_size(Files[F], Sizes[F])) << Files[F];
    return Sizes;
  };
  std::vector<uint64_t> Expected = Probe();
  std::atomic<bool> Stop{false};
  // Writers open at once hold different tickets and so write different stripes.
  std::vector<std::thread> Writers;
  for (uint64_t W = 0; W < 3; ++W)
    Writers.emplace_back([&, W] {
      auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Dir.path()));
      for (uint64_t K = W << 32; !Stop; ++K) {
        take(storeKey(*CAS, *AC, K));
        if (K % 16 == 0)
          take(CAS->store({}, std::string(40 * 1024 + K % 4096, char(K))));
      }
    });
  std::vector<std::thread> Threads;
  for (int T = 0; T < 8; ++T)
    Threads.emplace_back([&] {
      std::vector<uint64_t> Last = Expected;
      for (int I = 0; I < 25; ++I) {
        std::vector<uint64_t> Sizes = Probe();
        for (size_t F = 0; F < Files.size(); ++F)
          EXPECT_GE(Sizes[F], Last[F]) << Files[F];
        Last = Sizes;
      }
    });
  for (std::thread &T : Threads)
    T.join();
  Stop = true;
  for (std::thread &T : Writers)
    T.join();
  auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Dir.path()));
  ok(CAS->validate(/*CheckHash=*/true));
}

// A process that has stored enough large records for its store to prepare
// pages ahead on a thread of its own forks, and the child goes on storing
// through the instance it inherited, then closes it: the child has no such
// thread and writes its own pages. Afterwards the parent stores more through
// the same instance, and every object of both is whole.
TEST(ConcurrencyTest, AForkedChildStoresThroughTheParentsOpening) {
  ScratchDir Dir;
  auto Object = [](uint64_t K) {
    return std::string(K % 8 ? 1024 : 40 * 1024, char(K)) + std::to_string(K);
  };
  AckMap Stored;
  {
    auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Dir.path()));
    for (uint64_t K = 0; K < 1000; ++K)
      Stored.emplace(K, CAS->getID(take(CAS->store({}, Object(K)))));
    pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      ::alarm(60); // a child left waiting ends, and the status says so
      bool Failed = false;
      for (uint64_t K = 1000; K < 2000 && !Failed; ++K) {
        Expected<ObjectRef> R = CAS->store({}, Object(K));
        Failed = !R;
        if (!R)
          consumeError(R.takeError());
      }
      AC.reset();
      CAS.reset();
      ::_exit(Failed ? 1 : 0);
    }
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "child status " << Status;
    for (uint64_t K = 2000; K < 3000; ++K)
      Stored.emplace(K, CAS->getID(take(CAS->store({}, Object(K)))));
  }
  // Every object, the child's too, loads from a fresh opening with its bytes.
  auto Parser = createInMemoryCAS(); // same hash as a new on-disk store
  auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Dir.path()));
  for (uint64_t K = 0; K < 3000; ++K) {
    std::string Data = Object(K);
    CASID ID = Parser->getID(take(Parser->store({}, Data)));
    if (Stored.count(K)) {
      EXPECT_EQ(Stored.at(K), ID) << "key " << K;
    }
    Expected<ObjectProxy> P = CAS->getProxy(ID);
    ASSERT_TRUE(static_cast<bool>(P)) << "key " << K << ": " << toString(P.takeError());
    EXPECT_EQ(P->getData(), Data) << "key " << K;
  }
  ok(CAS->validate(true));
}

// Children forked from a process whose thread keeps storing large records
// (so that the file grows all the time, by that thread or by the pages it has
// prepared), each storing one record too large for the room left, which it
// writes at the file's end. A child shares the parent's open files, and so
// their flock: unless growth also excludes the other process, the parent's
// growth writes zeros over the child's record or the child's record over the
// parent's. Each child takes the next writer ticket, so every eighth writes
// the parent's stripe.
TEST(ConcurrencyTest, ChildrenForkedWhileTheParentWritesGrowTheFilesInTurn) {
  ScratchDir Dir;
  auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Dir.path()));
  std::atomic<bool> Stop{false};
  std::thread Writer([&, &CAS = CAS] {
    for (uint64_t K = 0; K < 4000 && !Stop; ++K)
      take(CAS->store({}, std::string(20 * 1024, char(K)) + std::to_string(K)));
  });
  for (int I = 0; I < 32; ++I) {
    pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0) {
      ::alarm(30); // a child left waiting ends, and the status says so
      Expected<ObjectRef> R = CAS->store({}, std::string(2 << 20, char(I)) + "child");
      ::_exit(R ? 0 : (consumeError(R.takeError()), 1));
    }
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0)
        << "child " << I << " status " << Status;
  }
  Stop = true;
  Writer.join();
  ok(CAS->validate(true));
}

// Instances opening, rotating generations past a small limit, validating and
// collecting all at once, as the stress tool's iterations do.
TEST(ConcurrencyTest, RotationsAndCollectionsRace) {
  ScratchDir Dir;
  std::vector<std::thread> Threads;
  for (uint64_t T = 0; T < 6; ++T)
    Threads.emplace_back([&, T] {
      for (uint64_t Iter = 0; Iter < 12; ++Iter) {
        auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Dir.path()));
        ok(CAS->setSizeLimit(150000));
        AckMap Acks;
        for (uint64_t K = 0; K < 15; ++K) {
          uint64_t Key = (T * 100 + Iter) * 100 + K;
          Acks.emplace(Key, take(storeKey(*CAS, *AC, Key)));
        }
        for (const auto &[K, ID] : Acks)
          ok(checkKey(*CAS, *AC, K, ID));
        ok(CAS->validate(Iter % 4 == 0));
        ok(CAS->pruneStorageData());
      }
    });
  for (std::thread &T : Threads)
    T.join();
  auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Dir.path()));
  ok(CAS->validate(true));
  ok(CAS->pruneStorageData());
  // Only the two newest generations and at most what was in use remain.
  size_t Generations = 0;
  for (int N = 1; N < 1000; ++N)
    Generations += sys::fs::exists(Dir.sub("v1." + std::to_string(N)));
  EXPECT_GE(Generations, 2u);
  EXPECT_LE(Generations, 3u);
}

} // namespace
