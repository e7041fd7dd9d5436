// The plug-in with a Redis upstream store when the server misbehaves: forged
// objects, entries whose objects are gone, wrong passwords, no server.
#include "TestSupport.h"
#include "UpstreamSide.h"

#include "vorn/testing/RedisServer.h"

#include <gtest/gtest.h>

using namespace vorn::bridgetest;
using vorn::testing::RedisServer;
using vorn::testing::RedisValue;

namespace {

// The server and the primary store are set up anew for each test. The tests plant contents
// directly in Redis with set(), then look at them through the plug-in.
class BridgeRemoteFaults : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(Server.ok()) << Server.error();
    // The server has to be running by now, because creating a store fails when its upstream cannot
    // be reached.
    Primary = openStoreWithUpstream(Dir / "primary", Server.identifier());
    ASSERT_TRUE(Primary);
  }
  vncas_cas_handle primary() const { return Primary.get(); }
  // Writes to the server behind the plug-in's back. A failed ASSERT here returns from set() only;
  // the calling test is marked as failed but carries on.
  void set(const std::string &Key, const std::string &Value) {
    ASSERT_EQ(Server.command({"SET", Key, Value}).Type, RedisValue::Status);
  }

  // Members are destroyed in reverse order, so Primary closes while its directory and its server
  // still exist. Keep Primary last.
  RedisServer Server;
  ScratchDir Dir;
  Store Primary;
};

TEST_F(BridgeRemoteFaults, ForgedObjectIsRefusedAndNotStored) {
  // The key is the digest of "real contents" while the value planted under it holds "forged
  // contents", so hashing what arrives cannot give the digest that was asked for.
  Digest Real = objectDigest({}, "real contents");
  set(redisObjectKey(Real), redisObjectValue("forged contents", {}));
  vncas_objectid P = idOf(primary(), Real);
  vncas_loaded_object L{0};
  char *Text = nullptr;
  // A mismatch must be an error and not a miss, and the message has to name both the digest and
  // the server it came from.
  EXPECT_EQ(bridge().vncas_cas_load_object(primary(), P, &L, &Text), VNCAS_LOOKUP_ERROR);
  std::string Message = takeString(Text);
  EXPECT_NE(Message.find(hex(Real)), std::string::npos) << Message;
  EXPECT_NE(Message.find("127.0.0.1:" + std::to_string(Server.port())), std::string::npos)
      << Message;
  EXPECT_FALSE(containsObject(primary(), P, false));

  // Under an entry the forged object fails the lookup too, and no entry is
  // recorded.
  std::string Key = "forged action";
  set(redisEntryKey(Key), std::string(reinterpret_cast<const char *>(Real.data()), 20));
  vncas_objectid V{0};
  EXPECT_EQ(bridge().vncas_actioncache_get_for_digest(
                primary(), reinterpret_cast<const uint8_t *>(Key.data()), Key.size(), &V, true,
                &Text),
            VNCAS_LOOKUP_ERROR);
  EXPECT_NE(takeString(Text).find(hex(Real)), std::string::npos);
  // The same key again without the global flag, which asks the primary store alone.
  EXPECT_EQ(bridge().vncas_actioncache_get_for_digest(
                primary(), reinterpret_cast<const uint8_t *>(Key.data()), Key.size(), &V, false,
                &Text),
            VNCAS_LOOKUP_NOT_FOUND);
}

TEST_F(BridgeRemoteFaults, EntryWhoseObjectsAreGoneIsAMissUntilTheyAreBack) {
  Digest Leaf = objectDigest({}, "evicted leaf");
  // Root's digest covers Leaf's digest, so it can be computed and planted while Leaf itself is
  // absent from the server.
  Digest Root = objectDigest({Leaf}, "root");
  set(redisObjectKey(Root), redisObjectValue("root", {Leaf}));
  std::string Key = "action";
  set(redisEntryKey(Key), std::string(reinterpret_cast<const char *>(Root.data()), 20));

  auto getGlobally = [&](vncas_objectid &V) {
    char *Text = nullptr;
    vncas_lookup_result R = bridge().vncas_actioncache_get_for_digest(
        primary(), reinterpret_cast<const uint8_t *>(Key.data()), Key.size(), &V, true, &Text);
    // Checked for both outcomes: an incomplete graph is an ordinary miss and must not produce a
    // message.
    EXPECT_EQ(takeString(Text), "");
    return R;
  };
  vncas_objectid V{0};
  EXPECT_EQ(getGlobally(V), VNCAS_LOOKUP_NOT_FOUND);
  // Nothing was recorded locally that would name the incomplete graph.
  char *Text = nullptr;
  EXPECT_EQ(bridge().vncas_actioncache_get_for_digest(
                primary(), reinterpret_cast<const uint8_t *>(Key.data()), Key.size(), &V, false,
                &Text),
            VNCAS_LOOKUP_NOT_FOUND);
  takeString(Text);

  set(redisObjectKey(Leaf), redisObjectValue("evicted leaf", {}));
  // The same open store is asked again after the leaf was put back, so the earlier miss must not
  // have been remembered.
  ASSERT_EQ(getGlobally(V), VNCAS_LOOKUP_FOUND);
  auto L = loadObject(primary(), V);
  ASSERT_TRUE(L);
  EXPECT_EQ(L->Data, "root");
  ASSERT_EQ(L->Refs.size(), 1u);
  // Only the entry was asked for, yet the leaf is now in the primary store: the lookup brought the
  // whole graph along.
  EXPECT_TRUE(containsObject(primary(), L->Refs[0], false));
}

TEST(BridgeRemote, WrongPasswordFailsCreationWithoutShowingIt) {
  RedisServer Server({"--requirepass", "correct-horse"});
  ASSERT_TRUE(Server.ok()) << Server.error();
  ScratchDir Dir;
  std::string Error;
  Store S = openStore(StoreConfig{Dir / "primary",
                                  {{"upstream-path", "redis://:battery-staple@127.0.0.1:" +
                                                         std::to_string(Server.port())}}},
                      &Error);
  EXPECT_FALSE(S);
  EXPECT_NE(Error.find("authentication failed"), std::string::npos) << Error;
  EXPECT_NE(Error.find("127.0.0.1:" + std::to_string(Server.port())), std::string::npos) << Error;
  // Neither the password that was tried nor the one the server expects may appear in the message.
  EXPECT_EQ(Error.find("battery-staple"), std::string::npos) << Error;
  EXPECT_EQ(Error.find("correct-horse"), std::string::npos) << Error;

  // Uses the same directory as the failed attempt, which must not have left it in a state that
  // blocks a later open.
  Store Right = openStore(StoreConfig{Dir / "primary",
                                      {{"upstream-path", "redis://:correct-horse@127.0.0.1:" +
                                                             std::to_string(Server.port())}}});
  EXPECT_TRUE(Right);
}

TEST(BridgeRemote, NoServerFailsCreationNamingIt) {
  uint16_t Port;
  {
    RedisServer Gone;
    ASSERT_TRUE(Gone.ok()) << Gone.error();
    // The port is noted while the server runs and used after the block has ended, so that nothing
    // is expected to answer there.
    Port = Gone.port();
  }
  ScratchDir Dir;
  std::string Error;
  Store S = openStore(
      StoreConfig{Dir / "primary", {{"upstream-path", "redis://127.0.0.1:" + std::to_string(Port)}}},
      &Error);
  EXPECT_FALSE(S);
  EXPECT_NE(Error.find("redis server 127.0.0.1:" + std::to_string(Port)), std::string::npos)
      << Error;
}

} // namespace
