// vorn-cc with a shared Redis store behind two local stores, as two machines
// of a build farm: what the first compiles, the second replays from the
// remote store, byte for byte; a remote store that cannot be used leaves the
// build working locally, said once.
#include "ToolRunner.h"

#include "vorn/testing/RedisServer.h"

#include <gtest/gtest.h>

#include <map>

using namespace vorn::testing;

namespace {

const std::string VornCC = binPath("vorn-cc");

// Each line of cc-stats is cut at its first space, so "miss 3" becomes C["miss"] = 3; a line with
// no number after the space makes std::stoull throw and fails the test. A counter the file lacks
// reads as 0 through operator[], which is why callers can ask for names that may not have been
// written.
std::map<std::string, uint64_t> counters(const std::string &Store) {
  std::map<std::string, uint64_t> C;
  for (const std::string &L : splitLines(readText(Store + "/cc-stats"))) {
    size_t Space = L.find(' ');
    C[L.substr(0, Space)] = std::stoull(L.substr(Space + 1));
  }
  return C;
}

struct Unit {
  std::string Compiler, Source, Object;
  std::vector<std::string> Flags;
};

class TwoMachines : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    // The test expects three misses on the first machine, so nothing from an earlier run may be
    // left in the store.
    Remote = emptiedSharedRedis(GetParam());
    // An empty address would make cc() leave out --remote, and the two machines would share
    // nothing. A fatal failure here also keeps the test body from running.
    ASSERT_FALSE(Remote.empty());
    makeDirs(Src + "/out");
    writeBytes(Src + "/shapes.h", "struct point { int x, y; };\nint area(struct point p);\n");
    writeBytes(Src + "/a.c", "#include \"shapes.h\"\n#include <stdio.h>\n"
                             "int area(struct point p) { return p.x * p.y; }\n"
                             "void show(struct point p) { printf(\"%d\\n\", area(p)); }\n");
    // area() is only declared, in shapes.h; that is enough because every unit is compiled with -c
    // and never linked.
    writeBytes(Src + "/b.c", "#include \"shapes.h\"\nstatic int k = 3;\n"
                             "int scaled(struct point p) { return k * area(p); }\n");
    writeBytes(Src + "/c.cpp", "#include <vector>\n#include <string>\n"
                               "std::string join(const std::vector<std::string> &v) {\n"
                               "  std::string s; for (auto &e : v) s += e; return s; }\n");
  }

  // Options for vorn-cc come before the compiler's name, and what follows belongs to the compiler:
  // --cas=S --remote=R gcc -O0 -c b.c -o out/b.o. An empty RemoteArg passes no --remote at all.
  RunResult cc(const std::string &Store, const Unit &U, const std::string &RemoteArg) {
    std::vector<std::string> Args{"--cas=" + Store};
    if (!RemoteArg.empty())
      Args.push_back("--remote=" + RemoteArg);
    Args.push_back(U.Compiler);
    Args.insert(Args.end(), U.Flags.begin(), U.Flags.end());
    std::vector<std::string> Tail{"-c", U.Source, "-o", U.Object};
    Args.insert(Args.end(), Tail.begin(), Tail.end());
    RunOptions O;
    // Both machines compile in the same directory with the same relative names. Debug information
    // from -g records the compile directory, so different directories could make the objects
    // differ.
    O.Cwd = Src;
    return runProgram(VornCC, Args, Dir, O);
  }

  /// Builds every unit on the machine with store Store; answers the objects.
  std::map<std::string, std::string> build(const std::string &Store,
                                           const std::string &RemoteArg) {
    std::map<std::string, std::string> Objects;
    for (const Unit &U : Units) {
      // Both machines write to the same out directory. Without the removal, an object left by the
      // previous build would pass the checks below even if nothing was replayed.
      std::filesystem::remove(Src + "/" + U.Object);
      RunResult R = cc(Store, U, RemoteArg);
      // build() returns a value, so it can only use the EXPECT forms; the ASSERT forms need a void
      // function.
      EXPECT_EQ(R.Status, 0) << R.Err;
      // Falling back to local work still exits with 0, so only a message from vorn-cc itself would
      // show that the remote store was not used.
      EXPECT_EQ(R.Err.find("vorn-cc:"), std::string::npos) << R.Err;
      Objects[U.Object] = readText(Src + "/" + U.Object);
      EXPECT_FALSE(Objects[U.Object].empty()) << U.Object;
    }
    return Objects;
  }

  // Must stay declared before Src, whose initializer uses it: members are initialized in
  // declaration order.
  ScratchDir Dir;
  std::string Src = Dir / "src";
  std::string Remote;
  const std::vector<Unit> Units = {
      {"gcc", "a.c", "out/a.o", {"-O2", "-g"}},
      {"gcc", "b.c", "out/b.o", {"-O0"}},
      {"g++", "c.cpp", "out/c.o", {"-O1", "-g"}},
  };
};

