// vorn-materialize run as a program: round trips of the fixtures, the
// command-line edge cases, entry names and kinds, and damaged stores.
#include "ToolRunner.h"

#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/cas/TreeSchema.h"
#include "vorn/testing/Mount.h"

#include <gtest/gtest.h>

#include <map>

#include <unistd.h>

using namespace vorn;
using namespace vorn::testing;

namespace {

// Runs the ingest and materialize programs as child processes on a store private to each test,
// then checks exit status, exact output and the files left on disk. SetUp ingests two fixture
// objects, and their ID texts serve as leaves from then on. The tree helpers open the same store
// inside the test process for the length of one call and return a tree's ID text, which is what
// the tool takes as its input. Expected file contents are the bytes of the original fixtures, so a
// passing comparison covers ingest and materialize together.
const std::string Ingest = binPath("vorn-ingest");
const std::string Materialize = binPath("vorn-materialize");

/// A tree entry to build: a leaf (Ref of a stored object) or a sub-tree.
struct PlannedEntry {
  std::string Name;
  cas::TreeEntryKind Kind;
  std::string LeafID; // leaves: the CAS ID text
  std::vector<PlannedEntry> Children; // sub-trees
};

// GoogleTest builds a fresh fixture object for each test, so the scratch directory and the store
// in it are not shared between tests, and a test may damage its store freely.
class MaterializeTool : public ::testing::Test {
protected:
  void SetUp() override {
    Objects = fixtureObjects();
    // Must come before the indexing of Objects[0] and Objects[1] below. A fatal failure in SetUp
    // also keeps the test body from running.
    ASSERT_GE(Objects.size(), 2u) << "no fixtures below " << VORN_TEST_FIXTURES_DIR;
    Store = Dir / "store";
    // Two stored objects to use as leaves.
    RunResult R = runProgram(Ingest, {"--cas=" + Store, Objects[0], Objects[1]}, Dir);
    ASSERT_EQ(R.Status, 0) << R.Err;
    auto Lines = splitLines(R.Out);
    ASSERT_EQ(Lines.size(), 2u);
    // An output line starts with the ID, and the text from the first space on is dropped. Without
    // a space, find gives npos and substr keeps the whole line.
    LeafA = Lines[0].substr(0, Lines[0].find(' '));
    LeafB = Lines[1].substr(0, Lines[1].find(' '));
    BytesA = *readBytes(Objects[0]);
    BytesB = *readBytes(Objects[1]);
  }

  // Args is taken by value because the store option is inserted in front of the caller's words.
  // Tests that need another store path call runProgram themselves.
  RunResult materialize(std::vector<std::string> Args, const RunOptions &Opts = {}) {
    Args.insert(Args.begin(), "--cas=" + Store);
    return runProgram(Materialize, Args, Dir, Opts);
  }

  /// Materializes Tree under Dir/Out, which is made first: the tool writes
  /// the entries below the prefix, not the prefix itself.
  RunResult materializeInto(const std::string &Out, const std::string &Tree) {
    makeDirs(Dir / Out);
    // The / operator binds tighter than +, so the path is joined first and then appended to the
    // option text.
    return materialize({"--output-prefix=" + Dir / Out, Tree});
  }

  /// Stores a tree object in the tree format directly, without the checks
  /// TreeSchema::create makes on names.
  std::string makeRawTree(const std::vector<std::pair<std::string, std::string>> &Leaves) {
    auto CAS = cantFail(cas::createCASFromIdentifier(Store));
    cas::TreeSchema Schema(*CAS);
    std::vector<cas::ObjectRef> Refs{Schema.getKindRef()};
    // The data is the letter T, a 32-bit entry count, then per entry one kind byte, a 32-bit name
    // length and the name bytes. A single entry named ".." gives 1 + 4 + 1 + 4 + 2 = 12 bytes.
    std::string Data = "T";
    // Writes the low byte first whatever the host's byte order: 3 becomes the bytes 3, 0, 0, 0.
    auto appendLE32 = [&](uint32_t V) {
      for (int I = 0; I < 4; ++I)
        Data += static_cast<char>(V >> (8 * I));
    };
    appendLE32(static_cast<uint32_t>(Leaves.size()));
    for (const auto &[Name, ID] : Leaves) {
      // The reference is dereferenced unchecked, so each ID passed in must belong to an object
      // already in this store.
      Refs.push_back(*CAS->getReference(cantFail(CAS->parseID(ID))));
      Data += static_cast<char>(cas::TreeEntryKind::Regular);
      // Names are length-prefixed, not terminated, which is what lets a name with an embedded NUL
      // be stored whole.
      appendLE32(static_cast<uint32_t>(Name.size()));
      Data += Name;
    }
    return CAS->getID(cantFail(CAS->store(Refs, Data))).toString();
  }

