// The generator's graph shape, checked call by call on a real on-disk store:
// a recording layer in front of the store and the cache notes every store
// and put with the thread that made it, so each task's sequence can be cut
// into levels and compared with the layout formulas.
#include "StressTestSupport.h"

#include "vorn/cas/ForwardingObjectStore.h"
#include "vorn/stress/DataGenerator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::stress;
using vorn::stress::testing::ScratchDir;

namespace {

// One successful store call. The arguments are copied because the generator's buffers do not
// outlive the call.
struct StoredNode {
  std::vector<ObjectRef> Refs;
  std::string Data;
  ObjectRef Result = ObjectRef::fromInternal(0);
};

// The calls of one thread in the order it made them. Nodes and puts are kept apart, so their order
// relative to each other is not recorded.
struct ThreadLog {
  std::vector<StoredNode> Nodes;
  std::vector<std::pair<std::vector<uint8_t>, CASID>> Puts;
};

// Passes each store call on to the real store and logs it under the calling thread's id.
// RecordingCache adds its puts to the same logs through recordPut, and one lock guards both.
class RecordingStore : public ForwardingObjectStore {
public:
  explicit RecordingStore(ObjectStore &Inner) : ForwardingObjectStore(Inner) {}

  Expected<ObjectRef> store(std::span<const ObjectRef> Refs, std::string_view Data) override {
    Expected<ObjectRef> Ref = ForwardingObjectStore::store(Refs, Data);
    // Failed calls leave no entry. The lock is taken only after the inner call, so the stores
    // themselves still run concurrently.
    if (Ref) {
      std::lock_guard<std::mutex> G(Lock);
      Logs[std::this_thread::get_id()].Nodes.push_back(
          {std::vector<ObjectRef>(Refs.begin(), Refs.end()), std::string(Data), *Ref});
    }
    return Ref;
  }

