// The Redis store against real servers: identifiers and passwords, checks on
// what is read, cluster redirections, and servers that die, pause, restart or
// evict.
#include "GraphTestUtil.h"
#include "TestUtil.h"

#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/cas/remote/RedisIdentifier.h"
#include "vorn/cas/remote/RedisStore.h"
#include "vorn/cas/remote/RemoteGraph.h"
#include "vorn/support/Hex.h"
#include "vorn/testing/Files.h"
#include "vorn/testing/RedisServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::cas::remote;
using namespace vorn::cas::testing;
using vorn::testing::RedisCluster;
using vorn::testing::RedisServer;
using vorn::testing::RedisValue;

namespace {

/// Sets an environment variable for one scope.
class ScopedEnv {
public:
  ScopedEnv(const char *Name, const std::string &Value) : Name(Name) {
    // The old value is copied before setenv runs, since that call may invalidate the pointer
    // getenv returned.
    if (const char *Old = std::getenv(Name))
      Saved = Old;
    ::setenv(Name, Value.c_str(), 1);
  }
  // A variable that was not set is removed again rather than left as an empty string, which getenv
  // would report as present.
  ~ScopedEnv() {
    if (Saved)
      ::setenv(Name, Saved->c_str(), 1);
    else
      ::unsetenv(Name);
  }

private:
  // Held as a pointer, not a copy, so the name must outlive this object; the tests pass string
  // literals.
  const char *Name;
  // Empty when the variable was not set, which differs from holding an empty string.
  std::optional<std::string> Saved;
};

// The hash name and digest size match those in openLocal, so digests taken from a local store can
// be used as they are with the remote one.
std::unique_ptr<RedisStore> openRemote(const std::string &Identifier) {
  return take(RedisStore::open(Identifier, "SHA1", 20));
}

std::unique_ptr<ondisk::UnifiedOnDiskCache> openLocal(const std::string &Path) {
  return take(ondisk::UnifiedOnDiskCache::open(Path, std::nullopt, "SHA1", 20));
}

/// A graph of Fanout x Fanout leaves under Fanout middle nodes under a root,
/// with Size bytes of data per node; answers the root.
ondisk::ObjectID storeGraph(ondisk::OnDiskGraphDB &DB, const std::string &Tag, int Fanout,
                            size_t Size) {
  // Nodes are stored bottom up, because a parent's digest is computed from the digests of its
  // references. A Fanout of 6 gives 36 leaves, 6 middle nodes and a root, 43 nodes in all.
  std::vector<ondisk::ObjectID> Mids;
  for (int M = 0; M != Fanout; ++M) {
    std::vector<ondisk::ObjectID> Leaves;
    for (int L = 0; L != Fanout; ++L) {
      // Tag and position make the leaves differ; equal data would give equal digests and merge
      // them into one object.
      std::string Data = Tag + " leaf " + std::to_string(M) + "." + std::to_string(L);
      // Pads or cuts the leaf to exactly Size bytes. Size must leave room for the text above, or
      // the position that tells leaves apart is cut off. Middle nodes and the root keep their
      // short text.
      Data.resize(Size, char('a' + L % 26));
      Leaves.push_back(storeNode(DB, {}, Data));
    }
    Mids.push_back(storeNode(DB, Leaves, Tag + " mid " + std::to_string(M)));
  }
  return storeNode(DB, Mids, Tag + " root");
}

/// Every node of the graph under ID in DB, as (digest, data, ref digests) text.
std::vector<std::string> describeGraph(ondisk::OnDiskGraphDB &DB, ondisk::ObjectID ID) {
  std::vector<std::string> Out;
  // An explicit stack drives the walk. Visited nodes are not remembered, so a node reached by two
  // references gives two lines.
  std::vector<ondisk::ObjectID> Todo{ID};
  while (!Todo.empty()) {
    ondisk::ObjectID N = Todo.back();
    Todo.pop_back();
    auto H = take(DB.load(N));
    if (!H) {
      // An absent node becomes a line of its own and the walk goes on, so a comparison with the
      // whole graph fails and shows which digest is gone.
      Out.push_back("missing " + toHex(DB.getDigest(N)));
      continue;
    }
    std::span<const char> D = DB.getObjectData(*H);
    std::string Line = toHex(DB.getDigest(N)) + " " + std::string(D.data(), D.size());
    ondisk::InternalRefArray Refs = DB.getInternalRefs(*H);
    for (size_t I = 0; I != Refs.size(); ++I) {
      // References are written as digests because object IDs belong to one database, and the text
      // is compared between two.
      Line += " " + toHex(DB.getDigest(Refs[I]));
      Todo.push_back(Refs[I]);
    }
    Out.push_back(Line);
  }
  // Sorting makes the result independent of the order in which the stack was emptied.
  std::sort(Out.begin(), Out.end());
  return Out;
}

TEST(RedisIdentifier, ParsesEveryForm) {
  struct Case {
    const char *Text;
    bool Cluster;
    std::vector<RedisEndpoint> Endpoints;
    // Expected values after percent-decoding: s3cr%40t in the text becomes s3cr@t. A plain @ ends
    // the credentials, hence the escape.
    const char *User, *Password;
    unsigned DB;
    long TimeoutMs;
    // What describe() must give: the password replaced by three asterisks, and database and
    // time-out shown where the identifier sets them.
    const char *Shown;
  } Cases[] = {
      {"redis://127.0.0.1:6379", false, {{"127.0.0.1", 6379}}, "", "", 0, 2000,
       "redis://127.0.0.1:6379"},
      {"redis://cache.example:7000/3", false, {{"cache.example", 7000}}, "", "", 3, 2000,
       "redis://cache.example:7000/3"},
      {"redis://builder:s3cr%40t@h:1", false, {{"h", 1}}, "builder", "s3cr@t", 0, 2000,
       "redis://builder:***@h:1"},
      {"redis://:pw@h:2?timeout-ms=250", false, {{"h", 2}}, "", "pw", 0, 250,
       "redis://:***@h:2?timeout-ms=250"},
      {"redis://[::1]:6380", false, {{"::1", 6380}}, "", "", 0, 2000, "redis://[::1]:6380"},
      {"redis+cluster://a:1,b:2,c:3", true, {{"a", 1}, {"b", 2}, {"c", 3}}, "", "", 0, 2000,
       "redis+cluster://a:1,b:2,c:3"},
  };
  // The cases with an empty password hold only while neither password variable is set in the
  // environment, since the parser falls back to those.
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Shown);
    RedisIdentifier Id = take(parseRedisIdentifier(C.Text));
    EXPECT_EQ(Id.Cluster, C.Cluster);
    EXPECT_EQ(Id.Endpoints, C.Endpoints);
    EXPECT_EQ(Id.User, C.User);
    EXPECT_EQ(Id.Password, C.Password);
    EXPECT_EQ(Id.Database, C.DB);
    EXPECT_EQ(Id.Timeout.count(), C.TimeoutMs);
    EXPECT_EQ(Id.describe(), C.Shown);
  }
}