  /// Stores the tree through the store API and returns its CAS ID text.
  std::string makeTree(const std::vector<PlannedEntry> &Entries) {
    auto CAS = cantFail(cas::createCASFromIdentifier(Store));
    cas::TreeSchema Schema(*CAS);
    return cantFail(storeTree(*CAS, Schema, Entries)).toString();
  }

  /// A stored object that is not an object-file graph.
  std::string makeBlob(std::string_view Data) {
    auto CAS = cantFail(cas::createCASFromIdentifier(Store));
    return CAS->getID(cantFail(CAS->store({}, Data))).toString();
  }

  // Works depth first: a sub-tree is stored before its parent, because the parent's entry needs a
  // reference to an object that exists. Errors travel up through the recursion, and makeTree
  // unwraps them once at the top.
  static Expected<cas::CASID> storeTree(cas::ObjectStore &CAS, cas::TreeSchema &Schema,
                                        const std::vector<PlannedEntry> &Entries) {
    std::vector<cas::NamedTreeEntry> Built;
    for (const PlannedEntry &E : Entries) {
      std::optional<cas::ObjectRef> Ref;
      if (E.Kind == cas::TreeEntryKind::Tree) {
        Expected<cas::CASID> Sub = storeTree(CAS, Schema, E.Children);
        if (!Sub)
          return Sub.takeError();
        Ref = CAS.getReference(*Sub);
      } else {
        Expected<cas::CASID> ID = CAS.parseID(E.LeafID);
        if (!ID)
          return ID.takeError();
        Ref = CAS.getReference(*ID);
      }
      // Ref is empty when an ID is well formed but the store has no such object. The entry name in
      // the message tells which planned entry was at fault.
      if (!Ref)
        return createStringError("not stored: " + E.Name);
      Built.emplace_back(*Ref, E.Kind, E.Name);
    }
    Expected<cas::TreeProxy> Tree = Schema.create(Built);
    if (!Tree)
      return Tree.takeError();
    return Tree->getID();
  }

  // Returning an AssertionResult lets EXPECT_TRUE print the reason, with a missing file told apart
  // from a wrong one. The two sizes can be equal in the message, since the contents are compared,
  // not just the lengths.
  static ::testing::AssertionResult hasBytes(const std::string &Path, const std::string &Want) {
    std::optional<std::string> Got = readBytes(Path);
    if (!Got)
      return ::testing::AssertionFailure() << Path << " was not written";
    if (*Got != Want)
      return ::testing::AssertionFailure()
             << Path << " has " << Got->size() << " bytes that differ from the expected "
             << Want.size();
    return ::testing::AssertionSuccess();
  }

  PlannedEntry leaf(std::string Name, const std::string &ID) {
    return {std::move(Name), cas::TreeEntryKind::Regular, ID, {}};
  }
  PlannedEntry dir(std::string Name, std::vector<PlannedEntry> Children) {
    return {std::move(Name), cas::TreeEntryKind::Tree, "", std::move(Children)};
  }

