// A primary store backed by an upstream store: single-node fault-in, presence
// checks that look upstream, action-cache fallback, and the global put that
// pushes a whole graph upstream.
#include "TestSupport.h"

#include <gtest/gtest.h>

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

class BridgeUpstream : public ::testing::Test {
protected:
  void SetUp() override {
    // The upstream directory is also open on its own, as another host would
    // have it; many instances may share one directory.
    Up = openStore(Dir / "upstream");
    Primary = openStoreWithUpstream(Dir / "primary", Dir / "upstream");
    ASSERT_TRUE(Up);
    ASSERT_TRUE(Primary);
  }
  vncas_cas_handle up() const { return Up.get(); }
  vncas_cas_handle primary() const { return Primary.get(); }

  ScratchDir Dir;
  Store Up;
  Store Primary;
};

TEST_F(BridgeUpstream, LoadFaultsInOneNodeAtATime) {
  vncas_objectid Leaf = storeObject(up(), "leaf");
  vncas_objectid Mid = storeObject(up(), "mid", {Leaf});
  vncas_objectid Root = storeObject(up(), "root", {Mid, Leaf});

  vncas_objectid P = idOf(primary(), digestOf(up(), Root));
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
  EXPECT_EQ(digestOf(primary(), PMid), digestOf(up(), Mid));
  EXPECT_EQ(digestOf(primary(), PLeaf), digestOf(up(), Leaf));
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

TEST_F(BridgeUpstream, ObjectInNeitherStoreIsNotFound) {
  vncas_objectid P = idOf(primary(), objectDigest({}, "nowhere"));
  EXPECT_FALSE(containsObject(primary(), P, true));
  vncas_loaded_object L{0};
  char *Message = nullptr;
  EXPECT_EQ(bridge().vncas_cas_load_object(primary(), P, &L, &Message), VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_EQ(Message, nullptr);
  // Looking upstream for a digest did not make the upstream store index it.
  vncas_objectid U = idOf(up(), objectDigest({}, "nowhere"));
  EXPECT_FALSE(containsObject(up(), U, false));
}

TEST_F(BridgeUpstream, ObjectsStoredInThePrimaryStayThere) {
  vncas_objectid P = storeObject(primary(), "primary only");
  vncas_objectid U = idOf(up(), digestOf(primary(), P));
  EXPECT_FALSE(containsObject(up(), U, false));
}

TEST_F(BridgeUpstream, GetFallsBackToUpstreamAndBringsTheEntryDown) {
  vncas_objectid UValue = storeObject(up(), "cached result");
  EXPECT_EQ(put(up(), "action", UValue, false), "");

  vncas_objectid V{0};
  EXPECT_EQ(get(primary(), "action", false, V), VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_EQ(get(primary(), "action", true, V), VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(digestOf(primary(), V), digestOf(up(), UValue));
  vncas_objectid Again{0};
  EXPECT_EQ(get(primary(), "action", false, Again), VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(Again.opaque, V.opaque);
  // Only the entry came down; the object follows when loaded.
  EXPECT_FALSE(containsObject(primary(), V, false));
  auto L = loadObject(primary(), V);
  ASSERT_TRUE(L);
  EXPECT_EQ(L->Data, "cached result");

  EXPECT_EQ(get(primary(), "unknown action", true, V), VNCAS_LOOKUP_NOT_FOUND);
}

TEST_F(BridgeUpstream, GlobalPutPushesTheWholeGraph) {
  // A diamond with a shared leaf, and a second root sharing a subgraph.
  vncas_objectid Leaf = storeObject(primary(), "leaf");
  vncas_objectid Left = storeObject(primary(), "left", {Leaf});
  vncas_objectid Right = storeObject(primary(), "right", {Leaf});
  vncas_objectid Root = storeObject(primary(), "root", {Left, Right, Leaf});
  EXPECT_EQ(put(primary(), "graph", Root, true), "");

  vncas_objectid UValue{0};
  ASSERT_EQ(get(up(), "graph", false, UValue), VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(digestOf(up(), UValue), digestOf(primary(), Root));
  for (auto [ID, Data] : {std::pair{Leaf, "leaf"}, std::pair{Left, "left"},
                          std::pair{Right, "right"}, std::pair{Root, "root"}}) {
    vncas_objectid U = idOf(up(), digestOf(primary(), ID));
    EXPECT_TRUE(containsObject(up(), U, false)) << Data;
    auto L = loadObject(up(), U);
    ASSERT_TRUE(L) << Data;
    EXPECT_EQ(L->Data, Data);
  }
  // The pushed root's references are the upstream copies of its children.
  auto L = loadObject(up(), UValue);
  ASSERT_TRUE(L);
  ASSERT_EQ(L->Refs.size(), 3u);
  EXPECT_EQ(digestOf(up(), L->Refs[0]), digestOf(primary(), Left));
  EXPECT_EQ(digestOf(up(), L->Refs[2]), digestOf(primary(), Leaf));

  // A second push of an overlapping graph copies only what is missing.
  vncas_objectid Other = storeObject(primary(), "other root", {Left, Root});
  EXPECT_EQ(put(primary(), "graph 2", Other, true), "");
  EXPECT_TRUE(containsObject(up(), idOf(up(), digestOf(primary(), Other)), false));
}

TEST_F(BridgeUpstream, LocalPutPushesNothing) {
  vncas_objectid Root = storeObject(primary(), "local root");
  EXPECT_EQ(put(primary(), "local", Root, false), "");
  vncas_objectid U{0};
  EXPECT_EQ(get(up(), "local", false, U), VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_FALSE(containsObject(up(), idOf(up(), digestOf(primary(), Root)), false));
}

TEST_F(BridgeUpstream, GlobalPutOfAGraphWithAMissingNodeFailsButKeepsThePrimaryEntry) {
  vncas_objectid Missing = idOf(primary(), objectDigest({}, "never stored"));
  vncas_objectid Child = storeObject(primary(), "child");
  vncas_objectid Root = storeObject(primary(), "root with a hole", {Child, Missing});
  EXPECT_EQ(put(primary(), "holey", Root, true), "node doesn't exist");
  vncas_objectid V{0};
  EXPECT_EQ(get(primary(), "holey", false, V), VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(V.opaque, Root.opaque);
  EXPECT_EQ(get(up(), "holey", false, V), VNCAS_LOOKUP_NOT_FOUND);
  // Children before parents: the child went up before the walk met the hole,
  // the root did not.
  EXPECT_TRUE(containsObject(up(), idOf(up(), digestOf(primary(), Child)), false));
  EXPECT_FALSE(containsObject(up(), idOf(up(), digestOf(primary(), Root)), false));

  // A value whose own data is missing fails the same way.
  EXPECT_EQ(put(primary(), "hole itself", Missing, true), "node doesn't exist");
}

TEST_F(BridgeUpstream, PoisonedPutPushesNothing) {
  vncas_objectid A = storeObject(primary(), "first");
  vncas_objectid B = storeObject(primary(), "second");
  EXPECT_EQ(put(primary(), "key", A, false), "");
  EXPECT_EQ(put(primary(), "key", B, true), "cache poisoned");
  vncas_objectid V{0};
  EXPECT_EQ(get(primary(), "key", true, V), VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(V.opaque, A.opaque);
  EXPECT_EQ(get(up(), "key", false, V), VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_FALSE(containsObject(up(), idOf(up(), digestOf(primary(), B)), false));
}

TEST_F(BridgeUpstream, UpstreamKeepsItsOlderEntryWithoutFailure) {
  vncas_objectid Old = storeObject(up(), "old value");
  EXPECT_EQ(put(up(), "shared key", Old, false), "");
  vncas_objectid New = storeObject(primary(), "new value");
  EXPECT_EQ(put(primary(), "shared key", New, true), "");
  vncas_objectid V{0};
  ASSERT_EQ(get(up(), "shared key", false, V), VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(V.opaque, Old.opaque);
  ASSERT_EQ(get(primary(), "shared key", true, V), VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(V.opaque, New.opaque);
}

TEST_F(BridgeUpstream, PushVisitsSharedNodesOnce) {
  // Every level references the level below twice: 2^60 paths from the top,
  // 61 nodes.
  vncas_objectid Level = storeObject(primary(), "level 0");
  for (int I = 1; I <= 60; ++I)
    Level = storeObject(primary(), "level " + std::to_string(I), {Level, Level});
  EXPECT_EQ(put(primary(), "ladder", Level, true), "");
  vncas_objectid Bottom = idOf(up(), objectDigest({}, "level 0"));
  EXPECT_TRUE(containsObject(up(), Bottom, false));
}

TEST_F(BridgeUpstream, PushOfADeepChainNeedsNoDeepStack) {
  // Deeper than a recursive walk could go on a thread's stack.
  constexpr int Depth = 100000;
  vncas_objectid Link = storeObject(primary(), "link 0");
  for (int I = 1; I != Depth; ++I)
    Link = storeObject(primary(), "link " + std::to_string(I), {Link});
  EXPECT_EQ(put(primary(), "chain", Link, true), "");
  EXPECT_TRUE(containsObject(up(), idOf(up(), objectDigest({}, "link 0")), false));
}

} // namespace