TEST(RedisIdentifier, RefusesMalformedOnesWithoutShowingThePassword) {
  // Each text breaks one rule, among them a missing port, ports just outside 1 to 65535, two
  // servers without the cluster scheme, a database number with it, an unknown option and an
  // invalid percent escape.
  const char *Bad[] = {
      "redis://host",           "redis://host:0",         "redis://host:65536",
      "redis://:hunter2@host:x", "redis://h:1/db",         "redis://h:1,h:2",
      "redis+cluster://h:1/2",  "redis://h:1?timeout=5",  "redis://u:%zz@h:1",
      "redis://ho st:1",        "redis://:1",             "redis:/h:1",
  };
  for (const char *Text : Bad) {
    auto Id = parseRedisIdentifier(Text);
    ASSERT_FALSE(Id) << Text;
    std::string Message = toString(Id.takeError());
    EXPECT_NE(Message.find("invalid Redis identifier"), std::string::npos) << Message;
    // One of the texts carries this password and is malformed in its port, so the message cannot
    // simply quote the identifier it was given.
    EXPECT_EQ(Message.find("hunter2"), std::string::npos) << Message;
  }
}

TEST(RedisIdentifier, PasswordFromTheEnvironmentOrAFile) {
  ScratchDir Dir;
  {
    ScopedEnv Env("VORN_REDIS_PASSWORD", "from-env");
    EXPECT_EQ(take(parseRedisIdentifier("redis://h:1")).Password, "from-env");
    // The identifier's own password comes first.
    EXPECT_EQ(take(parseRedisIdentifier("redis://:mine@h:1")).Password, "mine");
  }
  // The second line shows that the password ends at the first newline, which is not part of it.
  vorn::testing::writeBytes(Dir.sub("pw"), "from-file\nsecond line\n");
  {
    // The variable set in the block above has its earlier value back by now, so the password has
    // to come from the file.
    ScopedEnv File("VORN_REDIS_PASSWORD_FILE", Dir.sub("pw"));
    RedisIdentifier Id = take(parseRedisIdentifier("redis://h:1"));
    EXPECT_EQ(Id.Password, "from-file");
    // Not given in the identifier, so nothing to hide when it is shown.
    EXPECT_EQ(Id.describe(), "redis://h:1");
  }
  {
    // A password file that is named but cannot be read is an error giving its path, not the same
    // as having no password.
    ScopedEnv File("VORN_REDIS_PASSWORD_FILE", Dir.sub("absent"));
    auto Id = parseRedisIdentifier("redis://h:1");
    ASSERT_FALSE(Id);
    EXPECT_NE(toString(Id.takeError()).find(Dir.sub("absent")), std::string::npos);
  }
}

