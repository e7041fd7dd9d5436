// vorn-ingest run as a program: output lines, bad inputs, ID files,
// parallelism, directory walking and the progress meter.
#include "ToolRunner.h"

#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/cas/TreeSchema.h"

#include <gtest/gtest.h>

#include <map>
#include <pty.h>
#include <thread>

using namespace vorn;
using namespace vorn::testing;

namespace {

const std::string Ingest = binPath("vorn-ingest");

/// "<id> <path>" lines split in two.
std::vector<std::pair<std::string, std::string>> idLines(const std::string &Out) {
  std::vector<std::pair<std::string, std::string>> Lines;
  for (const std::string &L : splitLines(Out)) {
    size_t Space = L.find(' ');
    // The split is at the first space, so a path with spaces in it stays whole. A line with no
    // space, such as the tree's, becomes its full text and an empty path: find gives npos, and
    // substr(0, npos) takes everything.
    Lines.emplace_back(L.substr(0, Space), Space == std::string::npos ? "" : L.substr(Space + 1));
  }
  return Lines;
}

class IngestTool : public ::testing::Test {
protected:
  // A failed assertion here keeps the test body from running, so the tests may index the fixtures
  // freely. At least three are needed because several tests use fixtures 0, 1 and 2 as separate
  // objects.
  void SetUp() override {
    Objects = fixtureObjects();
    ASSERT_GE(Objects.size(), 3u) << "no fixtures below " << VORN_TEST_FIXTURES_DIR;
    // Only the path is chosen here; nothing is created, which lets a test put something of its own
    // there before the first run.
    Store = Dir / "store";
  }

  /// Copies fixture I to Dir/Rel (making parents).
  std::string place(size_t I, const std::string &Rel) {
    std::string Dest = Dir / Rel;
    makeDirs(Dest.substr(0, Dest.rfind('/')));
    writeBytes(Dest, *readBytes(Objects[I % Objects.size()]));
    return Dest;
  }

  // Args is a copy, so putting the store option in front leaves the caller's list alone. Every run
  // through this helper in one test uses the same store, so later runs find the objects of earlier
  // ones.
  RunResult ingest(std::vector<std::string> Args, const RunOptions &Opts = {}) {
    Args.insert(Args.begin(), "--cas=" + Store);
    return runProgram(Ingest, Args, Dir, Opts);
  }

  /// Entry name -> kind ('f' file, 'd' tree) of a stored tree, read through
  /// the store.
  std::map<std::string, char> treeEntries(const std::string &TreeID) {
    // Keys are paths from the tree's root, such as "sub/deeper/b.o", not bare file names. Being a
    // map, the result says nothing about the order in which entries were visited.
    std::map<std::string, char> Names;
    auto CAS = cantFail(cas::createCASFromIdentifier(Store));
    cas::CASID ID = cantFail(CAS->parseID(TreeID));
    cas::ObjectProxy Root = cantFail(CAS->getProxy(ID));
    cas::TreeSchema Schema(*CAS);
    cantFail(Schema.walkFileTreeRecursively(
        *CAS, Root.getRef(), [&](const cas::NamedTreeEntry &E, std::optional<cas::TreeProxy>) {
          Names[std::string(E.getName())] = E.isTree() ? 'd' : 'f';
          return Error::success();
        }));
    return Names;
  }

  // The store is opened anew on each call, so the answer reflects what finished runs left there.
  // Text that does not parse as an ID counts as not stored rather than as a test failure.
  bool isStored(const std::string &ObjectID) {
    auto CAS = cantFail(cas::createCASFromIdentifier(Store));
    Expected<cas::CASID> ID = CAS->parseID(ObjectID);
    if (!ID) {
      consumeError(ID.takeError());
      return false;
    }
    return CAS->getReference(*ID).has_value();
  }