  ScratchDir Dir;
  std::vector<std::string> Objects;
  // Path of the store directory below Dir. The tool and the in-process helpers both open the store
  // by this path.
  std::string Store;
  std::string LeafA, LeafB, BytesA, BytesB;
};

TEST_F(MaterializeTool, EveryFixtureRoundTripsThroughATree) {
  // The converted objects as a directory, the valid edge objects as files
  // given directly (entries named by their file names).
  std::string FixtureRoot = std::string(VORN_TEST_FIXTURES_DIR) + "/macho";
  std::vector<std::string> Edge = edgeObjects("valid.txt");
  ASSERT_FALSE(Edge.empty());
  std::vector<std::string> Args{"--cas=" + Store, "--tree", FixtureRoot};
  Args.insert(Args.end(), Edge.begin(), Edge.end());
  RunResult In = runProgram(Ingest, Args, Dir);
  ASSERT_EQ(In.Status, 0) << In.Err;
  auto Lines = splitLines(In.Out);
  // One line per ingested object plus a last one for the tree, whose whole text is passed on as
  // the input ID.
  ASSERT_EQ(Lines.size(), Objects.size() + Edge.size() + 1);

  RunResult Out = materializeInto("out", Lines.back());
  ASSERT_EQ(Out.Status, 0) << Out.Err;
  EXPECT_EQ(Out.Out + Out.Err, "");
  // The contents of the ingested directory sit at the top of the tree, so the expected path is the
  // fixture path relative to FixtureRoot. The + 1 skips the slash: FixtureRoot/a/b.o is expected
  // at out/a/b.o.
  for (const std::string &Path : Objects)
    EXPECT_TRUE(hasBytes(Dir / ("out/" + Path.substr(FixtureRoot.size() + 1)), *readBytes(Path)));
  for (const std::string &Path : Edge)
    EXPECT_TRUE(hasBytes(Dir / ("out/" + Path.substr(Path.rfind('/') + 1)), *readBytes(Path)));
  // Nothing else was written either.
  RunResult Count = runProgram("/usr/bin/find", {Dir / "out", "-type", "f"}, Dir);
  // The byte checks above would not notice a surplus file; the total count does.
  EXPECT_EQ(splitLines(Count.Out).size(), Objects.size() + Edge.size());
}

// A shared store this user may only read is materialized all the same.
TEST_F(MaterializeTool, StoreOnReadOnlyFileSystemIsMaterialized) {
  std::string Tree = makeTree({{"a.o", cas::TreeEntryKind::Regular, LeafA, {}},
                               {"sub", cas::TreeEntryKind::Tree, "",
                                {{"b.o", cas::TreeEntryKind::Regular, LeafB, {}}}}});
  makeDirs(Dir / "view");
  auto M = Mount::readOnlyView(Store, Dir / "view");
  if (!M)
    GTEST_SKIP() << "cannot mount a read-only view here";
  makeDirs(Dir / "out");
  // Calls runProgram directly because the materialize helper would add the option for the writable
  // store path. M stays in scope until the test ends, past this run.
  RunResult Out = runProgram(Materialize,
                             {"--cas=" + Dir / "view", "--output-prefix=" + Dir / "out", Tree}, Dir);
  ASSERT_EQ(Out.Status, 0) << Out.Err;
  EXPECT_EQ(Out.Out + Out.Err, "");
  EXPECT_TRUE(hasBytes(Dir / "out/a.o", BytesA));
  EXPECT_TRUE(hasBytes(Dir / "out/sub/b.o", BytesB));
}

// The output prefix defaults to ".", so the run gets an empty working directory of its own, where
// a stray file would show up. The -A option makes ls list dot files too.
TEST_F(MaterializeTool, NoInputOpensTheStoreAndWritesNothing) {
  makeDirs(Dir / "cwd");
  RunOptions InCwd;
  InCwd.Cwd = Dir / "cwd";
  RunResult R = materialize({}, InCwd);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Out + R.Err, "");
  EXPECT_EQ(runProgram("/bin/ls", {"-A", Dir / "cwd"}, Dir).Out, "");

  // The store is opened all the same: an unusable one fails, banner = argv[0].
  writeBytes(Dir / "not-a-store", "x");
  RunResult Bad = runProgram(Materialize, {"--cas=" + Dir / "not-a-store"}, Dir);
  EXPECT_EQ(Bad.Status, 1);
  // Calling rfind with position 0 can only match at the start, so a result of 0 means "begins
  // with". The same idiom is used for the other banners.
  EXPECT_EQ(Bad.Err.rfind(Materialize + ": ", 0), 0u) << Bad.Err;
}