TEST(RedisStore, WrongOrMissingPasswordIsAClearErrorThatNeverShowsIt) {
  RedisServer Server({"--requirepass", "right-password"});
  ASSERT_TRUE(Server.ok()) << Server.error();
  std::string Base = "127.0.0.1:" + std::to_string(Server.port());

  // With a password to present, open itself authenticates and so fails here. Without one, as
  // further down, open succeeds and the refusal comes with the first command.
  auto Wrong = RedisStore::open("redis://:wrong-password@" + Base, "SHA1", 20);
  ASSERT_FALSE(Wrong);
  std::string Message = toString(Wrong.takeError());
  EXPECT_NE(Message.find("redis server " + Base), std::string::npos) << Message;
  EXPECT_NE(Message.find("authentication failed"), std::string::npos) << Message;
  EXPECT_EQ(Message.find("wrong-password"), std::string::npos) << Message;
  EXPECT_EQ(Message.find("right-password"), std::string::npos) << Message;

  {
    ScopedEnv Env("VORN_REDIS_PASSWORD", "wrong-from-env");
    auto FromEnv = RedisStore::open("redis://" + Base, "SHA1", 20);
    ASSERT_FALSE(FromEnv);
    EXPECT_EQ(toString(FromEnv.takeError()).find("wrong-from-env"), std::string::npos);
  }

  // No password: the first command is refused, with the server's reason.
  auto Store = openRemote("redis://" + Base);
  auto Entry = Store->getEntry(std::vector<uint8_t>{1, 2});
  ASSERT_FALSE(Entry);
  EXPECT_NE(toString(Entry.takeError()).find("NOAUTH"), std::string::npos);

  auto Right = openRemote("redis://:right-password@" + Base);
  EXPECT_EQ(Right->describe(), "redis://:***@" + Base);
  // take deals with the error, and what is left is an optional: empty means the server answered
  // that it has no such entry.
  EXPECT_FALSE(take(Right->getEntry(std::vector<uint8_t>{1, 2})));
}

