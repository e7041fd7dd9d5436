// Ingesting many objects from many threads into one store.
#include "TestSupport.h"
#include "SchemaCaches.h"
#include "vorn/mccas/ObjectFileIngest.h"

#include <gtest/gtest.h>
#include <atomic>
#include <thread>

using namespace vorn;
using namespace vorn::mccasformats::v1;
using namespace vorn::mccasformats::v1::testing;

namespace {

TEST(ConcurrentIngest, ParallelIngestsMatchSequentialOnes) {
  std::vector<Fixture> Fixtures = loadFixtures();
  ASSERT_FALSE(Fixtures.empty());
  std::vector<std::string> Files;
  for (const Fixture &F : Fixtures)
    Files.push_back(readFile(F.MachO));

  std::vector<cas::CASID> Want;
  {
    std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
    MCSchema Schema(*CAS);
    for (const std::string &F : Files)
      Want.push_back(cantFail(ingestObjectFile(Schema, F, "seq")).getID());
  }

  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  std::vector<std::optional<cas::CASID>> Got(Files.size());
  std::vector<std::string> Errors(Files.size());
  std::vector<std::thread> Threads;
  constexpr unsigned NumThreads = 4;
  for (unsigned T = 0; T < NumThreads; ++T)
    Threads.emplace_back([&, T] {
      MCSchema Schema(*CAS); // one schema per thread, as parallel tools do
      // Every thread ingests every file, from a different starting point, so
      // the same blocks are stored from several threads at once.
      for (size_t K = 0; K < Files.size(); ++K) {
        size_t I = (K + T * 3) % Files.size();
        Expected<cas::ObjectProxy> Root = ingestObjectFile(Schema, Files[I], "par");
        if (!Root) {
          Errors[I] = toString(Root.takeError());
          continue;
        }
        if (T == 0)
          Got[I] = Root->getID();
      }
    });
  for (std::thread &T : Threads)
    T.join();

  MCSchema Schema(*CAS);
  for (size_t I = 0; I < Files.size(); ++I) {
    EXPECT_EQ(Errors[I], "");
    ASSERT_TRUE(Got[I]);
    EXPECT_EQ(*Got[I], Want[I]);
    std::vector<char> Out;
    raw_svector_ostream OS(Out);
    cantFail(Schema.serializeObjectFile(cantFail(CAS->getProxy(*Got[I])), OS));
    EXPECT_EQ(std::string(Out.begin(), Out.end()), Files[I]);
  }
}

} // namespace

namespace {

TEST(ConcurrentIngest, ThreadsSharingOneSchemaAndItsCaches) {
  // The ingest tool's way: one schema, and so one block cache and one cache
  // of abbreviation sets, for all threads.
  std::vector<Fixture> Fixtures = loadFixtures();
  ASSERT_FALSE(Fixtures.empty());
  std::vector<std::string> Files;
  for (const Fixture &F : Fixtures)
    Files.push_back(readFile(F.MachO));
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema(*CAS);
  std::vector<std::vector<std::optional<cas::ObjectRef>>> Got(
      4, std::vector<std::optional<cas::ObjectRef>>(Files.size()));
  std::vector<std::thread> Threads;
  for (unsigned T = 0; T < 4; ++T)
    Threads.emplace_back([&, T] {
      for (size_t K = 0; K < Files.size(); ++K) {
        size_t I = (K * 7 + T) % Files.size();
        Expected<cas::ObjectProxy> Root = ingestObjectFile(Schema, Files[I], "par");
        if (Root)
          Got[T][I] = Root->getRef();
        else
          consumeError(Root.takeError());
      }
    });
  for (std::thread &T : Threads)
    T.join();
  for (size_t I = 0; I < Files.size(); ++I) {
    ASSERT_TRUE(Got[0][I]) << Fixtures[I].MachO;
    for (unsigned T = 1; T < 4; ++T)
      EXPECT_EQ(Got[T][I], Got[0][I]);
    std::vector<char> Out;
    raw_svector_ostream OS(Out);
    cantFail(Schema.serializeObjectFile(cantFail(CAS->getProxy(*Got[0][I])), OS));
    EXPECT_EQ(std::string(Out.begin(), Out.end()), Files[I]);
  }
}

// The block cache answers lookups without a lock while other threads insert,
// grow and empty the same shard: a lookup may miss, but what it finds must be
// the reference stored under that very key, never parts of two entries.
TEST(ConcurrentIngest, BlockCacheLookupsDuringInsertsSeeWholeEntries) {
  using Caches = MCSchema::Caches;
  auto Shard = std::make_unique<Caches::Shard>();
  // Keys spread over the table; the reference is a function of the key.
  auto KeyOf = [](uint64_t N) { return Caches::Key{N * 0x9e3779b97f4a7c15ull | 1, N * 31 + 7}; };
  auto RefOf = [](uint64_t N) { return N * 1000003 + 11; };
  // Enough keys that the shard grows to its bound and is emptied many times.
  constexpr uint64_t NumKeys = Caches::MaxShardEntries * 8;
  std::atomic<bool> Done{false};
  std::atomic<uint64_t> Wrong{0}, Found{0};
  std::vector<std::thread> Readers;
  for (unsigned T = 0; T < 3; ++T)
    Readers.emplace_back([&, T] {
      uint64_t N = T;
      while (!Done.load(std::memory_order_relaxed)) {
        N = N * 6364136223846793005ull + 1442695040888963407ull;
        uint64_t K = (N >> 20) % NumKeys;
        if (std::optional<cas::ObjectRef> R = Shard->find(KeyOf(K))) {
          Found.fetch_add(1, std::memory_order_relaxed);
          if (R->getInternalRef() != RefOf(K))
            Wrong.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  std::vector<std::thread> Writers;
  // Ten passes at least, and on until the readers have found entries: on a
  // loaded machine the writers can finish before a reader has run at all.
  constexpr unsigned MaxPasses = 10000;
  for (unsigned T = 0; T < 2; ++T)
    Writers.emplace_back([&, T] {
      for (unsigned Pass = 0; Pass < 10 || (Found.load() < 1000 && Pass < MaxPasses); ++Pass)
        for (uint64_t K = T; K < NumKeys; K += 2) {
          std::lock_guard<std::mutex> L(Shard->Lock);
          Shard->insert(KeyOf(K), cas::ObjectRef::fromInternal(RefOf(K)));
        }
    });
  for (std::thread &W : Writers)
    W.join();
  Done = true;
  for (std::thread &R : Readers)
    R.join();
  EXPECT_EQ(Wrong.load(), 0u);
  EXPECT_GT(Found.load(), 0u);
  // With no writer left a lookup cannot miss what was just inserted.
  {
    std::lock_guard<std::mutex> L(Shard->Lock);
    Shard->insert(KeyOf(NumKeys), cas::ObjectRef::fromInternal(RefOf(NumKeys)));
  }
  std::optional<cas::ObjectRef> Last = Shard->find(KeyOf(NumKeys));
  ASSERT_TRUE(Last.has_value());
  EXPECT_EQ(Last->getInternalRef(), RefOf(NumKeys));
}

} // namespace