// The second word is no valid ID, so the run would end with status 1 if the tool parsed it.
TEST_F(MaterializeTool, OnlyTheFirstInputIsRead) {
  std::string Tree = makeTree({leaf("a.o", LeafA)});
  makeDirs(Dir / "out");
  RunResult R = materialize({"--output-prefix=" + Dir / "out", Tree, "not-an-id"});
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_TRUE(hasBytes(Dir / "out/a.o", BytesA));
}

TEST_F(MaterializeTool, BadFirstInputNamesTheInput) {
  // The three inputs fail at successive steps of the tool: parsing the ID, loading the object and
  // walking it as a tree. The same banner with the input's text leads each message.
  RunResult R = materialize({"not-an-id"});
  EXPECT_EQ(R.Status, 1);
  EXPECT_EQ(R.Err.rfind("vorn-materialize: not-an-id: ", 0), 0u) << R.Err;

  // Well-formed but not stored.
  std::string Unknown = "vorncas://" + std::string(LeafA.size() - 10, '0');
  // The scheme prefix is 10 characters long, so the digits fill up the length of a real ID and the
  // text gets past parsing.
  RunResult Missing = materialize({Unknown});
  EXPECT_EQ(Missing.Status, 1);
  EXPECT_EQ(Missing.Err.rfind("vorn-materialize: " + Unknown + ": ", 0), 0u) << Missing.Err;

  // A stored object that is not a tree.
  RunResult Leaf = materialize({LeafA});
  EXPECT_EQ(Leaf.Status, 1);
  EXPECT_EQ(Leaf.Err.rfind("vorn-materialize: " + LeafA + ": ", 0), 0u) << Leaf.Err;
}

TEST_F(MaterializeTool, CASIDSuffixIsDropped) {
  // Only a suffix at the very end is cut: x.o.casid becomes x.o, while a.casid.o ends in .o and
  // keeps its name.
  std::string Tree = makeTree({leaf("x.o.casid", LeafA), leaf("a.casid.o", LeafB),
                               dir("d", {leaf("y.o.casid", LeafB)})});
  RunResult R = materializeInto("out", Tree);
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_TRUE(hasBytes(Dir / "out/x.o", BytesA));
  EXPECT_TRUE(hasBytes(Dir / "out/a.casid.o", BytesB));
  EXPECT_TRUE(hasBytes(Dir / "out/d/y.o", BytesB));
  EXPECT_FALSE(pathExists(Dir / "out/x.o.casid"));

  // A name that is only the suffix writes the prefix itself.
  std::string Single = makeTree({leaf(".casid", LeafA)});
  // Stripping leaves an empty name, so the output path is the prefix alone. materializeInto would
  // not do here, as it makes a directory at the prefix.
  RunResult One = materialize({"--output-prefix=" + Dir / "single.o", Single});
  ASSERT_EQ(One.Status, 0) << One.Err;
  EXPECT_TRUE(hasBytes(Dir / "single.o", BytesA));
}

TEST_F(MaterializeTool, ExistingPathsForTrees) {
  std::string Tree = makeTree({dir("d", {leaf("x.o", LeafA)})});
  makeDirs(Dir / "out/d");
  writeBytes(Dir / "out/d/x.o", "old contents");
  RunResult R = materializeInto("out", Tree);
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_TRUE(hasBytes(Dir / "out/d/x.o", BytesA));

  // A regular file where the directory goes passes the existence check, and
  // the write below it fails.
  makeDirs(Dir / "out2");
  writeBytes(Dir / "out2/d", "a file");
  RunResult Blocked = materializeInto("out2", Tree);
  EXPECT_EQ(Blocked.Status, 1);
  EXPECT_EQ(Blocked.Err.rfind("vorn-materialize: " + Tree + ": ", 0), 0u) << Blocked.Err;
  EXPECT_TRUE(hasBytes(Dir / "out2/d", "a file"));
}

