// vorn-cas run as a program: every command on a store written by vorn-ingest
// and on one written by the plug-in, stores that are missing, size limits
// kept in the store, and collection beside a process that holds a
// generation.
#include "ToolRunner.h"

#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace vorn;
using namespace vorn::testing;

namespace {

const std::string Cas = binPath("vorn-cas");
const std::string Ingest = binPath("vorn-ingest");

std::string field(const std::string &Text, const std::string &Label) {
  size_t At = Text.find(Label);
  if (At == std::string::npos)
    return "";
  size_t Start = Text.find_first_not_of(' ', At + Label.size());
  return Text.substr(Start, Text.find('\n', Start) - Start);
}

class CasTool : public ::testing::Test {
protected:
  RunResult cas(const std::string &Store, std::vector<std::string> Args) {
    Args.insert(Args.begin(), "--cas=" + Store);
    return runProgram(Cas, Args, Dir);
  }
  /// Ingests the fixtures as one tree; answers the ingest lines.
  std::vector<std::string> ingestFixtures(const std::string &Store) {
    RunResult R = runProgram(
        Ingest, {"--cas=" + Store, "--tree", std::string(VORN_TEST_FIXTURES_DIR) + "/macho"}, Dir);
    EXPECT_EQ(R.Status, 0) << R.Err;
    return splitLines(R.Out);
  }
  ScratchDir Dir;
};

TEST_F(CasTool, EveryCommandOnAnIngestedStore) {
  std::string Store = Dir / "store";
  std::vector<std::string> Lines = ingestFixtures(Store);
  ASSERT_GE(Lines.size(), 3u);
  std::string Tree = Lines.back();
  std::string Object = Lines[0].substr(0, Lines[0].find(' '));
  std::string ObjectPath = Lines[0].substr(Lines[0].find(' ') + 1);

  RunResult Stats = cas(Store, {"stats"});
  ASSERT_EQ(Stats.Status, 0) << Stats.Err;
  EXPECT_EQ(field(Stats.Out, "generations:"), "v1.1 (primary)");
  EXPECT_EQ(field(Stats.Out, "size limit:"), "none");
  EXPECT_GT(std::stoull(field(Stats.Out, "objects:")), Lines.size());
  EXPECT_EQ(field(Stats.Out, "action entries:"), "0");
  // File space holds the records and more. (Records can take fewer bytes
  // than the logical size: a reference costs 4 bytes, not a digest.)
  uint64_t Logical = std::stoull(field(Stats.Out, "logical bytes:"));
  uint64_t Records = std::stoull(field(Stats.Out, "stored records:"));
  uint64_t Used = std::stoull(field(Stats.Out, "used file space:"));
  EXPECT_GT(Logical, 0u);
  EXPECT_LT(Records, Used);
  // --quick reads only the headers: the same space figures, no counts.
  RunResult Quick = cas(Store, {"stats", "--quick"});
  ASSERT_EQ(Quick.Status, 0) << Quick.Err;
  EXPECT_EQ(field(Quick.Out, "used file space:"), field(Stats.Out, "used file space:"));
  EXPECT_EQ(field(Quick.Out, "generations:"), "v1.1 (primary)");
  EXPECT_EQ(Quick.Out.find("objects:"), std::string::npos) << Quick.Out;
  RunResult Json = cas(Store, {"stats", "--json", "--kinds"});
  ASSERT_EQ(Json.Status, 0) << Json.Err;
  EXPECT_NE(Json.Out.find("\"objects\": " + field(Stats.Out, "objects:")), std::string::npos)
      << Json.Out;
  EXPECT_NE(Json.Out.find("\"object-file graph\": " + std::to_string(Lines.size() - 1)),
            std::string::npos)
      << Json.Out;

  RunResult Valid = cas(Store, {"validate", "--deep"});
  EXPECT_EQ(Valid.Status, 0) << Valid.Out << Valid.Err;

  EXPECT_EQ(cas(Store, {"type", Tree}).Out, "tree\n");
  EXPECT_EQ(cas(Store, {"type", Object}).Out.rfind("object-file graph (", 0), 0u);

  // ls -r names every ingested file, relative to the tree, with its ID.
  RunResult All = cas(Store, {"ls", "-r", Tree});
  ASSERT_EQ(All.Status, 0) << All.Err;
  std::string Root = std::string(VORN_TEST_FIXTURES_DIR) + "/macho/";
  for (size_t I = 0; I + 1 < Lines.size(); ++I) {
    std::string ID = Lines[I].substr(0, Lines[I].find(' '));
    std::string Name = Lines[I].substr(Lines[I].find(' ') + 1 + Root.size());
    EXPECT_NE(All.Out.find("file " + ID + "\t" + Name + "\n"), std::string::npos) << Name;
  }
  RunResult Top = cas(Store, {"ls", Tree});
  ASSERT_EQ(Top.Status, 0) << Top.Err;
  for (const std::string &Line : splitLines(Top.Out))
    EXPECT_EQ(Line.find('/', Line.find('\t')), std::string::npos) << "not top-level: " << Line;
  EXPECT_EQ(cas(Store, {"ls", Object}).Status, 1);

  // refs and size agree, and each reference is itself stored.
  std::vector<std::string> Refs = splitLines(cas(Store, {"refs", Object}).Out);
  ASSERT_FALSE(Refs.empty());
  EXPECT_NE(cas(Store, {"size", Object}).Out.find(", " + std::to_string(Refs.size()) +
                                                  " references"),
            std::string::npos);
  for (const std::string &Ref : Refs)
    EXPECT_EQ(cas(Store, {"size", Ref}).Status, 0) << Ref;

  // put and hash give the same ID; cat gives the bytes back.
  std::string Bytes = readText(ObjectPath);
  RunResult Put = cas(Store, {"put", ObjectPath});
  ASSERT_EQ(Put.Status, 0) << Put.Err;
  EXPECT_EQ(cas(Store, {"hash", ObjectPath}).Out, Put.Out);
  std::string Node = splitLines(Put.Out).at(0);
  EXPECT_EQ(cas(Store, {"cat", Node}).Out, Bytes);
  EXPECT_EQ(cas(Store, {"size", Node}).Out, std::to_string(Bytes.size()) + " bytes, 0 references\n");
  EXPECT_EQ(cas(Store, {"type", Node}).Out, "node\n");

  // put --tree: the directory's files as nodes under their relative names.
  makeDirs(Dir / "src/sub");
  writeBytes(Dir / "src/a.txt", "alpha");
  writeBytes(Dir / "src/sub/b.txt", "beta");
  RunResult PutTree = cas(Store, {"put", "--tree", Dir / "src"});
  ASSERT_EQ(PutTree.Status, 0) << PutTree.Err;
  std::string SrcTree = splitLines(PutTree.Out).at(0);
  std::string Listing = cas(Store, {"ls", "-r", SrcTree}).Out;
  writeBytes(Dir / "beta", "beta");
  std::string BetaID = splitLines(cas(Store, {"hash", Dir / "beta"}).Out).at(0);
  EXPECT_NE(Listing.find("file " + BetaID + "\tsub/b.txt\n"), std::string::npos) << Listing;
  ASSERT_EQ(::symlink("a.txt", (Dir / "src/link").c_str()), 0);
  RunResult WithLink = cas(Store, {"put", "--tree", Dir / "src"});
  EXPECT_EQ(WithLink.Status, 1);
  EXPECT_NE(WithLink.Err.find(Dir / "src/link"), std::string::npos) << WithLink.Err;

  // The action cache, with a hex key and a key from a file.
  EXPECT_EQ(cas(Store, {"action", "put", "00ff", Tree}).Status, 0);
  EXPECT_EQ(cas(Store, {"action", "get", "00ff"}).Out, Tree + "\n");
  writeBytes(Dir / "key", std::string("\x00\xff", 2));
  EXPECT_EQ(cas(Store, {"action", "get", "@" + Dir / "key"}).Out, Tree + "\n");
  RunResult Absent = cas(Store, {"action", "get", "0102"});
  EXPECT_EQ(Absent.Status, 1);
  EXPECT_EQ(Absent.Out, "");
  // A value the store does not hold is refused, and the first value stays.
  std::string Unknown = "vorncas://" + std::string(64, '0');
  EXPECT_EQ(cas(Store, {"action", "put", "0102", Unknown}).Status, 1);
  EXPECT_EQ(cas(Store, {"action", "put", "00ff", Object}).Status, 1);
  EXPECT_EQ(cas(Store, {"action", "get", "00ff"}).Out, Tree + "\n");
  EXPECT_EQ(field(cas(Store, {"stats"}).Out, "action entries:"), "1");

  EXPECT_EQ(cas(Store, {"cat", Unknown}).Status, 1);
  EXPECT_EQ(cas(Store, {"cat", "not-an-id"}).Status, 1);
}

TEST_F(CasTool, StoreWrittenByThePlugIn) {
  std::string Store = Dir / "plugin-store";
  RunResult Host = runProgram(binPath("vorn-bridge-example"),
                              {std::string(VORN_TEST_LIB_DIR) + "/libvornbridge.so", Store}, Dir);
  ASSERT_EQ(Host.Status, 0) << Host.Err;
  std::string Leaf = field(Host.Out, "stored leaf:");
  std::string Root = field(Host.Out, "stored root:");
  ASSERT_FALSE(Root.empty()) << Host.Out;

  RunResult Stats = cas(Store, {"stats"});
  ASSERT_EQ(Stats.Status, 0) << Stats.Err;
  EXPECT_EQ(field(Stats.Out, "hash:"), "SHA1 (20 bytes)");
  EXPECT_EQ(field(Stats.Out, "objects:"), "2");
  EXPECT_EQ(field(Stats.Out, "action entries:"), "1");
  EXPECT_EQ(cas(Store, {"validate", "--deep"}).Status, 0);

  EXPECT_EQ(cas(Store, {"cat", Root}).Out, "hello from the root");
  EXPECT_EQ(cas(Store, {"refs", Root}).Out, Leaf + "\n");
  EXPECT_EQ(cas(Store, {"size", Root}).Out, "19 bytes, 1 reference\n");
  EXPECT_EQ(cas(Store, {"type", Root}).Out, "node\n");
  writeBytes(Dir / "key", "example-key");
  EXPECT_EQ(cas(Store, {"action", "get", "@" + Dir / "key"}).Out, Root + "\n");
  // The store's own hash names what put would store.
  writeBytes(Dir / "root-data", "hello from the root");
  std::string Hashed = cas(Store, {"hash", Dir / "root-data"}).Out;
  EXPECT_EQ(Hashed.size(), std::string("vorncas://").size() + 40 + 1) << Hashed;
  EXPECT_EQ(cas(Store, {"put", Dir / "root-data"}).Out, Hashed);
}

TEST_F(CasTool, ReadingAMissingStoreCreatesNothing) {
  std::string Missing = Dir / "no-such-store";
  writeBytes(Dir / "file", "x");
  std::string AnID = "vorncas://" + std::string(64, '0');
  const std::vector<std::vector<std::string>> Commands = {
      {"stats"}, {"validate"}, {"gc"},        {"limit"},          {"limit", "1M"},
      {"cat", AnID}, {"refs", AnID}, {"type", AnID}, {"size", AnID}, {"ls", AnID},
      {"action", "get", "00"}, {"action", "put", "00", AnID},
  };
  for (const auto &Args : Commands) {
    SCOPED_TRACE(Args[0]);
    RunResult R = cas(Missing, Args);
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, "vorn-cas: " + Args[0] + ": no store at '" + Missing + "'\n");
    EXPECT_FALSE(pathExists(Missing));
  }
  EXPECT_EQ(cas(Missing, {"hash", Dir / "file"}).Status, 0);
  EXPECT_FALSE(pathExists(Missing));

