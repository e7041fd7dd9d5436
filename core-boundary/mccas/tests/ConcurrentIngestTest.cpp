// Ingesting many objects from many threads into one store.
#include "TestSupport.h"
#include "vorn/mccas/ObjectFileIngest.h"

#include <gtest/gtest.h>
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

} // namespace