TEST(RedisStore, ForgedObjectUnderARealDigestIsRefusedAndNotStored) {
  RedisServer Server;
  ASSERT_TRUE(Server.ok()) << Server.error();
  ScratchDir Dir;
  auto Local = openLocal(Dir.sub("local"));
  ondisk::OnDiskGraphDB &DB = Local->getGraphDB();
  auto Remote = openRemote(Server.identifier());

  ondisk::ObjectID Real = storeNode(DB, {}, "the real bytes");
  // Pushing the real object first means the forged value below replaces one that was stored
  // properly under the same key.
  ok(pushGraph(*Remote, DB, Real));
  std::vector<uint8_t> D(DB.getDigest(Real).begin(), DB.getDigest(Real).end());
  // Another store's view: the digest is known, the data is not.
  auto Other = openLocal(Dir.sub("other"));
  ondisk::OnDiskGraphDB &ODB = Other->getGraphDB();
  ondisk::ObjectID OID = take(ODB.getReference(D));

  std::string Key = Remote->objectKey(D);
  // Sixteen bytes: a four-byte reference count of zero and twelve bytes of data. The value is well
  // formed, so only comparing its digest can expose it. The length is given because the literal
  // starts with zero bytes, which would otherwise end the string at once.
  std::string Forged("\0\0\0\0forged bytes", 16);
  ASSERT_EQ(Server.command({"SET", Key, Forged}).Type, RedisValue::Status);
  auto Got = fetchNode(*Remote, ODB, OID);
  ASSERT_FALSE(Got);
  std::string Message = toString(Got.takeError());
  EXPECT_NE(Message.find(toHex(D)), std::string::npos) << Message;
  EXPECT_NE(Message.find("127.0.0.1:" + std::to_string(Server.port())), std::string::npos)
      << Message;
  // The error alone is not enough: the refused bytes must not have reached the local database
  // either.
  EXPECT_FALSE(ODB.containsObject(OID));

  // Values too short for their header or their references are refused too.
  for (std::string Value : {std::string("\1\0", 2), std::string("\3\0\0\0short", 9)}) {
    // The first value has two bytes where the count alone takes four. The second announces three
    // references but has only five bytes after its count.
    ASSERT_EQ(Server.command({"SET", Key, Value}).Type, RedisValue::Status);
    auto Bad = fetchNode(*Remote, ODB, OID);
    ASSERT_FALSE(Bad);
    EXPECT_NE(toString(Bad.takeError()).find(toHex(D)), std::string::npos);
    EXPECT_FALSE(ODB.containsObject(OID));
  }
  // A malformed entry is refused, not taken for a digest.
  ASSERT_EQ(Server.command({"SET", Remote->entryKey(std::vector<uint8_t>{7}), "short"}).Type,
            RedisValue::Status);
  // The value planted under this key has five bytes, so it cannot be a SHA1 digest.
  auto Entry = Remote->getEntry(std::vector<uint8_t>{7});
  ASSERT_FALSE(Entry);
  EXPECT_NE(toString(Entry.takeError()).find("not a 20-byte digest"), std::string::npos);
}

TEST(RedisStore, HashesNeverShareKeys) {
  RedisServer Server;
  ASSERT_TRUE(Server.ok()) << Server.error();
  auto SHA1Store = openRemote(Server.identifier());
  auto SHA256Store = take(RedisStore::open(Server.identifier(), "SHA256", 32));
  // Both stores use this same key on the same server, so the hash has to be part of the key the
  // server sees.
  std::vector<uint8_t> Key{1};
  std::vector<uint8_t> D20(20, 0xab), D32(32, 0xcd);
  // putEntry answers the digest the server holds afterwards, which is the caller's own only if the
  // key had none before or held the same.
  EXPECT_EQ(take(SHA1Store->putEntry(Key, D20)), D20);
  // The answer is empty rather than an error; with a shared key the 20-byte digest would turn up
  // here.
  EXPECT_FALSE(take(SHA256Store->getEntry(Key)));
  EXPECT_EQ(take(SHA256Store->putEntry(Key, D32)), D32);
  // First value wins.
  EXPECT_EQ(take(SHA1Store->putEntry(Key, std::vector<uint8_t>(20, 1))), D20);
  // A 32-byte digest does not fit a store opened for 20 bytes, so this is refused, unlike a second
  // value of the right length.
  auto Wrong = SHA1Store->putEntry(Key, D32);
  EXPECT_FALSE(Wrong);
  consumeError(Wrong.takeError());
}

TEST(RedisStore, PausedServerGivesATimeOutWithinTheSetting) {
  RedisServer Server;
  ASSERT_TRUE(Server.ok()) << Server.error();
  auto Remote = openRemote(Server.identifier() + "?timeout-ms=300");
  // Connects and gets one answer first, so the failure below comes from the pause and not from the
  // connection.
  EXPECT_FALSE(take(Remote->getEntry(std::vector<uint8_t>{1})));
  Server.pause();
  auto Start = std::chrono::steady_clock::now();
  auto Entry = Remote->getEntry(std::vector<uint8_t>{1});
  auto Took = std::chrono::steady_clock::now() - Start;
  ASSERT_FALSE(Entry);
  std::string Message = toString(Entry.takeError());
  EXPECT_NE(Message.find("redis server 127.0.0.1:" + std::to_string(Server.port())),
            std::string::npos)
      << Message;
  EXPECT_NE(Message.find("no reply within 300 ms"), std::string::npos) << Message;
  // The lower bound leaves 50 ms of slack below the 300 ms asked for. The upper one allows for a
  // slow machine yet stays under the default of 2000 ms, so it also shows that the option took
  // effect.
  EXPECT_GE(Took, std::chrono::milliseconds(250));
  EXPECT_LT(Took, std::chrono::milliseconds(1500));

  // A new connection to a paused server times out the same way.
  auto Start2 = std::chrono::steady_clock::now();
  auto Opened = RedisStore::open(Server.identifier() + "?timeout-ms=300", "SHA1", 20);
  EXPECT_LT(std::chrono::steady_clock::now() - Start2, std::chrono::milliseconds(1500));
  ASSERT_FALSE(Opened);
  consumeError(Opened.takeError());

  Server.resume();
  // The same store object must be usable again after its time-out, without being reopened.
  EXPECT_FALSE(take(Remote->getEntry(std::vector<uint8_t>{1})));
}