  // The other readers say the same and leave nothing behind either.
  RunResult Inspect = runProgram(binPath("vorn-inspect"), {"--cas=" + Missing, AnID}, Dir);
  EXPECT_EQ(Inspect.Status, 1);
  EXPECT_NE(Inspect.Err.find("no store at '" + Missing + "'"), std::string::npos) << Inspect.Err;
  RunResult Materialize =
      runProgram(binPath("vorn-materialize"), {"--cas=" + Missing, AnID}, Dir);
  EXPECT_EQ(Materialize.Status, 1);
  EXPECT_NE(Materialize.Err.find("no store at '" + Missing + "'"), std::string::npos)
      << Materialize.Err;
  EXPECT_FALSE(pathExists(Missing));

  // Writing creates the store.
  EXPECT_EQ(cas(Missing, {"put", Dir / "file"}).Status, 0);
  EXPECT_EQ(cas(Missing, {"stats"}).Status, 0);
}

TEST_F(CasTool, UsageErrorsExitTwo) {
  std::string Store = Dir / "store";
  const std::vector<std::vector<std::string>> Cases = {
      {},
      {"stat"},
      {"cat"},
      {"cat", "a", "b"},
      {"stats", "extra"},
      {"stats", "--deep"},
      {"stats", "--kinds", "--quick"},
      {"ls", "--json", "x"},
      {"action", "get"},
      {"action", "put", "00"},
      {"action", "drop", "00"},
      {"put", "--tree", "a", "b"},
      {"--bogus", "stats"},
  };
  for (const auto &Args : Cases) {
    SCOPED_TRACE(Args.empty() ? "(none)" : Args[0] + (Args.size() > 1 ? " " + Args[1] : ""));
    RunResult R = cas(Store, Args);
    EXPECT_EQ(R.Status, 2) << R.Err;
    EXPECT_FALSE(R.Err.empty());
  }
  EXPECT_EQ(runProgram(Cas, {"stats"}, Dir).Status, 2); // no --cas
  EXPECT_FALSE(pathExists(Store));
}