// An error returned for an entry ends the walk. The names are in sorted order, so a.o is written
// before b is reached and c.o comes after it.
TEST_F(MaterializeTool, NonRegularEntryStopsTheWalkAfterEarlierEntries) {
  std::string Tree = makeTree({leaf("a.o", LeafA),
                               {"b", cas::TreeEntryKind::Symlink, LeafB, {}},
                               leaf("c.o", LeafB)});
  RunResult R = materializeInto("out", Tree);
  EXPECT_EQ(R.Status, 1);
  EXPECT_EQ(R.Err, "vorn-materialize: " + Tree + ": found non-regular entry: b\n");
  EXPECT_TRUE(hasBytes(Dir / "out/a.o", BytesA));
  EXPECT_FALSE(pathExists(Dir / "out/b"));
  EXPECT_FALSE(pathExists(Dir / "out/c.o"));

  std::string Exec = makeTree({dir("bin", {{"run", cas::TreeEntryKind::Executable, LeafA, {}}})});
  // The sub-directory's entry is reported by its path from the root of the tree, bin/run, not by
  // its bare name.
  RunResult E = materializeInto("out3", Exec);
  EXPECT_EQ(E.Status, 1);
  EXPECT_EQ(E.Err, "vorn-materialize: " + Exec + ": found non-regular entry: bin/run\n");
}

TEST_F(MaterializeTool, LeafThatIsNotAnObjectFileFails) {
  std::string Tree = makeTree({leaf("blob.o", makeBlob("plain bytes, not a graph"))});
  RunResult R = materializeInto("out", Tree);
  // The tool serializes a leaf into memory before it creates the output file, so a leaf that
  // cannot be serialized leaves no file behind, not even an empty one.
  EXPECT_EQ(R.Status, 1);
  EXPECT_EQ(R.Err.rfind("vorn-materialize: " + Tree + ": ", 0), 0u) << R.Err;
  EXPECT_FALSE(pathExists(Dir / "out/blob.o"));

  // A regular-file entry that names a tree is no object file either.
  std::string Inner = makeTree({leaf("a.o", LeafA)});
  std::string Outer = makeTree({leaf("t.o", Inner)});
  RunResult T = materializeInto("out", Outer);
  EXPECT_EQ(T.Status, 1);
  EXPECT_FALSE(pathExists(Dir / "out/t.o"));
}

TEST_F(MaterializeTool, UnsafeNamesStopBeforeAnythingIsWrittenForThem) {
  // "...casid" is a valid tree name that becomes ".." once the suffix goes.
  struct Case {
    std::string Tree;
    std::string Reported; // empty: the tree itself is refused
  };
  // Cutting the 6 characters of the suffix from "...casid" leaves "..", yet the message shows the
  // name as stored. The explicit length 6 keeps the NUL and what follows it in the last name;
  // without it the string would end at "nul".
  std::vector<Case> Cases = {
      {makeTree({leaf("...casid", LeafA)}), "...casid"},
      {makeTree({dir("d", {leaf("...casid", LeafA)})}), "d/...casid"},
      {makeTree({dir("...casid", {leaf("escape.o", LeafA)})}), "...casid"},
      // Names the tree format forbids; stored raw, they must stop the run too.
      {makeRawTree({{"..", LeafA}}), ""},
      {makeRawTree({{"../escape.o", LeafA}}), ""},
      {makeRawTree({{"/abs.o", LeafA}}), ""},
      {makeRawTree({{std::string("nul\0.o", 6), LeafA}}), ""},
  };
  for (size_t I = 0; I != Cases.size(); ++I) {
    SCOPED_TRACE("case " + std::to_string(I));
    std::string Top = "out" + std::to_string(I);
    // The prefix is one level below Top, so a file written through a single ".." lands inside Top,
    // where the find below sees it. The check on Dir / "escape.o" after the loop covers one level
    // further up.
    RunResult R = materializeInto(Top + "/inner", Cases[I].Tree);
    EXPECT_EQ(R.Status, 1);
    std::string Lead = "vorn-materialize: " + Cases[I].Tree + ": ";
    if (!Cases[I].Reported.empty())
      EXPECT_EQ(R.Err, Lead + "unsafe entry name: " + Cases[I].Reported + "\n");
    else
      EXPECT_EQ(R.Err.rfind(Lead, 0), 0u) << R.Err;
    // Directories of earlier, safe entries may be there; no file is.
    RunResult Found = runProgram("/usr/bin/find", {Dir / Top, "-type", "f"}, Dir);
    EXPECT_EQ(Found.Out, "") << "written: " << Found.Out;
  }
  EXPECT_FALSE(pathExists(Dir / "escape.o"));
  EXPECT_FALSE(pathExists("/abs.o"));
}

