// A primary store backed by an upstream store: single-node fault-in, presence
// checks that look upstream, action-cache fallback, and the global put that
// pushes a whole graph upstream. Every test runs against each kind of
// upstream store: a directory, a Redis server and a three-master cluster.
#include "TestSupport.h"
#include "UpstreamSide.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vorn::bridgetest;

namespace {

vncas_lookup_result get(vncas_cas_handle S, std::string_view Key, bool Globally,
                        vncas_objectid &Value, std::string *Message = nullptr) {
  char *Text = nullptr;
  vncas_lookup_result R = bridge().vncas_actioncache_get_for_digest(
      S, reinterpret_cast<const uint8_t *>(Key.data()), Key.size(), &Value, Globally, &Text);
  std::string T = takeString(Text);
  if (Message)
    *Message = T;
  return R;
}

std::string put(vncas_cas_handle S, std::string_view Key, vncas_objectid Value, bool Globally) {
  char *Text = nullptr;
  bool Failed = bridge().vncas_actioncache_put_for_digest(
      S, reinterpret_cast<const uint8_t *>(Key.data()), Key.size(), Value, Globally, &Text);
  std::string T = takeString(Text);
  EXPECT_EQ(Failed, !T.empty());
  return T;
}

class BridgeUpstream : public ::testing::TestWithParam<UpstreamKind> {
protected:
  void SetUp() override {
    // The upstream store is also open on its own, as another host would
    // have it.
    Up = makeUpstreamSide(GetParam(), Dir);
    ASSERT_TRUE(Up);
    Primary = openStoreWithUpstream(Dir / "primary", Up->identifier());
    ASSERT_TRUE(Primary);
  }
  vncas_cas_handle primary() const { return Primary.get(); }
  UpstreamSide &up() const { return *Up; }

