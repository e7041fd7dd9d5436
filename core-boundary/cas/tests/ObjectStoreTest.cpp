// Storing and loading through the ObjectStore and ActionCache interfaces, on
// disk and in memory.
#include "TestUtil.h"
#include "vorn/cas/BuiltinCAS.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::cas::testing;

namespace {

// Runs the same checks against an on-disk and an in-memory store, then checks that on-disk
// contents outlast the objects that wrote them. Each parameter pairs a name, used as the test's
// suffix, with a function that builds a store, and the test body reaches the store through the
// ObjectStore interface alone. The scratch directory is declared before the store, so it is
// destroyed after it.
struct StoreFactory {
  const char *Name;
  std::unique_ptr<ObjectStore> (*Make)(const ScratchDir &);
};

std::unique_ptr<ObjectStore> makeOnDisk(const ScratchDir &D) {
  // The call yields a store and an action cache; the cache is dropped here, so the store must work
  // without it.
  return std::move(take(createOnDiskUnifiedCASDatabases(D.path())).first);
}
std::unique_ptr<ObjectStore> makeInMemory(const ScratchDir &) { return createInMemoryCAS(); }

class ObjectStoreTest : public ::testing::TestWithParam<StoreFactory> {};

TEST_P(ObjectStoreTest, StoreAndLoadGraph) {
  ScratchDir Dir;
  std::unique_ptr<ObjectStore> CAS = GetParam().Make(Dir);
  ObjectRef Leaf1 = take(CAS->store({}, "leaf one"));
  ObjectRef Leaf2 = take(CAS->store({}, ""));
  // Leaf1 appears twice on purpose: duplicates must be kept, in place, rather than merged.
  std::vector<ObjectRef> Refs{Leaf1, Leaf2, Leaf1};
  ObjectRef Root = take(CAS->store(Refs, "root"));
  // Same content, same reference; order of references matters.
  EXPECT_EQ(take(CAS->store(Refs, "root")), Root);
  std::vector<ObjectRef> Swapped{Leaf2, Leaf1, Leaf1};
  EXPECT_NE(take(CAS->store(Swapped, "root")), Root);

  ObjectProxy P = take(CAS->getProxy(CAS->getID(Root)));
  EXPECT_EQ(P.getData(), "root");
  // Index 4 is one past the four bytes of "root": the data is followed by a zero byte that its
  // size does not count.
  EXPECT_EQ(P.getData().data()[4], '\0');
  ASSERT_EQ(P.getNumReferences(), 3u);
  EXPECT_EQ(P.getReference(0), Leaf1);
  EXPECT_EQ(P.getReference(1), Leaf2);
  EXPECT_EQ(P.getReference(2), Leaf1);
  std::vector<ObjectRef> Seen;
  ok(P.forEachReference([&](ObjectRef R) {
    Seen.push_back(R);
    return Error::success();
  }));
  EXPECT_EQ(Seen, Refs);
  EXPECT_EQ(CAS->getID(P.getHandle()), CAS->getID(Root));
  EXPECT_EQ(take(CAS->getProxy(Leaf2)).getData(), "");
  ok(CAS->validate(true));
}

TEST_P(ObjectStoreTest, MissingObjectNamesItsID) {
  ScratchDir Dir;
  std::unique_ptr<ObjectStore> CAS = GetParam().Make(Dir);
  // The length comes from the store's own schema, so the made-up digest is well formed and fails
  // only for being absent.
  std::vector<uint8_t> Digest(CAS->getHashSchema().DigestSize, 0xab);
  CASID ID = CASID::create(Digest);
  EXPECT_FALSE(CAS->getReference(ID));
  EXPECT_EQ(errorText(CAS->getProxy(ID)), "missing object: " + ID.toString());
}

INSTANTIATE_TEST_SUITE_P(Stores, ObjectStoreTest,
                         ::testing::Values(StoreFactory{"OnDisk", makeOnDisk},
                                           StoreFactory{"InMemory", makeInMemory}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(OnDiskStoreTest, ObjectsSurviveReopen) {
  ScratchDir Dir;
  // The ID is what crosses the reopening; the references stay inside the block with the store that
  // gave them.
  CASID RootID;
  {
    auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Dir.path()));
    ObjectRef A = take(CAS->store({}, "a"));
    ObjectRef Root = take(CAS->store(std::vector<ObjectRef>{A}, "root"));
    RootID = CAS->getID(Root);
    // Key and value both derive from RootID, so the lookup after reopening needs nothing else
    // remembered.
    ok(AC->put(CacheKey(RootID).getKey(), RootID));
  }
  auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Dir.path()));
  EXPECT_EQ(CAS->getHashSchema().Name, "SHA256");
  ObjectProxy P = take(CAS->getProxy(RootID));
  EXPECT_EQ(P.getData(), "root");
  EXPECT_EQ(take(CAS->getProxy(P.getReference(0))).getData(), "a");
  std::optional<CASID> Got = take(AC->get(CacheKey(RootID).getKey()));
  ASSERT_TRUE(Got);
  EXPECT_EQ(*Got, RootID);
  EXPECT_TRUE(sys::fs::exists(Dir.sub("v1.1/v10.data.0")));
  EXPECT_TRUE(sys::fs::exists(Dir.sub("v1.log")));
}

} // namespace