TEST_P(TwoMachines, SecondMachineHitsEverythingFromTheRemoteStore) {
  std::map<std::string, std::string> First = build(Dir / "machine1", Remote);
  std::map<std::string, uint64_t> C1 = counters(Dir / "machine1");
  EXPECT_EQ(C1["miss"], Units.size());

  // machine2 starts with a local store of its own that no build has filled, so its hits can only
  // come from what machine1 put in the remote store.
  std::map<std::string, std::string> Second = build(Dir / "machine2", Remote);
  std::map<std::string, uint64_t> C2 = counters(Dir / "machine2");
  EXPECT_EQ(C2["miss"], 0u);
  // Either kind of hit will do; together they must account for all three units.
  EXPECT_EQ(C2["hit-direct"] + C2["hit-preprocessed"], Units.size());
  EXPECT_EQ(C2["cache-error"], 0u);
  for (const auto &[Name, Bytes] : First)
    EXPECT_TRUE(Second[Name] == Bytes) << Name << " differs between the machines";

  // The second machine now holds it all: without the remote it hits locally.
  build(Dir / "machine2", "");
  // The counters add up over calls, so this covers both builds on machine2: six calls without a
  // miss.
  EXPECT_EQ(counters(Dir / "machine2")["miss"], 0u);
}

// The parameter reaches emptiedSharedRedis() in SetUp; the lambda makes the test names end in
// Server for false and Cluster for true.
INSTANTIATE_TEST_SUITE_P(Kinds, TwoMachines, ::testing::Values(false, true),
                         [](const auto &Info) { return Info.param ? "Cluster" : "Server"; });

TEST(RemoteCacheFaults, UnusableRemoteStoreFallsBackToLocalWorkAndSaysSoOnce) {
  ScratchDir Dir;
  std::string Src = Dir / "src";
  makeDirs(Src);
  writeBytes(Src + "/x.c", "int x(void) { return 42; }\n");
  uint16_t DeadPort;
  {
    // The server is started only to obtain a port, and the test relies on it being gone at the end
    // of this scope, so that connecting to DeadPort fails.
    RedisServer Gone;
    ASSERT_TRUE(Gone.ok()) << Gone.error();
    DeadPort = Gone.port();
  }
  RunOptions O;
  O.Cwd = Src;
  // The same command runs twice: the first call has to compile and fill the local store, the
  // second finds the result there. Both must report the remote store, so a local hit does not
  // silence the message.
  for (int Call = 0; Call != 2; ++Call) {
    RunResult R = runProgram(VornCC,
                             {"--cas=" + Dir / "store",
                              "--remote=redis://:sekrit@127.0.0.1:" + std::to_string(DeadPort),
                              "gcc", "-c", "x.c", "-o", "x.o"},
                             Dir, O);
    EXPECT_EQ(R.Status, 0) << R.Err;
    std::vector<std::string> Lines = splitLines(R.Err);
    // Fatal, because Lines[0] is read next. One line in all also means that the compiler printed
    // nothing.
    ASSERT_EQ(Lines.size(), 1u) << R.Err;
    EXPECT_NE(Lines[0].find("vorn-cc: remote store not used, working locally"), std::string::npos)
        << R.Err;
    EXPECT_NE(Lines[0].find("127.0.0.1:" + std::to_string(DeadPort)), std::string::npos) << R.Err;
    // The message has to name host and port but must not repeat the password in the URL.
    EXPECT_EQ(R.Err.find("sekrit"), std::string::npos) << R.Err;
    EXPECT_FALSE(readText(Src + "/x.o").empty());
  }
  // The local store worked: the second call was a local hit.
  EXPECT_EQ(counters(Dir / "store")["hit-direct"], 1u);

  // VORN_REMOTE names the remote store when --remote does not.
  ::setenv("VORN_REMOTE", ("redis://127.0.0.1:" + std::to_string(DeadPort)).c_str(), 1);
  // The variable is set only around this call, so later tests in the process do not inherit it.
  RunResult R = runProgram(VornCC, {"--cas=" + Dir / "store", "gcc", "-c", "x.c", "-o", "x.o"},
                           Dir, O);
  ::unsetenv("VORN_REMOTE");
  EXPECT_EQ(R.Status, 0);
  EXPECT_NE(R.Err.find("remote store not used"), std::string::npos) << R.Err;
}

} // namespace