  ScratchDir Dir;
  std::vector<std::string> Objects;
  std::string Store;
};

TEST_F(IngestTool, PrintsOneLinePerInputInOrder) {
  std::string A = place(0, "a.o"), B = place(1, "b.o"), C = place(2, "c.o");
  // The arguments are deliberately not in name order, so output sorted by path would fail the
  // checks below.
  RunResult R = ingest({C, A, B});
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  auto Lines = idLines(R.Out);
  ASSERT_EQ(Lines.size(), 3u) << R.Out;
  EXPECT_EQ(Lines[0].second, C);
  EXPECT_EQ(Lines[1].second, A);
  EXPECT_EQ(Lines[2].second, B);
  for (auto &[ID, Path] : Lines) {
    EXPECT_EQ(ID.rfind("vorncas://", 0), 0u) << ID;
    EXPECT_TRUE(isStored(ID)) << Path;
  }
  // Same bytes, same ID, whatever the file is called.
  std::string A2 = place(0, "copy/of/a.o");
  RunResult Again = ingest({A2});
  ASSERT_EQ(Again.Status, 0) << Again.Err;
  EXPECT_EQ(idLines(Again.Out)[0].first, Lines[1].first);
}

TEST_F(IngestTool, BadInputAmongGoodOnesStoresTheOthersAndBuildsNoTree) {
  std::string A = place(0, "in/a.o"), B = place(1, "in/b.o");
  std::string Text = Dir / "in/notes.o";
  writeBytes(Text, "this is not an object file\n");
  std::string Empty = Dir / "in/empty.o";
  writeBytes(Empty, "");
  std::string Missing = Dir / "in/missing.o";

  // Bad inputs stand between the two good ones, so B's line shows that a failure does not stop the
  // files after it. Any failure that is not skipped sets Failed in main, which gives status 1 and
  // suppresses the tree line.
  RunResult R = ingest({"--tree", A, Text, Missing, Empty, B});
  EXPECT_EQ(R.Status, 1);
  auto Lines = idLines(R.Out);
  ASSERT_EQ(Lines.size(), 2u) << "no tree line expected:\n" << R.Out;
  EXPECT_EQ(Lines[0].second, A);
  EXPECT_EQ(Lines[1].second, B);
  EXPECT_TRUE(isStored(Lines[0].first));
  EXPECT_TRUE(isStored(Lines[1].first));

  auto ErrLines = splitLines(R.Err);
  // Problems are reported in input order too: Text, Missing, Empty.
  ASSERT_EQ(ErrLines.size(), 3u) << R.Err;
  EXPECT_EQ(ErrLines[0].rfind("vorn-ingest: " + Text + ": ", 0), 0u) << ErrLines[0];
  EXPECT_GT(ErrLines[0].size(), ("vorn-ingest: " + Text + ": ").size());
  EXPECT_EQ(ErrLines[1], "vorn-ingest: " + Missing + ": No such file or directory");
  EXPECT_EQ(ErrLines[2].rfind("vorn-ingest: " + Empty + ": ", 0), 0u) << ErrLines[2];
}

TEST_F(IngestTool, EveryMalformedEdgeObjectIsRefusedByName) {
  std::vector<std::string> Malformed = edgeObjects("malformed.txt");
  ASSERT_FALSE(Malformed.empty());
  std::string Good = place(0, "good.o");
  std::vector<std::string> Args{"--tree", "-j", "4"};
  Args.insert(Args.end(), Malformed.begin(), Malformed.end());
  Args.push_back(Good);
  RunResult R = ingest(Args);
  EXPECT_EQ(R.Status, 1);
  auto Lines = idLines(R.Out);
  ASSERT_EQ(Lines.size(), 1u) << R.Out;
  EXPECT_EQ(Lines[0].second, Good);
  auto ErrLines = splitLines(R.Err);
  ASSERT_EQ(ErrLines.size(), Malformed.size()) << R.Err;
  for (size_t I = 0; I != Malformed.size(); ++I) {
    std::string Lead = "vorn-ingest: " + Malformed[I] + ": ";
    EXPECT_EQ(ErrLines[I].rfind(Lead, 0), 0u) << ErrLines[I];
    EXPECT_GT(ErrLines[I].size(), Lead.size()) << "no reason given: " << ErrLines[I];
  }
}

TEST_F(IngestTool, InputOfAnotherTypeIsABadInput) {
  // A FIFO given directly is neither a file nor a directory.
  std::string Fifo = Dir / "fifo";
  // Opening a FIFO for reading blocks until a writer appears, so a run that tried to read this one
  // would hang instead of reporting it.
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  std::string A = place(0, "a.o");
  RunResult R = ingest({Fifo, A});
  EXPECT_EQ(R.Status, 1);
  EXPECT_EQ(R.Err, "vorn-ingest: " + Fifo + ": not a regular file or directory\n");
  ASSERT_EQ(idLines(R.Out).size(), 1u);
}

TEST_F(IngestTool, CASIDFileHoldsTheIDAndANewline) {
  std::string A = place(0, "a.o"), B = place(1, "sub/b.o");
  std::string Bad = Dir / "bad.o";
  writeBytes(Bad, "junk");
  // One object is named directly and the other is found by walking a directory, so both routes are
  // checked for the ID file.
  RunResult R = ingest({"--casid-file", A, Bad, Dir / "sub"});
  EXPECT_EQ(R.Status, 1);
  auto Lines = idLines(R.Out);
  ASSERT_EQ(Lines.size(), 2u) << R.Out;
  EXPECT_EQ(readBytes(A + ".casid"), Lines[0].first + "\n");
  EXPECT_EQ(Lines[1].second, B);
  EXPECT_EQ(readBytes(B + ".casid"), Lines[1].first + "\n");
  // The ID file is written only after the object has been ingested, so a refused input leaves none
  // behind.
  EXPECT_FALSE(pathExists(Bad + ".casid"));

  // A second walk of the directory does not take the ID files for inputs.
  RunResult Again = ingest({"--casid-file", Dir / "sub"});
  // b.o.casid from the first run now lies in the directory. Taken as an input it would be refused
  // as no object file, and the status would be 1.
  ASSERT_EQ(Again.Status, 0) << Again.Err;
  EXPECT_EQ(Again.Err, "");
  auto AgainLines = idLines(Again.Out);
  ASSERT_EQ(AgainLines.size(), 1u) << Again.Out;
  EXPECT_EQ(AgainLines[0], Lines[1]);
}

TEST_F(IngestTool, SerialAndParallelRunsPrintTheSameLines) {
  // The files are spread over four directories, six in each. With fewer than 24 fixtures the
  // contents repeat, so equal objects are also ingested side by side.
  for (size_t I = 0; I != 24; ++I)
    place(I, "tree/d" + std::to_string(I % 4) + "/o" + std::to_string(I) + ".o");
  RunResult Serial = ingest({"--tree", "-j", "1", Dir / "tree"});
  ASSERT_EQ(Serial.Status, 0) << Serial.Err;
  // The store already holds the serial run's objects, and storing them again must give the same
  // IDs.
  RunResult Parallel = ingest({"--tree", "-j", "8", Dir / "tree"});
  ASSERT_EQ(Parallel.Status, 0) << Parallel.Err;
  EXPECT_EQ(Serial.Out, Parallel.Out);
  // 24 object lines and one tree line.
  EXPECT_EQ(splitLines(Serial.Out).size(), 25u);
  // Default job count too.
  RunResult Default = ingest({"--tree", Dir / "tree"});
  EXPECT_EQ(Default.Out, Serial.Out);
}

TEST_F(IngestTool, TreeNamesAreRelativeToTheDirectoryGiven) {
  std::string A = place(0, "top/a.o");
  std::string B = place(1, "top/sub/deeper/b.o");
  std::string C = place(2, "top/sub/c.o");
  std::string X = place(0, "elsewhere/x.o");
  // A leftover ID file must neither be listed nor appear in the tree; the line count and the entry
  // map below would both show it.
  writeBytes(Dir / "top/a.o.casid", "ignored\n");

  // Trailing slash or not, the printed paths join the input and the rest.
  RunResult R = ingest({"--tree", Dir / "top/", X});
  ASSERT_EQ(R.Status, 0) << R.Err;
  auto Lines = idLines(R.Out);
  ASSERT_EQ(Lines.size(), 5u) << R.Out;
  // Each directory's names in byte order, as the tree lists them.
  EXPECT_EQ(Lines[0].second, A);
  // In "top/sub", "c.o" sorts before "deeper" because 'c' is less than 'd', so C comes before B
  // although B was placed first.
  EXPECT_EQ(Lines[1].second, C);
  EXPECT_EQ(Lines[2].second, B);
  EXPECT_EQ(Lines[3].second, X);
  EXPECT_EQ(Lines[4].second, "") << "tree line is the ID alone";

  // Files below the directory are named from "top" down, while X, given directly, is entered under
  // its file name alone. a.o and x.o have the same bytes but remain two entries.
  std::map<std::string, char> Expected{{"a.o", 'f'},         {"sub", 'd'}, {"sub/c.o", 'f'},
                                       {"sub/deeper", 'd'},  {"x.o", 'f'},
                                       {"sub/deeper/b.o", 'f'}};
  EXPECT_EQ(treeEntries(Lines[4].first), Expected);

  // Without --tree the same files are stored; no tree line.
  RunResult Flat = ingest({Dir / "top", X});
  ASSERT_EQ(Flat.Status, 0) << Flat.Err;
  auto FlatLines = idLines(Flat.Out);
  ASSERT_EQ(FlatLines.size(), 4u);
  EXPECT_EQ(FlatLines[2].second, Dir / "top/sub/deeper/b.o");
  // Asking for a tree does not change the ID of the object itself.
  EXPECT_EQ(FlatLines[2].first, Lines[2].first);
}

TEST_F(IngestTool, TreeNameClashesAreFoundBeforeAnythingIsStored) {
  std::string A = place(0, "one/a.o"), A2 = place(1, "two/a.o");
  // File is a regular file named "sub", while Below needs "sub" as a directory, so one tree cannot
  // hold both names.
  std::string File = place(2, "flat/sub"), Below = place(0, "deep/sub/x.o");
  struct Case {
    std::vector<std::string> Args;
    std::string Message;
  };
  const Case Cases[] = {
      {{"--tree", A, A2}, "vorn-ingest: tree entry 'a.o' would be both " + A + " and " + A2 + "\n"},
      {{"--tree", File, Dir / "deep"},
       "vorn-ingest: tree entry 'sub' would be both the file " + File +
           " and the directory of " + Below + "\n"},
  };
  // The objects' IDs, from a store of their own.
  RunResult Elsewhere = runProgram(Ingest, {"--cas=" + Dir / "other", A, A2, File, Below}, Dir);
  ASSERT_EQ(Elsewhere.Status, 0) << Elsewhere.Err;
  std::vector<std::string> IDs;
  for (const auto &Line : idLines(Elsewhere.Out))
    IDs.push_back(Line.first);
  // These runs must come before the last one in this test, which stores A and A2 in the same
  // store.
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Message);
    RunResult R = ingest(C.Args);
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(R.Err, C.Message);
    EXPECT_EQ(R.Out, "");
    // None of them was stored.
    for (const std::string &ID : IDs)
      EXPECT_FALSE(isStored(ID)) << ID;
  }
  // Without --tree the same inputs are fine.
  EXPECT_EQ(ingest({A, A2}).Status, 0);
}

