// Store directories: layout, the recorded hash, size limits and new
// generations, faulting forward, and garbage collection.
#include "../src/ondisk/StoreDirectory.h"
#include "GraphTestUtil.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::cas::ondisk;
using namespace vorn::cas::testing;

namespace {

std::unique_ptr<UnifiedOnDiskCache> openStore(const ScratchDir &Dir,
                                              FaultInPolicy P = FaultInPolicy::FullTree) {
  return take(UnifiedOnDiskCache::open(Dir.path(), std::nullopt, "SHA1", 20, P));
}

std::string readText(const std::string &Path) {
  std::vector<char> B = take(sys::fs::readFile(Path));
  return std::string(B.begin(), B.end());
}

std::span<const uint8_t> bytes(std::string_view S) {
  return {reinterpret_cast<const uint8_t *>(S.data()), S.size()};
}

// Bytes a generation takes before anything is stored in it.
uint64_t emptyGenerationSize() {
  static uint64_t Size = [] {
    ScratchDir Dir;
    return openStore(Dir)->getStorageSize();
  }();
  return Size;
}

// Grows the primary generation past Limit bytes more than an empty one, then
// closes with that limit, which starts the next generation.
void fillAndRotate(UnifiedOnDiskCache &C, uint64_t Extra) {
  uint64_t Limit = emptyGenerationSize() + Extra;
  std::string Junk(4096, 'j');
  for (int I = 0; C.getGraphDB().getStorageSize() <= Limit; ++I)
    storeNode(C.getGraphDB(), {}, Junk + std::to_string(I));
  C.setSizeLimit(Limit);
  EXPECT_TRUE(C.hasExceededSizeLimit());
  ok(C.close());
}

TEST(GenerationTest, FreshStoreLayoutAndLog) {
  ScratchDir Dir;
  auto C = openStore(Dir);
  for (const char *F : {"v1.schema", "v1.log", "v1.1/v10.lock", "v1.1/v10.index", "v1.1/v10.data.0",
                        "v1.1/v10.actions"})
    EXPECT_TRUE(sys::fs::exists(Dir.sub(F))) << F;
  EXPECT_EQ(readText(Dir.sub("v1.schema")), "SHA1 20\n");
  auto Schema = take(UnifiedOnDiskCache::readHashSchema(Dir.path()));
  ASSERT_TRUE(Schema);
  EXPECT_EQ(*Schema, std::make_pair(std::string("SHA1"), 20u));
  // A removed log is simply written again.
  ASSERT_FALSE(sys::fs::remove(Dir.sub("v1.log")));
  ok(C->close());
  EXPECT_NE(readText(Dir.sub("v1.log")).find(": close v1.1\n"), std::string::npos);
  EXPECT_FALSE(take(UnifiedOnDiskCache::readHashSchema(Dir.sub("nothing-here"))));
}

// A store opened once per compilation writes two log lines each time: the
// log is moved aside when full instead of growing without end, and the
// lines already there survive once, in "v1.log.1".
TEST(GenerationTest, FullLogIsMovedAsideAndANewOneStarted) {
  ScratchDir Dir;
  ok(openStore(Dir)->close());
  std::string Filler(MaxLogBytes, 'x');
  Filler += "\nlast line before the bound\n";
  {
    int FD = ::open(Dir.sub("v1.log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(FD, 0);
    ASSERT_EQ(::write(FD, Filler.data(), Filler.size()), static_cast<ssize_t>(Filler.size()));
    ::close(FD);
  }
  auto C = openStore(Dir); // its open line goes to the full log, which then moves
  std::string Old = readText(Dir.sub("v1.log.1"));
  EXPECT_NE(Old.find("last line before the bound\n"), std::string::npos);
  EXPECT_NE(Old.find(": open v1.1"), std::string::npos);
  EXPECT_FALSE(sys::fs::exists(Dir.sub("v1.log")));
  ok(C->close());
  std::string New = readText(Dir.sub("v1.log"));
  EXPECT_NE(New.find(": close v1.1\n"), std::string::npos);
  EXPECT_LT(New.size(), 1000u);
  // The moved log is not taken for anything of the store's.
  auto Again = openStore(Dir);
  ok(Again->close());
}

TEST(GenerationTest, NewestGenerationThatLostItsLockFileStillOpens) {
  ScratchDir Dir;
  std::vector<uint8_t> D;
  {
    auto C = openStore(Dir);
    ObjectID ID = storeNode(C->getGraphDB(), {}, "kept");
    auto S = C->getGraphDB().getDigest(ID);
    D.assign(S.begin(), S.end());
  }
  ASSERT_FALSE(sys::fs::remove(Dir.sub("v1.1/v10.lock")));
  auto C = openStore(Dir);
  EXPECT_EQ(dataOf(C->getGraphDB(), take(C->getGraphDB().getReference(D))), "kept");
  EXPECT_TRUE(sys::fs::exists(Dir.sub("v1.1/v10.lock")));
}

TEST(GenerationTest, HashMismatchNamesDirectoryAndBothHashes) {
  ScratchDir Dir;
  openStore(Dir).reset();
  EXPECT_EQ(errorText(UnifiedOnDiskCache::open(Dir.path(), std::nullopt, "SHA256", 32)),
            "store directory '" + Dir.path() +
                "' was created with hash SHA1 (20 bytes), not SHA256 (32 bytes)");
  // The tools open it with the hash recorded in it.
  std::shared_ptr<ObjectStore> CAS = take(createCASFromIdentifier(Dir.path()));
  EXPECT_EQ(CAS->getHashSchema().Name, "SHA1");
  EXPECT_EQ(CAS->getHashSchema().DigestSize, 20u);
}

TEST(GenerationTest, StorageSizeCountsUsedBytes) {
  ScratchDir Dir;
  auto C = openStore(Dir);
  uint64_t Before = C->getStorageSize();
  storeNode(C->getGraphDB(), {}, std::string(100000, 'x'));
  EXPECT_GE(C->getStorageSize(), Before + 100000);
  // Plus at most a chunk of index records.
  EXPECT_LT(C->getStorageSize(), Before + 100000 + 20000);
}

TEST(GenerationTest, AClosedWriterGivesBackTheRestOfItsChunkButNotSpaceTakenAfterIt) {
  ScratchDir Dir;
  uint64_t Empty = openStore(Dir)->getStorageSize();
  // One small object per opening, as a compile-cache call stores: each
  // leaves its records behind, not the rest of a chunk (64 KiB of data).
  for (int I = 0; I < 4; ++I) {
    auto C = openStore(Dir);
    storeNode(C->getGraphDB(), {}, "small " + std::to_string(I));
    ok(C->close());
  }
  EXPECT_LT(openStore(Dir)->getStorageSize(), Empty + 32768);
  // A closes while B's chunk lies after its own: A's stays taken, or C,
  // which writes more than a chunk, would write over what B stored.
  auto A = openStore(Dir), B = openStore(Dir);
  std::vector<std::pair<ondisk::ObjectID, std::string>> Stored;
  Stored.push_back({storeNode(A->getGraphDB(), {}, "first"), "first"});
  Stored.push_back({storeNode(B->getGraphDB(), {}, "second"), "second"});
  A.reset();
  auto C = openStore(Dir);
  for (int I = 0; I < 100; ++I) {
    std::string Data = std::string(1024, static_cast<char>('a' + I % 26)) + std::to_string(I);
    Stored.push_back({storeNode(C->getGraphDB(), {}, Data), Data});
  }
  C.reset();
  B.reset();
  auto Back = openStore(Dir);
  for (const auto &[ID, Data] : Stored)
    EXPECT_EQ(dataOf(Back->getGraphDB(), ID), Data);
}

struct Graph {
  std::vector<uint8_t> Root, A, B, C; // digests
};

Graph storeGraph(UnifiedOnDiskCache &Store) {
  OnDiskGraphDB &DB = Store.getGraphDB();
  ObjectID C = storeNode(DB, {}, "c"), A = storeNode(DB, {}, "a");
  ObjectID B = storeNode(DB, {C}, "b");
  ObjectID Root = storeNode(DB, {A, B}, "root");
  EXPECT_EQ(take(Store.KVPut(bytes("key"), Root)), Root);
  auto D = [&](ObjectID ID) {
    auto S = DB.getDigest(ID);
    return std::vector<uint8_t>(S.begin(), S.end());
  };
  return {D(Root), D(A), D(B), D(C)};
}

TEST(GenerationTest, PastLimitNextOpeningUsesNewGenerationAndFaultsForward) {
  ScratchDir Dir;
  auto First = openStore(Dir);
  Graph G = storeGraph(*First);
  fillAndRotate(*First, 200000);
  EXPECT_TRUE(sys::fs::exists(Dir.sub("v1.2")));
  EXPECT_NE(readText(Dir.sub("v1.log")).find("new generation v1.2"), std::string::npos);

  auto Second = openStore(Dir);
  OnDiskGraphDB &DB = Second->getGraphDB();
  ObjectID Root = take(DB.getReference(G.Root));
  EXPECT_EQ(DB.getObjectPresence(Root, false), ObjectPresence::Missing);
  EXPECT_EQ(DB.getObjectPresence(Root, true), ObjectPresence::OnlyInUpstreamDB);
  // The entry comes forward with its whole graph.
  std::optional<ObjectID> Entry = take(Second->KVGet(bytes("key")));
  ASSERT_TRUE(Entry);
  EXPECT_EQ(*Entry, Root);
  for (const auto *D : {&G.Root, &G.A, &G.B, &G.C})
    EXPECT_EQ(DB.getObjectPresence(take(DB.getReference(*D)), false),
              ObjectPresence::InPrimaryDB);
  EXPECT_EQ(dataOf(DB, take(DB.getReference(G.B))), "b");
  ok(Second->validate(true));
}

TEST(GenerationTest, SingleNodePolicyCopiesOneNode) {
  ScratchDir Dir;
  auto First = openStore(Dir, FaultInPolicy::SingleNode);
  Graph G = storeGraph(*First);
  fillAndRotate(*First, 200000);
  auto Second = openStore(Dir, FaultInPolicy::SingleNode);
  OnDiskGraphDB &DB = Second->getGraphDB();
  ObjectID Root = take(DB.getReference(G.Root));
  EXPECT_EQ(dataOf(DB, Root), "root");
  ObjectID A = take(DB.getReference(G.A));
  EXPECT_EQ(DB.getObjectPresence(Root, false), ObjectPresence::InPrimaryDB);
  EXPECT_EQ(DB.getObjectPresence(A, false), ObjectPresence::Missing);
  EXPECT_EQ(DB.getObjectPresence(A, true), ObjectPresence::OnlyInUpstreamDB);
  InternalRefArray Refs = DB.getInternalRefs(*take(DB.load(Root)));
  ASSERT_EQ(Refs.size(), 2u);
  EXPECT_EQ(Refs[0], A);
  EXPECT_EQ(dataOf(DB, A), "a");
}

TEST(GenerationTest, FirstValueWinsAcrossGenerations) {
  ScratchDir Dir;
  auto First = openStore(Dir);
  Graph G = storeGraph(*First);
  fillAndRotate(*First, 200000);
  auto Second = openStore(Dir);
  ObjectID Other = storeNode(Second->getGraphDB(), {}, "other");
  ObjectID Root = take(Second->getGraphDB().getReference(G.Root));
  EXPECT_EQ(take(Second->KVPut(bytes("key"), Other)), Root);
  EXPECT_EQ(take(Second->KVPut(bytes(""), Other)), Other);
  EXPECT_EQ(take(Second->KVGet(bytes(""))), Other);
  EXPECT_FALSE(take(Second->KVGet(bytes("absent"))));
}

TEST(GenerationTest, GarbageCollectionSparesGenerationsInUse) {
  ScratchDir Dir;
  constexpr uint64_t Limit = 200000;
  auto Old = openStore(Dir); // keeps generation 1 in use throughout
  Graph G = storeGraph(*Old);
  fillAndRotate(*openStore(Dir), Limit);

  auto Second = openStore(Dir); // generation 2 over 1
  EXPECT_EQ(dataOf(Second->getGraphDB(), take(Second->getGraphDB().getReference(G.Root))),
            "root");
  fillAndRotate(*Second, Limit);

  auto Third = openStore(Dir); // generation 3 over 2
  ok(Third->collectGarbage());
  EXPECT_TRUE(sys::fs::exists(Dir.sub("v1.1/v10.data.0"))) << "generation 1 is in use";
  ok(Old->close());
  ok(Third->collectGarbage());
  EXPECT_FALSE(sys::fs::exists(Dir.sub("v1.1")));
  EXPECT_TRUE(sys::fs::exists(Dir.sub("v1.2")));
  EXPECT_NE(readText(Dir.sub("v1.log")).find("collect: removed v1.1"), std::string::npos);
  // What was used in generation 2 is still reachable.
  OnDiskGraphDB &DB = Third->getGraphDB();
  EXPECT_EQ(dataOf(DB, take(DB.getReference(G.C))), "c");
  Third.reset();
  auto Fourth = openStore(Dir);
  EXPECT_EQ(dataOf(Fourth->getGraphDB(), take(Fourth->getGraphDB().getReference(G.Root))),
            "root");
  ok(Fourth->validate(true));
}

// The stages a creator's private directory passes through, and whether a
// collector may delete it at that stage. Deleting a live creator's directory
// makes its rename fail.
TEST(GenerationTest, GarbageCollectionSparesPrivateDirectoriesOfLiveCreators) {
  struct Case {
    const char *LockFile; // nullptr: none
    bool Locked;
    bool Removed;
  };
  const Case Cases[] = {
      {nullptr, false, false},      // just made
      {"v10.lock.new", true, false}, // lock file made and locked, not yet named
      {"v10.lock", true, false},     // complete, not yet renamed into place
      {"v10.lock", false, true},     // its creator is gone
  };
  ScratchDir Dir;
  auto C = openStore(Dir);
  std::vector<int> Held;
  for (size_t I = 0; I != std::size(Cases); ++I) {
    std::string Sub = Dir.sub("v1.tmp-1-" + std::to_string(I));
    ASSERT_FALSE(sys::fs::create_directories(Sub));
    if (!Cases[I].LockFile)
      continue;
    int FD = ::open((Sub + "/" + Cases[I].LockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(FD, 0);
    Held.push_back(FD);
    ASSERT_TRUE(!Cases[I].Locked || ::flock(FD, LOCK_EX) == 0);
  }
  ok(C->collectGarbage());
  for (size_t I = 0; I != std::size(Cases); ++I) {
    EXPECT_EQ(sys::fs::exists(Dir.sub("v1.tmp-1-" + std::to_string(I))), !Cases[I].Removed)
        << "case " << I;
  }
  for (int FD : Held)
    ::close(FD);
}

TEST(GenerationTest, LimitGivenAtOpeningStartsGenerationAtOnce) {
  ScratchDir Dir;
  {
    auto C = openStore(Dir);
    storeNode(C->getGraphDB(), {}, std::string(300000, 'x'));
  }
  uint64_t Limit = emptyGenerationSize() + 200000;
  auto C = take(UnifiedOnDiskCache::open(Dir.path(), Limit, "SHA1", 20));
  EXPECT_TRUE(sys::fs::exists(Dir.sub("v1.2/v10.data.0")));
  EXPECT_FALSE(C->hasExceededSizeLimit());
  // The size counts the upstream generation too.
  EXPECT_GT(C->getStorageSize(), 2 * emptyGenerationSize() + 300000);
}

} // namespace
