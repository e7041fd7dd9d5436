// vorn-cas on a Redis store: put, cat, refs, action get and put, stats, on a
// single server and a cluster; what the server holds is checked, and the
// password never shows.
#include "ToolRunner.h"

#include "vorn/testing/RedisServer.h"

#include <gtest/gtest.h>

using namespace vorn::testing;

namespace {

const std::string Cas = binPath("vorn-cas");

// Cuts at the first space or newline; with neither, find_first_of gives npos and the whole text
// comes back.
std::string firstWord(const std::string &Text) {
  return Text.substr(0, Text.find_first_of(" \n"));
}

// The parameter picks the kind of store: false for a single server, true for a cluster, as the
// names given at instantiation show.
class CasToolRemote : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    // Each test starts on an emptied store, because the exact action count checked later would be
    // off with entries left by another test.
    Identifier = emptiedSharedRedis(GetParam());
    ASSERT_FALSE(Identifier.empty());
  }
  RunResult cas(std::vector<std::string> Args) {
    Args.insert(Args.begin(), "--cas=" + Identifier);
    return runProgram(Cas, Args, Dir);
  }
  ScratchDir Dir;
  std::string Identifier;
};

TEST_P(CasToolRemote, PutCatRefsActionAndStats) {
  makeDirs(Dir / "tree/sub");
  writeBytes(Dir / "tree/a.txt", "first file\n");
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end: 3 control bytes and 7 characters make 10.
  writeBytes(Dir / "tree/sub/b.bin", std::string("\0\1\2 second", 10));
  RunResult Put = cas({"put", "--tree", Dir / "tree"});
  ASSERT_EQ(Put.Status, 0) << Put.Err;
  // With --tree the root's ID is the last line of the output, whatever lines come before it.
  std::string Tree = splitLines(Put.Out).back();
  ASSERT_TRUE(Tree.starts_with("vorncas://")) << Put.Out;

  RunResult Leaf = cas({"put", Dir / "tree/sub/b.bin"});
  ASSERT_EQ(Leaf.Status, 0) << Leaf.Err;
  std::string LeafID = firstWord(Leaf.Out);
  RunResult Cat = cas({"cat", LeafID});
  ASSERT_EQ(Cat.Status, 0) << Cat.Err;
  EXPECT_EQ(Cat.Out, std::string("\0\1\2 second", 10));

  RunResult Refs = cas({"refs", Tree});
  ASSERT_EQ(Refs.Status, 0) << Refs.Err;
  EXPECT_FALSE(Refs.Out.empty());
  // Refs prints one ID per line, and asking for the size of each shows that the server really
  // holds the child.
  for (const std::string &Line : splitLines(Refs.Out)) {
    RunResult Child = cas({"size", Line});
    EXPECT_EQ(Child.Status, 0) << Line << ": " << Child.Err;
  }

  EXPECT_EQ(cas({"action", "put", "0a0b", Tree}).Status, 0);
  RunResult Get = cas({"action", "get", "0a0b"});
  ASSERT_EQ(Get.Status, 0) << Get.Err;
  EXPECT_EQ(Get.Out, Tree + "\n");
  // First value wins.
  RunResult Again = cas({"action", "put", "0a0b", LeafID});
  // The key already maps to Tree, so offering the different LeafID must fail instead of replacing
  // it.
  EXPECT_EQ(Again.Status, 1);
  EXPECT_NE(Again.Err.find("cache poisoned"), std::string::npos) << Again.Err;
  RunResult Missing = cas({"action", "get", "ffff"});
  EXPECT_EQ(Missing.Status, 1);

  RunResult Stats = cas({"stats"});
  ASSERT_EQ(Stats.Status, 0) << Stats.Err;
  // Exactly one entry: neither the refused second put nor the lookup of an unknown key may add
  // one.
  EXPECT_NE(Stats.Out.find("action entries:    1\n"), std::string::npos) << Stats.Out;
  EXPECT_EQ(Stats.Out.find("objects:           0\n"), std::string::npos) << Stats.Out;

  // Forty hex digits are the length of a 20-byte digest, so the ID parses and the failure comes
  // from the lookup.
  RunResult Absent = cas({"cat", "vorncas://" + std::string(40, '0')});
  EXPECT_EQ(Absent.Status, 1);
  EXPECT_NE(Absent.Err.find("no object"), std::string::npos) << Absent.Err;
}

INSTANTIATE_TEST_SUITE_P(Kinds, CasToolRemote, ::testing::Values(false, true),
                         [](const auto &Info) { return Info.param ? "Cluster" : "Server"; });

TEST(CasToolRemoteFaults, ForgedObjectAndPasswords) {
  // A server of its own, since this test needs a password and overwrites a stored object.
  RedisServer Server({"--requirepass", "tool-secret"});
  ASSERT_TRUE(Server.ok()) << Server.error();
  Server.Password = "tool-secret";
  ScratchDir Dir;
  std::string Base = "127.0.0.1:" + std::to_string(Server.port());
  std::string Good = "redis://:tool-secret@" + Base;

  writeBytes(Dir / "f", "genuine");
  RunResult Put = runProgram(Cas, {"--cas=" + Good, "put", Dir / "f"}, Dir);
  ASSERT_EQ(Put.Status, 0) << Put.Err;
  std::string ID = firstWord(Put.Out);
  // The object's Redis key is a fixed prefix followed by the ID without its scheme.
  std::string Key = "vorn:sha1-20:o:" + ID.substr(std::string("vorncas://").size());
  // Writes past the tool, straight into Redis, so the ID now leads to bytes with another digest.
  ASSERT_EQ(Server.command({"SET", Key, std::string("\0\0\0\0forged", 10)}).Type,
            RedisValue::Status);
  RunResult Cat = runProgram(Cas, {"--cas=" + Good, "cat", ID}, Dir);
  EXPECT_EQ(Cat.Status, 1);
  // The digest must be checked before output starts: not one forged byte may reach standard
  // output.
  EXPECT_EQ(Cat.Out, "");
  EXPECT_NE(Cat.Err.find("does not match its digest"), std::string::npos) << Cat.Err;
  EXPECT_NE(Cat.Err.find("redis server " + Base), std::string::npos) << Cat.Err;

  RunResult Stats = runProgram(Cas, {"--cas=" + Good, "stats"}, Dir);
  ASSERT_EQ(Stats.Status, 0) << Stats.Err;
  EXPECT_EQ(Stats.Out.find("tool-secret"), std::string::npos) << Stats.Out;
  // The store is still named in the output, with the password replaced by asterisks.
  EXPECT_NE(Stats.Out.find("redis://:***@" + Base), std::string::npos) << Stats.Out;

  RunResult Wrong = runProgram(Cas, {"--cas=redis://:not-it@" + Base, "stats"}, Dir);
  EXPECT_EQ(Wrong.Status, 1);
  EXPECT_NE(Wrong.Err.find("authentication failed"), std::string::npos) << Wrong.Err;
  EXPECT_EQ(Wrong.Err.find("not-it"), std::string::npos) << Wrong.Err;
}

} // namespace