TEST_F(IngestTool, NonObjectFilesBelowADirectoryAreErrorsUnlessSkipped) {
  std::string A = place(0, "build/a.o");
  writeBytes(Dir / "build/README", "not an object file\n");
  std::string Fifo = Dir / "build/pipe";
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);

  RunResult Strict = ingest({"--tree", Dir / "build"});
  EXPECT_EQ(Strict.Status, 1);
  EXPECT_NE(Strict.Err.find("vorn-ingest: " + Dir / "build/README" + ": "), std::string::npos)
      << Strict.Err;
  EXPECT_NE(Strict.Err.find("vorn-ingest: " + Fifo + ": not a regular file"), std::string::npos)
      << Strict.Err;
  EXPECT_EQ(idLines(Strict.Out).size(), 1u) << "no tree line: " << Strict.Out;

  RunResult Lenient = ingest({"--tree", "--skip-unsupported", Dir / "build"});
  // A skipped file does not set Failed, so the status is 0 and the tree is built from what is
  // left: one object line and one tree line.
  ASSERT_EQ(Lenient.Status, 0) << Lenient.Err;
  EXPECT_NE(Lenient.Err.find(Dir / "build/README" + ": "), std::string::npos) << Lenient.Err;
  EXPECT_NE(Lenient.Err.find(", skipped\n"), std::string::npos) << Lenient.Err;
  auto Lines = idLines(Lenient.Out);
  ASSERT_EQ(Lines.size(), 2u) << Lenient.Out;
  std::map<std::string, char> OnlyTheObject{{"a.o", 'f'}};
  EXPECT_EQ(treeEntries(Lines[1].first), OnlyTheObject);

  // A damaged object file is no "unsupported" file: it fails either way.
  std::string Cut = *readBytes(A);
  // This overwrites the very file that was just skipped, so only its content can account for the
  // different outcome.
  writeBytes(Dir / "build/README", Cut.substr(0, Cut.size() / 2));
  ASSERT_EQ(::unlink(Fifo.c_str()), 0);
  EXPECT_EQ(ingest({"--skip-unsupported", Dir / "build"}).Status, 1);
  // A file named on the command line is never skipped.
  writeBytes(Dir / "notes.txt", "text");
  // ingestOne marks a file as unsupported only when it was found by walking, so the skip option
  // has no effect on this one.
  EXPECT_EQ(ingest({"--skip-unsupported", Dir / "notes.txt"}).Status, 1);
}