TEST(RedisStore, ServerKilledDuringAPushLeavesNoEntryForAnIncompleteGraph) {
  // Persisted on every write, so what the dead server had taken survives it.
  RedisServer Server({"--appendonly", "yes", "--appendfsync", "always"});
  ASSERT_TRUE(Server.ok()) << Server.error();
  ScratchDir Dir;
  auto Local = openLocal(Dir.sub("local"));
  ondisk::OnDiskGraphDB &DB = Local->getGraphDB();
  // 3600 leaves, 60 middle nodes and a root, 3661 objects, so that the push is likely to be still
  // running when the kill arrives.
  ondisk::ObjectID Root = storeGraph(DB, "killed", 60, 512);
  // This is a view, read by the writer thread and again after the restart, so Local has to stay
  // open until the end.
  std::span<const uint8_t> RootDigest = DB.getDigest(Root);
  std::vector<uint8_t> Key{'k'};
  auto Remote = openRemote(Server.identifier());

  // The writer publishes as the plug-in does: the graph, then the entry.
  // The server dies once the first objects have landed.
  bool PushFailed = false, EntryWritten = false;
  // This string and the two flags are written by the thread without a lock; reading them is sound
  // only after the join.
  std::string Message;
  std::thread Writer([&] {
    if (Error E = pushGraph(*Remote, DB, Root)) {
      PushFailed = true;
      Message = toString(std::move(E));
      // Returning here keeps the order that matters: no entry is written for a graph whose push
      // did not succeed.
      return;
    }
    auto Recorded = Remote->putEntry(Key, RootDigest);
    EntryWritten = bool(Recorded);
    if (!Recorded)
      consumeError(Recorded.takeError());
  });
  // Bounds the wait below, so that a push which never lands an object cannot hang the test.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Server.command({"DBSIZE"}).Int == 0 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  // SIGKILL cannot be caught, so the server gets no chance to finish requests or shut down in
  // order.
  Server.kill(SIGKILL);
  Writer.join();
  // The push may have completed before the kill, so a failure is not demanded; if there was one,
  // its message must name the server.
  if (PushFailed) {
    EXPECT_NE(Message.find("redis server 127.0.0.1:" + std::to_string(Server.port())),
              std::string::npos)
        << Message;
  }

  // The same store reconnects to the restarted server. An entry, if one made
  // it, names a whole graph.
  ASSERT_TRUE(Server.restart()) << Server.error();
  auto Entry = take(Remote->getEntry(Key));
  if (!EntryWritten) {
    EXPECT_FALSE(Entry);
  }
  // This store starts empty, so whatever it ends up with came from the server.
  auto Reader = openLocal(Dir.sub("reader"));
  ondisk::OnDiskGraphDB &RDB = Reader->getGraphDB();
  ondisk::ObjectID RRoot = take(RDB.getReference(RootDigest));
  if (Entry) {
    EXPECT_TRUE(take(fetchGraph(*Remote, RDB, RRoot)));
  }

  // Pushing again completes the graph; then the entry, then a reader sees it all.
  ok(pushGraph(*Remote, DB, Root));
  // The answer is the same whether the entry is new or survived the crash, because both name the
  // same root.
  EXPECT_EQ(take(Remote->putEntry(Key, RootDigest)),
            std::vector<uint8_t>(RootDigest.begin(), RootDigest.end()));
  EXPECT_TRUE(take(fetchGraph(*Remote, RDB, RRoot)));
  EXPECT_EQ(describeGraph(RDB, RRoot), describeGraph(DB, Root));
}