TEST_F(MaterializeTool, LinksBelowThePrefixAreNeverFollowed) {
  // A directory outside the prefix that planted links point at.
  makeDirs(Dir / "elsewhere");
  std::string Nested = makeTree({dir("sub", {leaf("x.o", LeafA)})});
  std::string Deeper = makeTree({dir("d", {dir("sub", {leaf("x.o", LeafA)})})});
  std::string FileLeaf = makeTree({leaf("x.o", LeafA)});
  struct Case {
    const char *What;
    std::string Tree;
    std::string Link;     // below the prefix
    std::string Reported; // below the prefix
  };
  std::vector<Case> Cases = {
      {"link at a sub-tree's path", Nested, "sub", "sub"},
      {"link at a deeper sub-tree's path", Deeper, "d/sub", "d/sub"},
      {"link at a leaf's path", FileLeaf, "x.o", "x.o"},
  };
  for (size_t I = 0; I != Cases.size(); ++I) {
    SCOPED_TRACE(Cases[I].What);
    std::string Out = Dir / ("out" + std::to_string(I));
    std::string LinkPath = Out + "/" + Cases[I].Link;
    // Makes the link's parent directories for real: for d/sub the directory d exists, and only its
    // last component is a link.
    makeDirs(LinkPath.substr(0, LinkPath.rfind('/')));
    // For the leaf case the link dangles, since elsewhere/x.o does not exist. Writing through it
    // would create that file, which the checks below look for.
    std::string Target = Dir / (Cases[I].Link == "x.o" ? "elsewhere/x.o" : "elsewhere");
    ASSERT_EQ(::symlink(Target.c_str(), LinkPath.c_str()), 0);
    RunResult R = materialize({"--output-prefix=" + Out, Cases[I].Tree});
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, "vorn-materialize: " + Cases[I].Tree + ": unsafe path: " + Out + "/" +
                         Cases[I].Reported + " is a symbolic link\n");
    EXPECT_EQ(runProgram("/bin/ls", {"-A", Dir / "elsewhere"}, Dir).Out, "");
    EXPECT_FALSE(pathExists(Dir / "elsewhere/x.o"));
  }
}

TEST_F(MaterializeTool, MissingOutputPrefixIsNamed) {
  std::string Tree = makeTree({leaf("a.o", LeafA)});
  RunResult R = materialize({"--output-prefix=" + Dir / "absent", Tree});
  EXPECT_EQ(R.Status, 1);
  EXPECT_EQ(R.Err, "vorn-materialize: " + Tree + ": output prefix '" + Dir / "absent" +
                       "' does not exist\n");
  EXPECT_FALSE(pathExists(Dir / "absent"));
}

TEST_F(MaterializeTool, SilentAndFlagsChangeNothing) {
  std::string Tree = makeTree({leaf("a.o", LeafA), dir("s", {leaf("b.o", LeafB)})});
  makeDirs(Dir / "p");
  makeDirs(Dir / "q");
  RunResult Plain = materialize({"--output-prefix=" + Dir / "p", Tree});
  RunResult Quiet =
      materialize({"--silent", "--materialize-objects", "--output-prefix=" + Dir / "q", Tree});
  ASSERT_EQ(Plain.Status, 0) << Plain.Err;
  ASSERT_EQ(Quiet.Status, 0) << Quiet.Err;
  EXPECT_EQ(Plain.Out + Plain.Err, "");
  EXPECT_EQ(Quiet.Out + Quiet.Err, "");
  // A recursive diff also reports files found on one side only. It would pass if both runs were
  // wrong in the same way, so one file is compared with its fixture bytes as well.
  RunResult Diff = runProgram("/usr/bin/diff", {"-r", Dir / "p", Dir / "q"}, Dir);
  EXPECT_EQ(Diff.Status, 0) << Diff.Out;
  EXPECT_TRUE(hasBytes(Dir / "q/s/b.o", BytesB));
}