  ScratchDir Dir;
  std::unique_ptr<UpstreamSide> Up;
  Store Primary;
};

TEST_P(BridgeUpstream, LoadFaultsInOneNodeAtATime) {
  Digest Leaf = up().store("leaf");
  Digest Mid = up().store("mid", {Leaf});
  Digest Root = up().store("root", {Mid, Leaf});

  vncas_objectid P = idOf(primary(), Root);
  EXPECT_FALSE(containsObject(primary(), P, false));
  EXPECT_TRUE(containsObject(primary(), P, true));
  // Asking is not copying.
  EXPECT_FALSE(containsObject(primary(), P, false));

  auto L = loadObject(primary(), P);
  ASSERT_TRUE(L);
  EXPECT_EQ(L->Data, "root");
  ASSERT_EQ(L->Refs.size(), 2u);
  EXPECT_TRUE(containsObject(primary(), P, false));
  // The children have identifiers here but are still only upstream.
  vncas_objectid PMid = L->Refs[0], PLeaf = L->Refs[1];
  EXPECT_EQ(digestOf(primary(), PMid), Mid);
  EXPECT_EQ(digestOf(primary(), PLeaf), Leaf);
  EXPECT_FALSE(containsObject(primary(), PMid, false));
  EXPECT_FALSE(containsObject(primary(), PLeaf, false));
  EXPECT_TRUE(containsObject(primary(), PMid, true));

  auto LMid = loadObject(primary(), PMid);
  ASSERT_TRUE(LMid);
  EXPECT_EQ(LMid->Data, "mid");
  ASSERT_EQ(LMid->Refs.size(), 1u);
  EXPECT_EQ(LMid->Refs[0].opaque, PLeaf.opaque);
  EXPECT_FALSE(containsObject(primary(), PLeaf, false));
  EXPECT_TRUE(loadObject(primary(), PLeaf));
  EXPECT_TRUE(containsObject(primary(), PLeaf, false));
}

TEST_P(BridgeUpstream, ObjectInNeitherStoreIsNotFound) {
  vncas_objectid P = idOf(primary(), objectDigest({}, "nowhere"));
  EXPECT_FALSE(containsObject(primary(), P, true));
  vncas_loaded_object L{0};
  char *Message = nullptr;
  EXPECT_EQ(bridge().vncas_cas_load_object(primary(), P, &L, &Message), VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_EQ(Message, nullptr);
  // Looking upstream for a digest did not make the upstream store hold it.
  EXPECT_FALSE(up().contains(objectDigest({}, "nowhere")));
}

TEST_P(BridgeUpstream, ObjectsStoredInThePrimaryStayThere) {
  vncas_objectid P = storeObject(primary(), "primary only");
  EXPECT_FALSE(up().contains(digestOf(primary(), P)));
}

TEST_P(BridgeUpstream, GetFallsBackToUpstreamAndBringsTheEntryDown) {
  Digest UValue = up().store("cached result");
  up().putEntry("action", UValue);

  vncas_objectid V{0};
  EXPECT_EQ(get(primary(), "action", false, V), VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_EQ(get(primary(), "action", true, V), VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(digestOf(primary(), V), UValue);
  vncas_objectid Again{0};
  EXPECT_EQ(get(primary(), "action", false, Again), VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(Again.opaque, V.opaque);
  // From a directory only the entry came down; the object follows when
  // loaded. From a remote store the graph came with it.
  EXPECT_EQ(containsObject(primary(), V, false), up().getBringsGraph());
  auto L = loadObject(primary(), V);
  ASSERT_TRUE(L);
  EXPECT_EQ(L->Data, "cached result");

  EXPECT_EQ(get(primary(), "unknown action", true, V), VNCAS_LOOKUP_NOT_FOUND);
}

TEST_P(BridgeUpstream, GlobalPutPushesTheWholeGraph) {
  // A diamond with a shared leaf, and a second root sharing a subgraph.
  vncas_objectid Leaf = storeObject(primary(), "leaf");
  vncas_objectid Left = storeObject(primary(), "left", {Leaf});
  vncas_objectid Right = storeObject(primary(), "right", {Leaf});
  vncas_objectid Root = storeObject(primary(), "root", {Left, Right, Leaf});
  EXPECT_EQ(put(primary(), "graph", Root, true), "");

  std::optional<Digest> UValue = up().getEntry("graph");
  ASSERT_TRUE(UValue);
  EXPECT_EQ(*UValue, digestOf(primary(), Root));
  for (auto [ID, Data] : {std::pair{Leaf, "leaf"}, std::pair{Left, "left"},
                          std::pair{Right, "right"}, std::pair{Root, "root"}}) {
    EXPECT_TRUE(up().contains(digestOf(primary(), ID))) << Data;
    auto L = up().load(digestOf(primary(), ID));
    ASSERT_TRUE(L) << Data;
    EXPECT_EQ(L->Data, Data);
  }
  // The pushed root's references are its children's digests, in order.
  auto L = up().load(*UValue);
  ASSERT_TRUE(L);
  ASSERT_EQ(L->Refs.size(), 3u);
  EXPECT_EQ(L->Refs[0], digestOf(primary(), Left));
  EXPECT_EQ(L->Refs[1], digestOf(primary(), Right));
  EXPECT_EQ(L->Refs[2], digestOf(primary(), Leaf));

  // A second push of an overlapping graph copies only what is missing.
  vncas_objectid Other = storeObject(primary(), "other root", {Left, Root});
  EXPECT_EQ(put(primary(), "graph 2", Other, true), "");
  EXPECT_TRUE(up().contains(digestOf(primary(), Other)));
}

TEST_P(BridgeUpstream, LocalPutPushesNothing) {
  vncas_objectid Root = storeObject(primary(), "local root");
  EXPECT_EQ(put(primary(), "local", Root, false), "");
  EXPECT_FALSE(up().getEntry("local"));
  EXPECT_FALSE(up().contains(digestOf(primary(), Root)));
}

TEST_P(BridgeUpstream, GlobalPutOfAGraphWithAMissingNodeFailsButKeepsThePrimaryEntry) {
  vncas_objectid Missing = idOf(primary(), objectDigest({}, "never stored"));
  vncas_objectid Child = storeObject(primary(), "child");
  vncas_objectid Root = storeObject(primary(), "root with a hole", {Child, Missing});
  EXPECT_EQ(put(primary(), "holey", Root, true), "node doesn't exist");
  vncas_objectid V{0};
  EXPECT_EQ(get(primary(), "holey", false, V), VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(V.opaque, Root.opaque);
  EXPECT_FALSE(up().getEntry("holey"));
  // Children before parents: the root never went up; a directory got the
  // child before the walk met the hole.
  EXPECT_EQ(up().contains(digestOf(primary(), Child)), up().pushWritesPartialGraph());
  EXPECT_FALSE(up().contains(digestOf(primary(), Root)));

  // A value whose own data is missing fails the same way.
  EXPECT_EQ(put(primary(), "hole itself", Missing, true), "node doesn't exist");
}

TEST_P(BridgeUpstream, PoisonedPutPushesNothing) {
  vncas_objectid A = storeObject(primary(), "first");
  vncas_objectid B = storeObject(primary(), "second");
  EXPECT_EQ(put(primary(), "key", A, false), "");
  EXPECT_EQ(put(primary(), "key", B, true), "cache poisoned");
  vncas_objectid V{0};
  EXPECT_EQ(get(primary(), "key", true, V), VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(V.opaque, A.opaque);
  EXPECT_FALSE(up().getEntry("key"));
  EXPECT_FALSE(up().contains(digestOf(primary(), B)));
}

TEST_P(BridgeUpstream, UpstreamKeepsItsOlderEntryWithoutFailure) {
  Digest Old = up().store("old value");
  up().putEntry("shared key", Old);
  vncas_objectid New = storeObject(primary(), "new value");
  EXPECT_EQ(put(primary(), "shared key", New, true), "");
  EXPECT_EQ(up().getEntry("shared key"), Old);
  vncas_objectid V{0};
  ASSERT_EQ(get(primary(), "shared key", true, V), VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(V.opaque, New.opaque);
}

TEST_P(BridgeUpstream, PushVisitsSharedNodesOnce) {
  // Every level references the level below twice: 2^60 paths from the top,
  // 61 nodes.
  vncas_objectid Level = storeObject(primary(), "level 0");
  for (int I = 1; I <= 60; ++I)
    Level = storeObject(primary(), "level " + std::to_string(I), {Level, Level});
  EXPECT_EQ(put(primary(), "ladder", Level, true), "");
  EXPECT_TRUE(up().contains(objectDigest({}, "level 0")));
}

TEST_P(BridgeUpstream, PushOfADeepChainNeedsNoDeepStack) {
  // Deeper than a recursive walk could go on a thread's stack; a cluster
  // writes it one height at a time, so it gets a shorter chain.
  const int Depth = GetParam() == UpstreamKind::RedisCluster ? 2000 : 100000;
  vncas_objectid Link = storeObject(primary(), "link 0");
  for (int I = 1; I != Depth; ++I)
    Link = storeObject(primary(), "link " + std::to_string(I), {Link});
  EXPECT_EQ(put(primary(), "chain", Link, true), "");
  EXPECT_TRUE(up().contains(objectDigest({}, "link 0")));
}


} // namespace

namespace {

TEST_P(BridgeUpstream, ConcurrentGlobalPutsAndGetsFromManyThreads) {
  // Each thread publishes its own graphs and reads every other thread's back
  // through a second store, as hosts on several machines would.
  Store Reader = openStoreWithUpstream(Dir / "reader", Up->identifier());
  ASSERT_TRUE(Reader);
  constexpr int Threads = 6, PerThread = 10;
  std::vector<std::thread> Workers;
  for (int T = 0; T != Threads; ++T)
    Workers.emplace_back([&, T] {
      for (int I = 0; I != PerThread; ++I) {
        std::string Tag = std::to_string(T) + "." + std::to_string(I);
        vncas_objectid Leaf = storeObject(primary(), "leaf " + Tag);
        vncas_objectid Root = storeObject(primary(), "root " + Tag, {Leaf});
        EXPECT_EQ(put(primary(), "key " + Tag, Root, true), "");
      }
    });
  for (std::thread &W : Workers)
    W.join();
  Workers.clear();
  for (int T = 0; T != Threads; ++T)
    Workers.emplace_back([&, T] {
      for (int I = 0; I != PerThread; ++I) {
        std::string Tag = std::to_string(T) + "." + std::to_string(I);
        vncas_objectid V{0};
        ASSERT_EQ(get(Reader.get(), "key " + Tag, true, V), VNCAS_LOOKUP_FOUND) << Tag;
        auto L = loadObject(Reader.get(), V);
        ASSERT_TRUE(L) << Tag;
        EXPECT_EQ(L->Data, "root " + Tag);
      }
    });
  for (std::thread &W : Workers)
    W.join();
}

} // namespace

namespace {
INSTANTIATE_TEST_SUITE_P(Kinds, BridgeUpstream,
                         ::testing::Values(UpstreamKind::Directory, UpstreamKind::RedisServer,
                                           UpstreamKind::RedisCluster),
                         [](const auto &Info) { return kindName(Info.param); });
} // namespace