TEST_F(CasTool, SizeLimitIsKeptInTheStore) {
  std::string Store = Dir / "store";
  ingestFixtures(Store);
  EXPECT_EQ(cas(Store, {"limit"}).Out, "none\n");
  // Above what an empty generation takes (1080 KiB, mostly the index's root
  // table), below what the fixtures take: that plus their 255 KiB of records,
  // plus one or two 64 KiB chunks left to threads, depending on timing.
  RunResult Set = cas(Store, {"limit", "1216K"});
  ASSERT_EQ(Set.Status, 0) << Set.Err;
  EXPECT_EQ(cas(Store, {"limit"}).Out, "1245184 (1.2 MiB)\n");
  // Any later opening takes it; a caller's own limit still rules.
  {
    auto C = cantFail(cas::ondisk::UnifiedOnDiskCache::open(Store, std::nullopt, "SHA256", 32));
    EXPECT_EQ(C->getSizeLimit(), std::optional<uint64_t>(1245184));
    auto Own = cantFail(cas::ondisk::UnifiedOnDiskCache::open(Store, 1ull << 40, "SHA256", 32));
    EXPECT_EQ(Own->getSizeLimit(), std::optional<uint64_t>(1ull << 40));
  }
  // The store was over it, so that opening started the next generation.
  RunResult Stats = cas(Store, {"stats"});
  EXPECT_EQ(field(Stats.Out, "size limit:"), "1245184 (1.2 MiB)");
  EXPECT_EQ(field(Stats.Out, "generations:").rfind("v1.2 (primary)", 0), 0u) << Stats.Out;

  EXPECT_EQ(cas(Store, {"limit", "none"}).Status, 0);
  EXPECT_EQ(cas(Store, {"limit"}).Out, "none\n");
  EXPECT_EQ(cas(Store, {"limit", "12X"}).Status, 1);
  EXPECT_EQ(cas(Store, {"limit", "99999999999G"}).Status, 1);

  // A damaged setting is an error naming it, not "no limit".
  writeBytes(Store + "/v1.limit", "lots\n");
  RunResult Damaged = cas(Store, {"stats"});
  EXPECT_EQ(Damaged.Status, 1);
  EXPECT_NE(Damaged.Err.find(Store + "/v1.limit"), std::string::npos) << Damaged.Err;
}