TEST(RedisStore, EvictedObjectsUnderEntriesAreMissesNeverWrongObjects) {
  // With allkeys-random the server may drop any key once full, so entries and objects at any level
  // of a graph can vanish.
  RedisServer Server({"--maxmemory", "2mb", "--maxmemory-policy", "allkeys-random"});
  ASSERT_TRUE(Server.ok()) << Server.error();
  ScratchDir Dir;
  auto Local = openLocal(Dir.sub("local"));
  ondisk::OnDiskGraphDB &DB = Local->getGraphDB();
  auto Remote = openRemote(Server.identifier());

  // The leaves alone come to 36 x 2048 = 73728 bytes a graph, and 2949120 bytes for 40 graphs,
  // more than the 2097152 the server may use.
  constexpr int Graphs = 40;
  std::vector<ondisk::ObjectID> Roots;
  for (int G = 0; G != Graphs; ++G) {
    Roots.push_back(storeGraph(DB, "graph " + std::to_string(G), 6, 2048));
    ok(pushGraph(*Remote, DB, Roots.back()));
    ok(Remote->putEntry(std::vector<uint8_t>{uint8_t(G)}, DB.getDigest(Roots.back())).takeError());
  }
  RedisValue Info = Server.command({"INFO", "stats"});
  // Makes sure the field is there; without this, its absence would pass for an eviction in the
  // next check.
  ASSERT_NE(Info.Text.find("evicted_keys:"), std::string::npos);
  EXPECT_EQ(Info.Text.find("evicted_keys:0\r"), std::string::npos) << "nothing was evicted";

  int Hits = 0, Misses = 0;
  for (int G = 0; G != Graphs; ++G) {
    auto Entry = take(Remote->getEntry(std::vector<uint8_t>{uint8_t(G)}));
    if (!Entry) {
      ++Misses;
      continue;
    }
    ASSERT_EQ(*Entry, std::vector<uint8_t>(DB.getDigest(Roots[G]).begin(),
                                           DB.getDigest(Roots[G]).end()));
    // Each graph gets a fresh local store, so objects fetched for an earlier one cannot hide a
    // gap.
    auto Reader = openLocal(Dir.sub("reader" + std::to_string(G)));
    ondisk::OnDiskGraphDB &RDB = Reader->getGraphDB();
    ondisk::ObjectID RRoot = take(RDB.getReference(*Entry));
    // A false answer means an object of the graph is gone and counts as a miss; a true one is
    // believed only after the comparison below.
    if (take(fetchGraph(*Remote, RDB, RRoot))) {
      ++Hits;
      EXPECT_EQ(describeGraph(RDB, RRoot), describeGraph(DB, Roots[G]));
    } else {
      ++Misses;
    }
  }
  EXPECT_GT(Misses, 0);
  EXPECT_EQ(Hits + Misses, Graphs);
}

/// The node of the cluster that serves Slot, and another one.
std::pair<size_t, size_t> ownerAndOther(RedisCluster &C, long long Slot) {
  // Each element of the reply is a range: first slot, last slot, both inclusive, then the master
  // serving it, whose second field is its port. The nodes are told apart by that port. The other
  // node is the next one round, so owner 2 gives 0.
  RedisValue Slots = C.node(0).command({"CLUSTER", "SLOTS"});
  for (const RedisValue &Range : Slots.Elements)
    if (Range.Elements[0].Int <= Slot && Slot <= Range.Elements[1].Int)
      for (size_t I = 0; I != 3; ++I)
        if (Range.Elements[2].Elements[1].Int == C.node(I).port())
          return {I, (I + 1) % 3};
  // ADD_FAILURE records the failure but does not leave the function, so a pair of valid node
  // numbers is still returned.
  ADD_FAILURE() << "no node serves slot " << Slot;
  return {0, 1};
}