  void recordPut(std::span<const uint8_t> Key, const CASID &Value) {
    std::lock_guard<std::mutex> G(Lock);
    Logs[std::this_thread::get_id()].Puts.push_back(
        {std::vector<uint8_t>(Key.begin(), Key.end()), Value});
  }
  // Moves the logs out, so call it once, after fillData has returned and no task records any more.
  std::map<std::thread::id, ThreadLog> takeLogs() {
    std::lock_guard<std::mutex> G(Lock);
    return std::move(Logs);
  }

private:
  std::mutex Lock;
  std::map<std::thread::id, ThreadLog> Logs;
};

// Forwards to the real cache and notes successful puts in the store's log, which puts a thread's
// nodes and entries side by side. It holds references only, so the cache and the RecordingStore
// must outlive it.
class RecordingCache : public ActionCache {
public:
  RecordingCache(ActionCache &Inner, RecordingStore &Log) : Inner(Inner), Log(Log) {}
  Expected<std::optional<CASID>> get(std::span<const uint8_t> Key, bool Globally) const override {
    return Inner.get(Key, Globally);
  }
  Error put(std::span<const uint8_t> Key, const CASID &Value, bool Globally) override {
    EXPECT_FALSE(Globally);
    if (Error E = Inner.put(Key, Value, Globally))
      return E;
    Log.recordPut(Key, Value);
    return Error::success();
  }

private:
  ActionCache &Inner;
  RecordingStore &Log;
};

struct Shape {
  unsigned Shards, Children, Depth, Length, Precent;
};

// googletest finds this by argument-dependent lookup and prints the parameter with it; otherwise a
// failure would show the raw bytes of the struct.
void PrintTo(const Shape &S, std::ostream *OS) {
  *OS << "shards " << S.Shards << " K " << S.Children << " T " << S.Depth << " L " << S.Length
      << " P " << S.Precent;
}

class GeneratorShape : public ::testing::TestWithParam<Shape> {};

/// Checks one task's calls against the layout: level sizes, sliding windows,
/// data sizes by the large-node rule, and one put per level for its last node.
void checkTask(const ObjectStore &CAS, const Config &Cfg, std::span<const StoredNode> Nodes,
               std::span<const std::pair<std::vector<uint8_t>, CASID>> Puts) {
  const unsigned T = Cfg.TreeDepth, K = Cfg.NumChildren;
  // A failed ASSERT leaves only this function; the caller goes on with the next task.
  ASSERT_EQ(Puts.size(), T);
  size_t Next = 0;
  std::span<const StoredNode> Below;
  for (unsigned Level = 0; Level != T; ++Level) {
    // The generator's formula written out again: K 4 and T 3 give levels of 17, 13 and 9 nodes.
    // The + 1 keeps a level from being empty, so Here.back() below is valid even for K 0.
    const size_t N = (T - Level + 1) * K + 1;
    ASSERT_LE(Next + N, Nodes.size());
    std::span<const StoredNode> Here = Nodes.subspan(Next, N);
    for (size_t J = 0; J != N; ++J) {
      const StoredNode &Node = Here[J];
      if (Level == 0) {
        EXPECT_TRUE(Node.Refs.empty());
      } else {
        ASSERT_EQ(Node.Refs.size(), K) << "level " << Level << " node " << J;
        // Node J refers to nodes J to J + K - 1 below, in that order. The level below has N + K
        // nodes, so the highest index used, N + K - 2, is in range.
        for (size_t R = 0; R != K; ++R)
          EXPECT_EQ(Node.Refs[R], Below[J + R].Result) << "level " << Level << " node " << J;
      }
      const size_t L = Cfg.DataLength;
      // The stored first byte is the random one the generator decided on, so the expected size can
      // be worked out from the data itself.
      bool Large = L != 0 && isLargeNode(static_cast<uint8_t>(Node.Data[0]), Cfg.PrecentFile);
      ASSERT_EQ(Node.Data.size(), Large ? L + LargeNodePadding : L);
      if (Large) {
        EXPECT_EQ(Node.Data.find_first_not_of('\0', L), std::string::npos);
      }
    }
    const CASID LastID = CAS.getID(Here.back().Result);
    EXPECT_EQ(Puts[Level].second, LastID) << "level " << Level;
    const CacheKey LastKey(LastID);
    const std::span<const uint8_t> Key = LastKey.getKey();
    EXPECT_TRUE(std::equal(Key.begin(), Key.end(), Puts[Level].first.begin(),
                           Puts[Level].first.end()));
    Below = Here;
    Next += N;
  }
  // Catches surplus nodes, which the bounds check in the loop lets through.
  EXPECT_EQ(Next, Nodes.size());
}

TEST_P(GeneratorShape, EveryTaskBuildsTheLayeredGraph) {
  const Shape S = GetParam();
  const Config Cfg = Config::fromValues(S.Shards, S.Children, S.Depth, S.Length, S.Precent);
  // fromValues turns zero into defaults; the edge cases need the zeros.
  Config Exact = Cfg;
  // PrecentFile needs no such line, since fromValues takes it over unchanged, zero included.
  Exact.NumShards = static_cast<uint8_t>(S.Shards);
  Exact.NumChildren = static_cast<uint8_t>(S.Children);
  Exact.TreeDepth = static_cast<uint8_t>(S.Depth);
  Exact.DataLength = static_cast<uint16_t>(S.Length);

  ScratchDir Dir;
  auto Opened = createOnDiskUnifiedCASDatabases(Dir / "cas");
  ASSERT_TRUE(bool(Opened)) << toString(Opened.takeError());
  auto &[CAS, AC] = *Opened;
  RecordingStore Store(*CAS);
  RecordingCache Cache(*AC, Store);

  fillData(Store, Cache, Exact);

  std::map<std::thread::id, ThreadLog> Logs = Store.takeLogs();
  // Checked against the formula on the next line before it is used to cut the logs. K 4 and T 3
  // give 4 * 3 * 6 / 2 + 3 = 39.
  const uint64_t PerTask = nodesPerShard(Exact);
  EXPECT_EQ(PerTask, uint64_t(S.Children) * S.Depth * (S.Depth + 3) / 2 + S.Depth);
  uint64_t Tasks = 0, Nodes = 0, Puts = 0;
  std::vector<CASID> Entries;
  for (auto &[Thread, Log] : Logs) {
    // A worker runs whole tasks one after another.
    ASSERT_NE(PerTask, 0u);
    // PerTask is 0 only for T 0, where nothing is logged and the loop has no rounds; the check
    // above guards the division.
    ASSERT_EQ(Log.Nodes.size() % PerTask, 0u);
    size_t Count = Log.Nodes.size() / PerTask;
    ASSERT_EQ(Log.Puts.size(), Count * Exact.TreeDepth);
    // With K 4 and T 3, a thread's second task is its nodes 39 to 77 and its puts 3 to 5.
    for (size_t I = 0; I != Count; ++I)
      checkTask(Store, Exact, std::span<const StoredNode>(Log.Nodes).subspan(I * PerTask, PerTask),
                std::span<const std::pair<std::vector<uint8_t>, CASID>>(Log.Puts).subspan(
                    I * Exact.TreeDepth, Exact.TreeDepth));
    Tasks += Count;
    Nodes += Log.Nodes.size();
    Puts += Log.Puts.size();
    for (auto &P : Log.Puts)
      Entries.push_back(P.second);
  }
  // With T 0 the tasks run but return before their first call, so the logs cannot show them.
  const uint64_t ExpectedTasks = Exact.TreeDepth == 0 ? 0 : Exact.NumShards;
  EXPECT_EQ(Tasks, ExpectedTasks);
  EXPECT_EQ(Nodes, ExpectedTasks * PerTask);
  EXPECT_EQ(Puts, ExpectedTasks * Exact.TreeDepth);

  // Store and Cache still refer to these objects and must not be used from here on.
  AC.reset();
  CAS.reset();
  vorn::stress::testing::expectHealthyStore(Dir / "cas", Entries);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, GeneratorShape,
    ::testing::Values(Shape{3, 4, 3, 16, 50},   // several tasks, mixed sizes
                      Shape{2, 3, 2, 8, 0},     // P 0: large unless the first byte is 0
                      Shape{2, 3, 2, 8, 100},   // P 100: never large
                      Shape{1, 2, 2, 8, 65535}, // P far above 100
                      Shape{2, 0, 4, 16, 50},   // K 0: one unreferenced node a level
                      Shape{2, 5, 1, 16, 50},   // T 1: one level of 2K + 1 leaves
                      Shape{3, 5, 0, 16, 50},   // T 0: nothing at all
                      Shape{0, 4, 3, 16, 50},   // no shards: nothing at all
                      Shape{2, 3, 3, 0, 0},     // L 0: empty nodes, never large
                      Shape{8, 6, 4, 64, 90})); // many concurrent tasks

/// Fails the store call after Allowed successful ones, or every put.
class FaultyStore : public RecordingStore {
public:
  FaultyStore(ObjectStore &Inner, int Allowed) : RecordingStore(Inner), Allowed(Allowed) {}
  Expected<ObjectRef> store(std::span<const ObjectRef> Refs, std::string_view Data) override {
    // The old value is tested: with 20 allowed, calls 1 to 20 see 20 down to 1 and pass, and call
    // 21 sees 0 and fails. The decrement is atomic, so two tasks never use up the same count.
    if (Allowed-- <= 0)
      return createStringError(std::errc::no_space_on_device, "injected store failure");
    return RecordingStore::store(Refs, Data);
  }

private:
  std::atomic<int> Allowed;
};

// Finds nothing and refuses each put, so a task fails as soon as its first level is stored.
class FaultyCache : public ActionCache {
public:
  Expected<std::optional<CASID>> get(std::span<const uint8_t>, bool) const override {
    return std::optional<CASID>();
  }
  Error put(std::span<const uint8_t>, const CASID &, bool) override {
    return createStringError(std::errc::io_error, "injected put failure");
  }
};

// googletest runs suites whose names end in DeathTest before the others, which keeps the fork
// ahead of threads those tests start.
TEST(GeneratorDeathTest, AStoreOrPutErrorEndsTheProcessWithTheFillDataBanner) {
  ScratchDir Dir;
  auto Opened = createOnDiskUnifiedCASDatabases(Dir / "cas");
  ASSERT_TRUE(bool(Opened)) << toString(Opened.takeError());
  auto &[CAS, AC] = *Opened;
  // Four tasks of 3 * 3 * 6 / 2 + 3 = 30 nodes need 120 store calls, so the 21st is sure to come.
  const Config Cfg = Config::fromValues(4, 3, 3, 32, 50);
  // The block runs in a child process, so the exit does not end the test program. The pattern is
  // anchored at both ends: one message is expected even if several tasks fail.
  EXPECT_EXIT(
      {
        FaultyStore Store(*CAS, 20);
        fillData(Store, *AC, Cfg);
      },
      ::testing::ExitedWithCode(1), "^vorn-stress fill data: injected store failure\n$");
  EXPECT_EXIT(
      {
        FaultyCache Cache;
        fillData(*CAS, Cache, Cfg);
      },
      ::testing::ExitedWithCode(1), "^vorn-stress fill data: injected put failure\n$");
}

TEST(Generator, LargeNodeThresholdComparesSinglePrecisionQuotients) {
  EXPECT_FALSE(isLargeNode(0, 0));
  EXPECT_TRUE(isLargeNode(1, 0));
  // 255 / 255 equals 100 / 100, and the comparison is strict.
  EXPECT_FALSE(isLargeNode(255, 100));
  EXPECT_FALSE(isLargeNode(127, 50)); // 0.498 < 0.5
  EXPECT_TRUE(isLargeNode(128, 50));  // 0.502 > 0.5
  // The threshold is 655.35 here, while the quotient never exceeds 1.
  EXPECT_FALSE(isLargeNode(255, 65535));
}

TEST(Generator, DefaultShapeCounts) {
  // The defaults are K 32 and T 8: 32 * 8 * 11 / 2 + 8 = 1408 + 8.
  EXPECT_EQ(nodesPerShard(Config::fromValues(0, 0, 0, 0, 0)), 1416u);
}

} // namespace