/// A child process that keeps the store open (its newest generation and the
/// one before) until told to end.
class StoreHolder {
public:
  explicit StoreHolder(const std::string &Store) {
    int Ready[2], Release[2];
    EXPECT_EQ(::pipe(Ready), 0);
    EXPECT_EQ(::pipe(Release), 0);
    Pid = ::fork();
    if (Pid == 0) {
      ::close(Ready[0]);
      ::close(Release[1]);
      auto C = cas::ondisk::UnifiedOnDiskCache::open(Store, std::nullopt, "SHA256", 32);
      char B = C ? 'y' : 'n';
      if (!C)
        consumeError(C.takeError());
      (void)!::write(Ready[1], &B, 1);
      (void)!::read(Release[0], &B, 1);
      ::_exit(0);
    }
    ::close(Ready[1]);
    ::close(Release[0]);
    ReleaseFD = Release[1];
    char B = 0;
    EXPECT_EQ(::read(Ready[0], &B, 1), 1);
    EXPECT_EQ(B, 'y');
    ::close(Ready[0]);
  }
  ~StoreHolder() {
    ::close(ReleaseFD);
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
  }

private:
  pid_t Pid = -1;
  int ReleaseFD = -1;
};

TEST_F(CasTool, CollectionKeepsWhatAnotherProcessHolds) {
  std::string Store = Dir / "store";
  ingestFixtures(Store);
  {
    StoreHolder Holder(Store); // holds v1.1
    // Over a tiny limit every opening starts a generation.
    ASSERT_EQ(cas(Store, {"limit", "1"}).Status, 0);
    for (int I = 0; I < 3; ++I)
      ASSERT_EQ(cas(Store, {"stats"}).Status, 0);
    ASSERT_EQ(cas(Store, {"limit", "none"}).Status, 0);
    RunResult Kept = cas(Store, {"gc"});
    ASSERT_EQ(Kept.Status, 0) << Kept.Err;
    EXPECT_TRUE(pathExists(Store + "/v1.1")) << Kept.Out;
    EXPECT_NE(Kept.Out.find("freed v1.2:"), std::string::npos) << Kept.Out;
    EXPECT_FALSE(pathExists(Store + "/v1.2"));
  }
  RunResult Freed = cas(Store, {"gc"});
  ASSERT_EQ(Freed.Status, 0) << Freed.Err;
  EXPECT_NE(Freed.Out.find("freed v1.1:"), std::string::npos) << Freed.Out;
  EXPECT_FALSE(pathExists(Store + "/v1.1"));
  // The two newest generations are what is left.
  std::string Gens = field(cas(Store, {"stats"}).Out, "generations:");
  EXPECT_NE(Gens.find(" (primary), v1."), std::string::npos) << Gens;
  EXPECT_EQ(Gens.find(", ", Gens.find(", ") + 1), std::string::npos) << Gens;
  EXPECT_EQ(cas(Store, {"validate"}).Status, 0);
}

} // namespace