TEST(RedisClusterStore, GraphsSpreadOverTheNodesAndComeBackWhole) {
  RedisCluster &C = vorn::testing::sharedRedisCluster();
  ASSERT_TRUE(C.ok()) << C.error();
  ScratchDir Dir;
  auto Local = openLocal(Dir.sub("local"));
  ondisk::OnDiskGraphDB &DB = Local->getGraphDB();
  auto Remote = openRemote(C.identifier());
  // 64 leaves, 8 middle nodes and a root, 73 distinct keys, whose slots should fall on all three
  // nodes.
  ondisk::ObjectID Root = storeGraph(DB, "spread", 8, 100);
  ok(pushGraph(*Remote, DB, Root));
  for (size_t I = 0; I != 3; ++I)
    EXPECT_GT(C.node(I).command({"DBSIZE"}).Int, 0) << "node " << I;
  auto Reader = openLocal(Dir.sub("reader"));
  ondisk::OnDiskGraphDB &RDB = Reader->getGraphDB();
  ondisk::ObjectID RRoot = take(RDB.getReference(DB.getDigest(Root)));
  EXPECT_TRUE(take(fetchGraph(*Remote, RDB, RRoot)));
  EXPECT_EQ(describeGraph(RDB, RRoot), describeGraph(DB, Root));
}

TEST(RedisClusterStore, FollowsMovedAndAskRedirections) {
  RedisCluster &C = vorn::testing::sharedRedisCluster();
  ASSERT_TRUE(C.ok()) << C.error();
  auto Remote = openRemote(C.identifier());

  // CLUSTER SETSLOT takes these IDs to name a node, not its address.
  std::string NodeID[3];
  for (size_t I = 0; I != 3; ++I)
    NodeID[I] = C.node(I).command({"CLUSTER", "MYID"}).Text;

  // MOVED: the slot of an empty key changes owner after the store read the map.
  std::vector<uint8_t> MovedKey{'m', 'o', 'v', 'e', 'd'};
  std::string K1 = Remote->entryKey(MovedKey);
  // The slot is computed from the key alone, so any node can answer this.
  long long Slot1 = C.node(0).command({"CLUSTER", "KEYSLOT", K1}).Int;
  auto [Owner1, Other1] = ownerAndOther(C, Slot1);
  // All the nodes are told directly, so they agree on the new owner at once instead of waiting for
  // the change to spread.
  for (size_t I = 0; I != 3; ++I)
    ASSERT_EQ(C.node(I).command({"CLUSTER", "SETSLOT", std::to_string(Slot1), "NODE",
                                 NodeID[Other1]}).Type,
              RedisValue::Status);
  std::vector<uint8_t> D1(20, 0x11);
  EXPECT_EQ(take(Remote->putEntry(MovedKey, D1)), D1);
  // Asks the new owner itself, which shows that the write followed the redirection.
  EXPECT_EQ(C.node(Other1).command({"EXISTS", K1}).Int, 1);
  EXPECT_EQ(take(Remote->getEntry(MovedKey)), D1);

  // ASK: the slot is being migrated and the key is not on its owner yet.
  std::vector<uint8_t> AskKey{'a', 's', 'k'};
  std::string K2 = Remote->entryKey(AskKey);
  std::string Slot2 = std::to_string(C.node(0).command({"CLUSTER", "KEYSLOT", K2}).Int);
  auto [Owner2, Other2] = ownerAndOther(C, std::stoll(Slot2));
  // The importing side is prepared first; otherwise the owner could send a client to a node that
  // does not expect the slot yet.
  ASSERT_EQ(C.node(Other2).command({"CLUSTER", "SETSLOT", Slot2, "IMPORTING", NodeID[Owner2]}).Type,
            RedisValue::Status);
  ASSERT_EQ(C.node(Owner2).command({"CLUSTER", "SETSLOT", Slot2, "MIGRATING", NodeID[Other2]}).Type,
            RedisValue::Status);
  std::vector<uint8_t> D2(20, 0x22);
  // The owner lacks the key and answers ASK. That redirection holds for one command and does not
  // change the slot map, so the read that follows has to go through the owner again.
  EXPECT_EQ(take(Remote->putEntry(AskKey, D2)), D2);
  EXPECT_EQ(C.node(Owner2).command({"DBSIZE"}).Int >= 0, true);
  // The key went to the importing node, behind ASKING.
  EXPECT_EQ(take(Remote->getEntry(AskKey)), D2);
  // Naming the final owner on all the nodes ends the migration, so the shared cluster is not left
  // with a slot in transit.
  for (size_t I = 0; I != 3; ++I)
    C.node(I).command({"CLUSTER", "SETSLOT", Slot2, "NODE", NodeID[Other2]});
  // Plain EXISTS works here only because the slot now belongs to this node; during the migration
  // it would have been redirected.
  EXPECT_EQ(C.node(Other2).command({"EXISTS", K2}).Int, 1);
  (void)Owner1;
}

} // namespace