TEST_F(IngestTool, UnusableStoreFailsBeforeAnyInput) {
  std::string A = place(0, "a.o");
  // The store is opened and checked before inputs are collected, and a failure there ends the
  // program with the banner and status 1.
  writeBytes(Store, "a file where the store should be");
  RunResult R = ingest({A});
  EXPECT_EQ(R.Status, 1);
  EXPECT_EQ(R.Out, "");
  EXPECT_EQ(R.Err.rfind("vorn-ingest: ", 0), 0u) << R.Err;
  EXPECT_FALSE(pathExists(A + ".casid"));
}

TEST_F(IngestTool, ProgressOnlyOnATerminal) {
  std::string A = place(0, "a.o"), B = place(1, "b.o");
  RunResult Piped = ingest({A, B});
  ASSERT_EQ(Piped.Status, 0);
  EXPECT_EQ(Piped.Err, "");

  int Master = -1, Slave = -1;
  ASSERT_EQ(::openpty(&Master, &Slave, nullptr, nullptr, nullptr), 0);
  RunOptions Opts;
  // Only standard error goes to the terminal; standard output is still captured, so it can be
  // compared with the piped run's.
  Opts.StderrFD = Slave;
  // Drained while the program runs, so a full terminal buffer cannot stall it.
  std::string Screen;
  std::thread Reader([&] {
    char Buf[4096];
    ssize_t N;
    // On Linux, reading the master side fails with EIO once every descriptor for the slave side is
    // closed, and that ends this loop.
    while ((N = ::read(Master, Buf, sizeof(Buf))) > 0)
      Screen.append(Buf, static_cast<size_t>(N));
  });
  RunResult OnTerminal = ingest({A, B}, Opts);
  ::close(Slave);
  // The slave must be closed in this process before the join: while it is open, the read above
  // would wait forever. Screen is looked at only after the join, when the reader no longer writes
  // to it.
  Reader.join();
  ::close(Master);
  ASSERT_EQ(OnTerminal.Status, 0) << Screen;
  EXPECT_EQ(OnTerminal.Out, Piped.Out);
  EXPECT_NE(Screen.find("ingested 2/2 files"), std::string::npos) << Screen;
  EXPECT_NE(Screen.find("MB/s"), std::string::npos) << Screen;
}

} // namespace