TEST_F(MaterializeTool, DefaultPrefixIsTheWorkingDirectory) {
  std::string Tree = makeTree({dir("s", {leaf("b.o", LeafB)})});
  makeDirs(Dir / "cwd");
  // No prefix option is given, so the default "." applies and the child's working directory
  // decides where the files go.
  RunOptions InCwd;
  InCwd.Cwd = Dir / "cwd";
  RunResult R = materialize({Tree}, InCwd);
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_TRUE(hasBytes(Dir / "cwd/s/b.o", BytesB));
}

TEST_F(MaterializeTool, DamagedStoreFailsWithoutWritingWrongFiles) {
  std::string Tree = makeTree({leaf("a.o", LeafA), dir("s", {leaf("b.o", LeafB)})});
  std::string Data = Store + "/v1.1/v10.data.0";
  std::string Index = Store + "/v1.1/v10.index";
  // The damage commands address these files by name. Without this check a changed layout could
  // leave dd creating or altering a file the store does not use.
  ASSERT_TRUE(pathExists(Data) && pathExists(Index)) << "store layout changed";
  std::string Pristine = Dir / "pristine";
  // The copy is taken after the tree was stored, so Tree is present in each store restored from
  // it.
  ASSERT_EQ(std::system(("cp -a '" + Store + "' '" + Pristine + "'").c_str()), 0);

  struct Damage {
    const char *What;
    std::string Command;
  };
  // The first command keeps only the first 4096 bytes. The second skips one 4096-byte block and
  // zeroes the next 64, which is 262144 bytes, with notrunc keeping whatever follows. The third
  // replaces just the first 8 bytes of the index.
  std::vector<Damage> Damages = {
      {"data file cut after its header", "truncate -s 4096 '" + Data + "'"},
      {"data records zeroed", "dd if=/dev/zero of='" + Data +
                                  "' bs=4096 seek=1 count=64 conv=notrunc status=none"},
      {"index header overwritten", "printf 'garbage!' | dd of='" + Index +
                                       "' conv=notrunc status=none"},
  };
  for (size_t I = 0; I != Damages.size(); ++I) {
    SCOPED_TRACE(Damages[I].What);
    // Restores the store each time so that damage does not add up across cases. The old directory
    // must be removed first, as cp -a would otherwise put the copy inside it.
    ASSERT_EQ(std::system(("rm -rf '" + Store + "' && cp -a '" + Pristine + "' '" + Store +
                           "' && " + Damages[I].Command)
                              .c_str()),
              0);
    std::string Out = "out" + std::to_string(I);
    RunResult R = materializeInto(Out, Tree);
    EXPECT_EQ(R.Status, 1) << R.Err;
    // Either banner is right, depending on where the damage is noticed: an error while opening the
    // store is led by argv[0], a later one by the fixed tool name and the input.
    bool Banner = R.Err.rfind("vorn-materialize: ", 0) == 0 ||
                  R.Err.rfind(Materialize + ": ", 0) == 0;
    EXPECT_TRUE(Banner) << R.Err;
    // Whatever was written before the failure is right.
    if (pathExists(Dir / (Out + "/a.o"))) {
      EXPECT_TRUE(hasBytes(Dir / (Out + "/a.o"), BytesA));
    }
    if (pathExists(Dir / (Out + "/s/b.o"))) {
      EXPECT_TRUE(hasBytes(Dir / (Out + "/s/b.o"), BytesB));
    }
  }
}

} // namespace
