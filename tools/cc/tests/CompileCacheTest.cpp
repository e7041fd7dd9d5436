// vorn-cc run as a program with real compilers: which second compilations
// hit, that a hit writes exactly what the compiler writes, that uncacheable
// calls behave as the compiler alone, and that failures of the cache never
// fail a build.
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vorn::testing;

namespace {

const std::string VornCC = binPath("vorn-cc");

using Counters = std::map<std::string, uint64_t>;

class CompileCache : public ::testing::Test {
protected:
  // Has to be declared before Store and Src: members are initialised in declaration order, and
  // both paths are built from it.
  ScratchDir Dir;
  std::string Store = Dir / "store";
  std::string Src = Dir / "src";

  void SetUp() override { makeDirs(Src); }

  void write(const std::string &Rel, std::string_view Text) { writeBytes(Src + "/" + Rel, Text); }

  // Puts the store option ahead of everything else, so Args can be a compiler with its arguments
  // or one of vorn-cc's own options such as -s. The call runs in Src, which lets the tests use
  // relative names.
  RunResult cc(const std::vector<std::string> &Args) {
    std::vector<std::string> All{"--cas=" + Store};
    All.insert(All.end(), Args.begin(), Args.end());
    RunOptions O;
    O.Cwd = Src;
    return runProgram(VornCC, All, Dir, O);
  }

  // The compiler alone, in the source directory.
  RunResult plain(const std::string &Compiler, const std::vector<std::string> &Args) {
    RunOptions O;
    O.Cwd = Src;
    return runProgram("/usr/bin/" + Compiler, Args, Dir, O);
  }

  // Reads the store's statistics file afresh on each call, one "name value" pair per line.
  // Indexing the returned map with a name the file lacks gives 0, which the tests rely on for
  // counters that must not have moved.
  Counters counters() {
    Counters C;
    for (const std::string &L : splitLines(readText(Store + "/cc-stats"))) {
      size_t Space = L.find(' ');
      C[L.substr(0, Space)] = std::stoull(L.substr(Space + 1));
    }
    return C;
  }

  // What one call through vorn-cc changed in the event counters (not the
  // stored-object figures); unchanged ones dropped.
  Counters delta(const Counters &Before) {
    Counters After = counters(), D;
    // A name missing from Before counts as 0, so a first hit-direct shows up as {hit-direct: 1}.
    // The values are unsigned and a counter that fell would wrap round to a huge number, so do not
    // take a difference across a -z.
    for (const auto &[Name, V] : After)
      if (Name.rfind("stored-", 0) != 0 && V != (Before.count(Name) ? Before.at(Name) : 0))
        D[Name] = V - (Before.count(Name) ? Before.at(Name) : 0);
    return D;
  }
};

struct Outcome {
  RunResult Run;
  std::map<std::string, std::string> Files;
};

// A compilation's second call, after Change edits the sources, and which
// counter it moves: the outputs must equal what the compiler itself writes.
struct HitCase {
  const char *Name;
  std::string Compiler;
  std::vector<std::string> First, Second;
  // Paths relative to Src with their new contents, written between the two calls. Empty means the
  // sources stay untouched and the arguments alone decide the result.
  std::map<std::string, std::string> Change;
  std::string Expect; // the counter the second call moves
  std::vector<std::string> Outputs;
};

// Each case runs the cached compiler twice, with the edits in between, then runs the compiler
// alone with the second call's arguments. Counter, both output streams and the bytes of each
// listed output are compared.
TEST_F(CompileCache, HitsAndMissesGiveTheCompilersOwnOutputs) {
  const std::string Header = "#define VALUE 3\nstatic inline int twice(int x) { return 2 * x; }\n";
  // f holds an unused variable, so -Wall gives a warning and the comparison of standard error has
  // text to work on. X comes from the command line alone, which lets a case change the result
  // without touching a file.
  const std::string Source = "#include \"inc/h.h\"\n#include <stdio.h>\n"
                             "int f(int a) { int unused; return twice(a) + VALUE + X; }\n"
                             "void g(void) { puts(\"hi\"); }\n";
  const std::string Cpp = "#include \"inc/h.h\"\n#include <vector>\n"
                          "int h(int n) { std::vector<int> v(n, VALUE); return int(v.size()); }\n";
  const std::vector<std::string> Base{"-c", "-Wall", "-DX=1", "a.c", "-o", "out/a.o"};
  // Appends to a copy of Base, so the extra options follow "-o out/a.o" and Base itself stays as
  // it is for the other cases.
  auto with = [&](std::vector<std::string> Extra) {
    std::vector<std::string> A = Base;
    A.insert(A.end(), Extra.begin(), Extra.end());
    return A;
  };
  const std::vector<HitCase> Cases = {
      {"same source twice", "gcc", Base, Base, {}, "hit-direct", {"out/a.o"}},
      {"changed source", "gcc", Base, Base, {{"a.c", Source + "int k;\n"}}, "miss", {"out/a.o"}},
      {"changed include", "gcc", Base, Base,
       {{"inc/h.h", "#define VALUE 4\nstatic inline int twice(int x) { return 2 * x; }\n"}},
       "miss", {"out/a.o"}},
      {"include rewritten unchanged", "gcc", Base, Base, {{"inc/h.h", Header}}, "hit-direct",
       {"out/a.o"}},
      {"changed define", "gcc", Base,
       {"-c", "-Wall", "-DX=2", "a.c", "-o", "out/a.o"}, {}, "miss", {"out/a.o"}},
      {"changed flag", "gcc", Base, with({"-O2"}), {}, "miss", {"out/a.o"}},
      {"different output name", "gcc", Base,
       {"-c", "-Wall", "-DX=1", "a.c", "-o", "out/other.o"}, {}, "hit-direct", {"out/other.o"}},
      {"comment only: same preprocessed source", "gcc", Base, Base,
       {{"a.c", Source + "/* a comment */\n"}}, "hit-preprocessed", {"out/a.o"}},
      {"dependency file", "gcc", with({"-MD"}), with({"-MD"}), {}, "hit-direct",
       {"out/a.o", "out/a.d"}},
      {"dependency file, other name and target", "gcc", with({"-MMD"}),
       {"-c", "-Wall", "-DX=1", "a.c", "-o", "out/b.o", "-MMD", "-MF", "out/deps", "-MT", "b$"},
       {}, "hit-direct", {"out/b.o", "out/deps"}},
      {"dependency file of a miss", "gcc", with({"-MD"}),
       {"-c", "-Wall", "-DX=1", "a.c", "-o", "out/a.o", "-MD", "-MQ", "a $"},
       {{"a.c", Source + "int k;\n"}}, "miss", {"out/a.o", "out/a.d"}},
      {"debug info", "gcc", with({"-g"}), with({"-g"}), {}, "hit-direct", {"out/a.o"}},
      {"C++", "g++", {"-c", "-O1", "b.cpp", "-o", "out/b.o"},
       {"-c", "-O1", "b.cpp", "-o", "out/b.o"}, {}, "hit-direct", {"out/b.o"}},
      {"AArch64 cross compiler", "aarch64-linux-gnu-gcc", Base, Base, {}, "hit-direct",
       {"out/a.o"}},
  };
  for (const HitCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Every case starts from an empty store and fresh sources. Entries left by an earlier case
    // could otherwise turn an expected miss into a hit, as many cases share the same Base.
    std::filesystem::remove_all(Src);
    std::filesystem::remove_all(Store);
    makeDirs(Src + "/out");
    makeDirs(Src + "/inc");
    write("inc/h.h", Header);
    write("a.c", Source);
    write("b.cpp", Cpp);

    std::vector<std::string> First{C.Compiler}, Second{C.Compiler};
    First.insert(First.end(), C.First.begin(), C.First.end());
    Second.insert(Second.end(), C.Second.begin(), C.Second.end());
    RunResult R1 = cc(First);
    ASSERT_EQ(R1.Status, 0) << R1.Err;
    for (const auto &[Path, Text] : C.Change)
      write(Path, Text);
    Counters Before = counters();
    RunResult R2 = cc(Second);
    ASSERT_EQ(R2.Status, 0) << R2.Err;
    // Compares the whole map, so the call must move the expected counter by exactly one and no
    // other event counter at all.
    EXPECT_EQ(delta(Before), (Counters{{C.Expect, 1}}));

    std::map<std::string, std::string> Got;
    // The outputs are read and then removed before the reference run, which writes the same names.
    // The names have to be the same because a dependency file contains its target, and the removal
    // ensures that what is read next comes from the compiler.
    for (const std::string &O : C.Outputs) {
      Got[O] = readText(Src + "/" + O);
      std::filesystem::remove(Src + "/" + O);
    }
    RunResult Ref = plain(C.Compiler, C.Second);
    ASSERT_EQ(Ref.Status, 0) << Ref.Err;
    EXPECT_EQ(R2.Err, Ref.Err) << "standard error is replayed byte for byte";
    EXPECT_EQ(R2.Out, Ref.Out);
    for (const std::string &O : C.Outputs) {
      std::string Want = readText(Src + "/" + O);
      // Two empty files would compare equal, so the reference has to have content for the next
      // check to mean something.
      EXPECT_FALSE(Want.empty()) << O;
      EXPECT_TRUE(Got[O] == Want) << O << " differs from the compiler's";
    }
    // Both cached calls have finished by now, so a file with the temporary marker in its name
    // anywhere below Src was left by one of them.
    for (const auto &E : std::filesystem::recursive_directory_iterator(Src))
      EXPECT_EQ(E.path().filename().string().find(".vorn-cc-"), std::string::npos)
          << "temporary output left behind: " << E.path();
  }
}

TEST_F(CompileCache, WarningsAreReplayedExactly) {
  write("w.c", "int f(void) { int x; return 0; }\n#warning \"from the source\"\n");
  RunResult Ref = plain("gcc", {"-c", "-Wall", "w.c", "-o", "ref.o"});
  ASSERT_EQ(Ref.Status, 0);
  // Makes sure the reference carries the source's own warning. If it were empty, the comparisons
  // below would pass even if nothing were replayed.
  ASSERT_NE(Ref.Err.find("from the source"), std::string::npos);
  // The first call finds an empty store and passes on the compiler's output, the second replays
  // the stored copy. The count of one direct hit after the loop confirms that split.
  for (int I = 0; I < 2; ++I) {
    RunResult R = cc({"gcc", "-c", "-Wall", "w.c", "-o", "w.o"});
    ASSERT_EQ(R.Status, 0);
    EXPECT_EQ(R.Err, Ref.Err) << "call " << I;
  }
  EXPECT_EQ(counters()["hit-direct"], 1u);
}

// Standard error on a terminal (a pseudo-terminal the test reads), with
// TERM set: what the program shows there.
std::string onTerminal(const ScratchDir &Dir, const std::string &Cwd, const std::string &Program,
                       const std::vector<std::string> &Args) {
  // The master end is what the test reads, the slave end is what the program sees as its terminal.
  // O_NOCTTY keeps the pair from becoming the test's controlling terminal.
  int Master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (Master < 0 || ::grantpt(Master) != 0 || ::unlockpt(Master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  int Slave = ::open(::ptsname(Master), O_RDWR | O_NOCTTY);
  RunOptions O;
  O.Cwd = Cwd;
  // Standard error alone goes to the terminal, as the colour decision under test depends on that
  // stream.
  O.StderrFD = Slave;
  O.TimeoutSeconds = 60;
  RunResult R = runProgram(Program, Args, Dir, O);
  ::close(Slave);
  EXPECT_EQ(R.Status, 0) << Program;
  ::fcntl(Master, F_SETFL, O_NONBLOCK);
  // The program has ended and the test's slave end is closed, so what it printed already waits in
  // the terminal's buffer. The master is non-blocking: once the buffer is empty, read fails
  // instead of waiting for more, and that ends the loop.
  std::string Shown;
  char Buf[4096];
  for (ssize_t N; (N = ::read(Master, Buf, sizeof Buf)) > 0;)
    Shown.append(Buf, size_t(N));
  ::close(Master);
  return Shown;
}

TEST_F(CompileCache, ColoursReachATerminalAsTheCompilerGivesThem) {
  write("w.c", "int f(void) { int x; return 0; }\n");
  const char *OldTerm = std::getenv("TERM");
  // Copied into a string because the setenv that follows may invalidate the pointer getenv
  // returned.
  std::string SavedTerm = OldTerm ? OldTerm : "";
  ::setenv("TERM", "xterm", 1);
  std::vector<std::string> Args{"-c", "-Wall", "w.c", "-o", "w.o"};
  std::string Ref = onTerminal(Dir, Src, "/usr/bin/gcc", Args);
  // Without an escape sequence in the reference, equality below would say nothing about colours.
  ASSERT_NE(Ref.find("\x1b["), std::string::npos) << "the compiler colours on a terminal";
  std::vector<std::string> Through{"--cas=" + Store, "gcc"};
  Through.insert(Through.end(), Args.begin(), Args.end());
  for (int I = 0; I < 2; ++I)
    EXPECT_EQ(onTerminal(Dir, Src, VornCC, Through), Ref) << "call " << I;
  // The entry the terminal call stored, replayed where there is none.
  RunResult R = cc({"gcc", "-c", "-Wall", "w.c", "-o", "w.o"});
  // This call has no terminal, yet it is answered from the entry stored with colours. The replay
  // therefore has to strip them to match what the compiler prints when it is not on a terminal.
  EXPECT_EQ(R.Err, plain("gcc", Args).Err);
  // A caller's own choice is what the compiler gets.
  RunResult Never = cc({"gcc", "-c", "-Wall", "-fdiagnostics-color=always", "w.c", "-o", "w.o"});
  EXPECT_EQ(Never.Err, plain("gcc", {"-c", "-Wall", "-fdiagnostics-color=always", "w.c", "-o",
                                     "w.o"}).Err);
  if (OldTerm)
    ::setenv("TERM", SavedTerm.c_str(), 1);
  else
    ::unsetenv("TERM");
  // The misses are the first terminal call and the one with -fdiagnostics-color=always, which does
  // not share the plain entry. The hits are the second terminal call and the call without a
  // terminal.
  EXPECT_EQ(counters()["miss"], 2u);
  EXPECT_EQ(counters()["hit-direct"], 2u);
}

// The assembler reads these files itself, so the preprocessed source does not show their contents.
// Reusing an object after such a file changed would give stale data, hence both calls must go to
// the compiler.
TEST_F(CompileCache, AssemblerIncludesMakeTheCompilationUncacheable) {
  struct Case {
    const char *Source, *Text, *Included, *Compiler;
  } Cases[] = {
      {"a.s", "\t.data\n\t.include \"part.inc\"\n", "part.inc", "gcc"},
      {"b.S", "#define N 1\n\t.data\n\t.incbin \"blob.bin\"\n", "blob.bin", "gcc"},
      {"c.c", "__asm__(\".section .rodata\\n.incbin \\\"blob.bin\\\"\\n.text\");\n"
              "int c(void) { return 1; }\n",
       "blob.bin", "gcc"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Source);
    write(C.Source, C.Text);
    write("part.inc", "\t.long 1\n");
    write("blob.bin", "first");
    std::vector<std::string> Args{C.Compiler, "-c", C.Source, "-o", "out.o"};
    Counters Before = counters();
    ASSERT_EQ(cc(Args).Status, 0);
    // Both included files change in content and length between the calls while the source stays
    // the same. An object reused from the first call would still hold the old data.
    write("part.inc", "\t.long 2, 3\n");
    write("blob.bin", "second, longer");
    RunResult R = cc(Args);
    ASSERT_EQ(R.Status, 0) << R.Err;
    std::string Got = readText(Src + "/out.o");
    ASSERT_EQ(plain(C.Compiler, {"-c", C.Source, "-o", "out.o"}).Status, 0);
    EXPECT_TRUE(Got == readText(Src + "/out.o")) << "the object of the changed included file";
    // Covers both calls since Before was taken ahead of the first: two refusals for this reason,
    // with no hit or miss beside them.
    EXPECT_EQ(delta(Before), (Counters{{"uncacheable.assembler-include", 2}}));
  }
}

TEST_F(CompileCache, TemporariesOfKilledCallsAreRemovedByALaterMiss) {
  write("a.c", "int a(void) { return 7; }\n");
  write("victim", "kept");
  // Gets a process number that surely belonged to a process and is no longer running. The waitpid
  // matters: until it is reaped, an exited child still exists as a zombie and its number is still
  // taken.
  pid_t Dead = ::fork();
  if (Dead == 0)
    ::_exit(0);
  ASSERT_GT(Dead, 0);
  ASSERT_EQ(::waitpid(Dead, nullptr, 0), Dead);
  // Zero-filled and passed with one byte less than its size, so the name ends in a null even if
  // gethostname truncates it.
  char Host[256] = {};
  ASSERT_EQ(::gethostname(Host, sizeof Host - 1), 0);
  auto name = [&](const std::string &H, long Pid, const char *Random) {
    // Builds the name of a temporary for a.o: output path, marker, host, process number and a
    // random part, as in a.o.vorn-cc-HOST-1234-abcdef. Host and number together tell whether the
    // owner could still be running.
    return Src + "/a.o.vorn-cc-" + H + "-" + std::to_string(Pid) + "-" + Random;
  };
  std::string Stale = name(Host, Dead, "abcdef"), StaleLink = name(Host, Dead, "ghijkl"),
              Live = name(Host, long(::getpid()), "mnopqr"),
              OtherHost = name(std::string(Host) + "x", Dead, "stuvwx");
  for (const std::string &P : {Stale, Live, OtherHost})
    writeBytes(P, "left behind");
  // The link points at a file that must survive. Cleaning up has to remove the link itself and
  // leave its target alone.
  ASSERT_EQ(::symlink((Src + "/victim").c_str(), StaleLink.c_str()), 0);
  ASSERT_EQ(cc({"gcc", "-c", "a.c", "-o", "a.o"}).Status, 0);
  struct stat St;
  // lstat looks at the name itself. For the link below, stat would follow it to the victim and
  // report on that file instead.
  EXPECT_NE(::lstat(Stale.c_str(), &St), 0) << "a dead process's temporary is removed";
  EXPECT_NE(::lstat(StaleLink.c_str(), &St), 0) << "a link with such a name is removed itself";
  EXPECT_EQ(readText(Src + "/victim"), "kept");
  EXPECT_TRUE(pathExists(Live)) << "a running process's temporary stays";
  EXPECT_TRUE(pathExists(OtherHost)) << "another host's temporary stays";
  EXPECT_EQ(counters()["miss"], 1u);
}

TEST_F(CompileCache, DateAndTimeMacrosKeepDirectModeOff) {
  write("d.c", "const char *stamp = __DATE__ \" \" __TIME__;\n");
  ASSERT_EQ(cc({"gcc", "-c", "d.c"}).Status, 0);
  ASSERT_EQ(cc({"gcc", "-c", "d.c"}).Status, 0);
  Counters C = counters();
  EXPECT_EQ(C["hit-direct"], 0u);
  // Each of the two calls adds one direct-mode-off and then either hit-preprocessed or miss, so 2
  // + 2 = 4. Which of the latter two the second call gets depends on whether the clock moved on a
  // second in between, so the sum is checked and not the parts.
  EXPECT_EQ(C["direct-mode-off"] + C["hit-preprocessed"] + C["miss"], 4u)
      << "every call preprocesses; none records a manifest";
  EXPECT_GE(C["direct-mode-off"], 1u);
}

TEST_F(CompileCache, DateAndTimeMacrosInARememberedHeaderKeepDirectModeOff) {
  write("stamp.h", "static const char *stamp = __TIME__;\n");
  write("e.c", "#include \"stamp.h\"\nconst char *f(void) { return stamp; }\n");
  // Old enough (change time included) for its facts to be remembered by the
  // first call.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (int I = 0; I < 3; ++I)
    ASSERT_EQ(cc({"gcc", "-c", "e.c"}).Status, 0);
  Counters C = counters();
  EXPECT_EQ(C["hit-direct"], 0u) << "the remembered header still says it uses __TIME__";
  // One for each of the three calls. The later two may rely on what was remembered about stamp.h,
  // and that must include its use of __TIME__, or a stale time would be served as a direct hit.
  EXPECT_EQ(C["direct-mode-off"], 3u);
}

TEST_F(CompileCache, SettledHeadersEditedInPlaceAreCompiledAgain) {
  // Headers old enough for a hit to be answered from their identities and
  // times; an edit that keeps the size must still be seen.
  write("h.h", "#define VALUE 3\n");
  write("a.c", "#include \"h.h\"\nint f(void) { return VALUE; }\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::vector<std::string> Args{"gcc", "-c", "a.c", "-o", "a.o"};
  ASSERT_EQ(cc(Args).Status, 0);
  Counters Before = counters();
  ASSERT_EQ(cc(Args).Status, 0);
  EXPECT_EQ(delta(Before), (Counters{{"hit-direct", 1}}));
  // One digit replaces another, so the file keeps its length and a comparison of sizes alone would
  // miss the edit.
  write("h.h", "#define VALUE 4\n");
  // Settled again: only its identity and times tell it changed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  Before = counters();
  ASSERT_EQ(cc(Args).Status, 0);
  EXPECT_EQ(delta(Before), (Counters{{"miss", 1}}));
  // Read before the plain compilation below overwrites a.o with the reference object.
  std::string Hit = readText(Src + "/a.o");
  ASSERT_EQ(plain("gcc", {"-c", "a.c", "-o", "a.o"}).Status, 0);
  EXPECT_EQ(Hit, readText(Src + "/a.o")) << "the edited header's object";
}

TEST_F(CompileCache, OutputsHaveTheModesTheCompilerGivesThem) {
  write("a.c", "int f(void) { return 1; }\n");
  // The reference modes come from a real run in the same environment, so the test holds under
  // whatever umask is in force.
  ASSERT_EQ(plain("gcc", {"-c", "a.c", "-o", "plain.o", "-MD"}).Status, 0);
  auto mode = [&](const std::string &Name) {
    struct stat St {};
    EXPECT_EQ(::stat((Src + "/" + Name).c_str(), &St), 0) << Name;
    // Keeps the permission bits with set-id and sticky bits and drops the file type. If stat
    // failed, the zeroed structure gives mode 0 next to the recorded failure.
    return St.st_mode & 07777;
  };
  // The strings are labels only. The first round is a miss because the store is empty and the
  // second a hit. Both outputs are unlinked before each round, since a file written over in place
  // would keep its old mode.
  for (const char *Call : {"miss", "hit"}) {
    SCOPED_TRACE(Call);
    ::unlink((Src + "/a.o").c_str());
    ::unlink((Src + "/a.d").c_str());
    ASSERT_EQ(cc({"gcc", "-c", "a.c", "-o", "a.o", "-MD"}).Status, 0);
    EXPECT_EQ(mode("a.o"), mode("plain.o"));
    EXPECT_EQ(mode("a.d"), mode("plain.d"));
  }
}

TEST_F(CompileCache, FailedCompilationsAreNotCached) {
  write("bad.c", "int f(void) { return undeclared; }\n");
  RunResult Ref = plain("gcc", {"-c", "bad.c", "-o", "bad.o"});
  ASSERT_NE(Ref.Status, 0);
  // The second call would give itself away if the failure had been stored. Both have to run the
  // compiler, give its status and message, and leave no object, which accounts for the count of
  // two below.
  for (int I = 0; I < 2; ++I) {
    RunResult R = cc({"gcc", "-c", "bad.c", "-o", "bad.o"});
    EXPECT_EQ(R.Status, Ref.Status);
    EXPECT_EQ(R.Err, Ref.Err);
    EXPECT_FALSE(pathExists(Src + "/bad.o"));
  }
  EXPECT_EQ(counters()["compile-failed"], 2u);
  EXPECT_EQ(counters()["stored-objects"], 0u);
}

TEST_F(CompileCache, UncacheableCallsBehaveAsTheCompilerAlone) {
  write("a.c", "int main(void) { return 0; }\n");
  write("b.c", "int b(void) { return 1; }\n");
  writeBytes(Src + "/args", "-c a.c -o rsp.o\n");
  struct Case {
    std::vector<std::string> Args;
    // The part after "uncacheable." in the counter's name. Empty marks a call that is cacheable in
    // form but fails to compile, which counts as compile-failed instead.
    std::string Reason;
    std::vector<std::string> Outputs; // files whose bytes must match
  } Cases[] = {
      {{"a.c", "-o", "prog"}, "linking", {}},
      {{"-E", "a.c"}, "preprocess-only", {}},
      {{"-S", "a.c", "-o", "a.s"}, "assembly-output", {"a.s"}},
      {{"-M", "a.c"}, "dependencies-only", {}},
      {{"-c", "a.c", "b.c"}, "several-sources", {"a.o", "b.o"}},
      {{"-c"}, "no-source", {}},
      {{"-c", "-x", "c", "-", "-o", "stdin.o"}, "standard-input", {"stdin.o"}},
      {{"-c", "a.c", "-save-temps"}, "save-temps", {"a.i", "a.s", "a.o"}},
      // (a profiling object carries a time stamp: no two compilations agree)
      {{"-c", "a.c", "-fprofile-generate"}, "profile", {}},
      {{"-c", "a.c", "--frobnicate"}, "unknown-option", {}},
      {{"@args"}, "response-file", {"rsp.o"}},
      {{"-c", "missing.c"}, "", {}}, // cacheable in form; the compiler's error stays
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Args[0] + " " + C.Reason);
    std::vector<std::string> Args{"gcc"};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    Counters Before = counters();
    RunResult R = cc(Args);
    std::map<std::string, std::string> Got;
    // Taken and removed before the compiler runs alone, because it writes the same names and its
    // files would otherwise replace the ones to compare. With an empty list, just the status and
    // the two streams are compared.
    for (const std::string &O : C.Outputs) {
      Got[O] = readText(Src + "/" + O);
      std::filesystem::remove(Src + "/" + O);
    }
    Counters D = delta(Before);
    RunResult Ref = plain("gcc", C.Args);
    EXPECT_EQ(R.Status, Ref.Status);
    EXPECT_EQ(R.Out, Ref.Out);
    EXPECT_EQ(R.Err, Ref.Err);
    for (const std::string &O : C.Outputs)
      EXPECT_TRUE(!Got[O].empty() && Got[O] == readText(Src + "/" + O)) << O;
    if (C.Reason.empty())
      EXPECT_EQ(D, (Counters{{"compile-failed", 1}}));
    else
      EXPECT_EQ(D, (Counters{{"uncacheable." + C.Reason, 1}}));
  }
}

TEST_F(CompileCache, CacheFailuresFallBackToTheCompiler) {
  write("a.c", "int a(void) { return 7; }\n");
  // The store path is a regular file: nothing can be opened there.
  writeBytes(Store, "not a store");
  RunResult R = cc({"gcc", "-c", "a.c"});
  EXPECT_EQ(R.Status, 0);
  // The source compiles without warnings, so a single line on standard error can only be the
  // cache's own message. The build still succeeds, and the object must match the compiler's.
  ASSERT_EQ(splitLines(R.Err).size(), 1u) << R.Err;
  EXPECT_EQ(R.Err.rfind("vorn-cc: ", 0), 0u) << R.Err;
  std::string Object = readText(Src + "/a.o");
  ASSERT_EQ(plain("gcc", {"-c", "a.c"}).Status, 0);
  EXPECT_EQ(Object, readText(Src + "/a.o"));
}

TEST_F(CompileCache, DamagedStoreGivesTheCompilersObjectOrOneLine) {
  write("a.c", "int a(int x) { return x * 7; }\nint b(int x) { return x + 1; }\n");
  ASSERT_EQ(cc({"gcc", "-c", "-g", "a.c"}).Status, 0);
  std::string Want = readText(Src + "/a.o");
  // Damage every generation's data file here and there.
  for (const auto &E : std::filesystem::recursive_directory_iterator(Store)) {
    // rfind with position 0 tests for a prefix: it can match at the start of the name and nowhere
    // else.
    if (E.path().filename().string().rfind("v10.data.", 0) != 0)
      continue;
    std::string Data = readText(E.path().string());
    // Changes bytes 64, 161, 258 and so on. XOR with a non-zero value alters each of them for
    // certain, the file keeps its length and the first 64 bytes stay intact.
    for (size_t I = 64; I < Data.size(); I += 97)
      Data[I] = char(Data[I] ^ 0x5a);
    writeBytes(E.path().string(), Data);
  }
  std::filesystem::remove(Src + "/a.o");
  RunResult R = cc({"gcc", "-c", "-g", "a.c"});
  EXPECT_EQ(R.Status, 0);
  // Both outcomes are allowed: silence, or one line from vorn-cc about the damage. In either case
  // the status is 0 and the object equals the one from before the damage.
  EXPECT_LE(splitLines(R.Err).size(), 1u) << R.Err;
  if (!R.Err.empty()) {
    EXPECT_EQ(R.Err.rfind("vorn-cc: ", 0), 0u) << R.Err;
  }
  EXPECT_TRUE(readText(Src + "/a.o") == Want);
}

TEST_F(CompileCache, CountsSurviveManyConcurrentCalls) {
  write("a.c", "int a(void) { return 7; }\n");
  // Fills the store first, so that all the parallel calls can be direct hits. This one is a miss
  // and does not enter the count checked at the end.
  ASSERT_EQ(cc({"gcc", "-c", "a.c"}).Status, 0);
  constexpr int Jobs = 32;
  std::vector<pid_t> Pids;
  std::string CasArg = "--cas=" + Store;
  for (int I = 0; I < Jobs; ++I) {
    // The child has to leave through execl or _exit. Returning would run the rest of the test a
    // second time in a copy of the process.
    pid_t P = ::fork();
    if (P == 0) {
      if (::chdir(Src.c_str()) == 0) {
        // A separate output per job keeps the processes from writing over each other's object, so
        // the store and its counters are what they share.
        std::string Out = "o" + std::to_string(I) + ".o";
        ::execl(VornCC.c_str(), VornCC.c_str(), CasArg.c_str(), "gcc", "-c", "a.c", "-o",
                Out.c_str(), static_cast<char *>(nullptr));
      }
      ::_exit(127);
    }
    Pids.push_back(P);
  }
  for (pid_t P : Pids) {
    int Status = 0;
    ASSERT_EQ(::waitpid(P, &Status, 0), P);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  }
  // Needs all 32 increments. Two processes that read the same old value and each wrote it back
  // plus one would lose a count here.
  EXPECT_EQ(counters()["hit-direct"], uint64_t(Jobs));
}

TEST_F(CompileCache, StatisticsCommands) {
  write("a.c", "int a(void) { return 7; }\n");
  ASSERT_EQ(cc({"gcc", "-c", "a.c"}).Status, 0);
  ASSERT_EQ(cc({"gcc", "-c", "a.c"}).Status, 0);
  RunResult S = cc({"-s"});
  ASSERT_EQ(S.Status, 0) << S.Err;
  EXPECT_NE(S.Out.find("hits (direct)                       1\n"), std::string::npos) << S.Out;
  EXPECT_NE(S.Out.find("misses                              1\n"), std::string::npos) << S.Out;
  EXPECT_NE(S.Out.find("stored bytes / object bytes"), std::string::npos) << S.Out;
  ASSERT_EQ(cc({"-z"}).Status, 0);
  // -z resets the events but not the stored-object figures, as the objects are still there. -C
  // below empties the store, which brings those figures to 0.
  EXPECT_EQ(counters()["hit-direct"], 0u);
  EXPECT_EQ(counters()["stored-objects"], 1u) << "-z keeps what the cache holds";
  ASSERT_EQ(cc({"-C"}).Status, 0);
  EXPECT_EQ(counters()["stored-objects"], 0u);
  ASSERT_EQ(cc({"gcc", "-c", "a.c"}).Status, 0);
  // One and not two: the miss from the start of the test was wiped by -z, and this one comes from
  // compiling again after -C.
  EXPECT_EQ(counters()["miss"], 1u) << "a cleared cache misses";
  ASSERT_EQ(cc({"-M", "5G"}).Status, 0);
  // The suffix is binary: 5 * 1024 * 1024 * 1024 = 5368709120. A limit of 0 means no limit and is
  // shown as none.
  EXPECT_NE(cc({"-s"}).Out.find("size limit (bytes)                  5368709120\n"),
            std::string::npos);
  ASSERT_EQ(cc({"-M", "0"}).Status, 0);
  EXPECT_NE(cc({"-s"}).Out.find("size limit (bytes)                  none\n"), std::string::npos);
  EXPECT_NE(cc({"-M", "lots"}).Status, 0);
  EXPECT_EQ(cc({"--frobnicate"}).Status, 2);
  EXPECT_EQ(cc({"--version"}).Out.rfind("vorn-cc ", 0), 0u);
}

TEST_F(CompileCache, LinksNamedLikeTheCompilerFindTheRealOne) {
  std::string Bin = Dir / "bin";
  makeDirs(Bin);
  ASSERT_EQ(::symlink(VornCC.c_str(), (Bin + "/gcc").c_str()), 0);
  // A second link earlier on PATH must be skipped too, not run in a loop.
  std::string Bin2 = Dir / "bin2";
  makeDirs(Bin2);
  // Bin2/gcc leads to Bin/gcc, which leads to vorn-cc. Comparing a candidate on PATH with the
  // invoked name alone would not be enough: both links have to be recognised as vorn-cc itself.
  ASSERT_EQ(::symlink((Bin + "/gcc").c_str(), (Bin2 + "/gcc").c_str()), 0);
  std::string OldPath = std::getenv("PATH");
  ::setenv("PATH", (Bin2 + ":" + Bin + ":" + OldPath).c_str(), 1);
  ::setenv("VORN_CAS_DIR", Store.c_str(), 1);
  write("a.c", "int a(void) { return 7; }\n");
  RunOptions O;
  O.Cwd = Src;
  // If the program kept finding itself it would not end on its own, so the time limit turns such a
  // loop into a failed test.
  O.TimeoutSeconds = 60;
  for (int I = 0; I < 2; ++I) {
    RunResult R = runProgram(Bin2 + "/gcc", {"-c", "a.c"}, Dir, O);
    ASSERT_EQ(R.Status, 0) << R.Err;
  }
  ::setenv("PATH", OldPath.c_str(), 1);
  ::unsetenv("VORN_CAS_DIR");
  EXPECT_EQ(counters()["miss"], 1u);
  EXPECT_EQ(counters()["hit-direct"], 1u);
}

} // namespace

namespace {

TEST_F(CompileCache, WorkingDirectoryCountsOnlyWithDebugInfo) {
  for (const char *Sub : {"one", "two"}) {
    makeDirs(Src + "/" + Sub);
    write(std::string(Sub) + "/a.c", "int a(void) { return 7; }\n");
  }
  // Like cc, but run in a subdirectory of Src. The command line and the source text are then
  // identical and just the working directory differs.
  auto inDir = [&](const char *Sub, std::vector<std::string> Args) {
    std::vector<std::string> All{"--cas=" + Store, "gcc"};
    All.insert(All.end(), Args.begin(), Args.end());
    RunOptions O;
    O.Cwd = Src + "/" + Sub;
    return runProgram(VornCC, All, Dir, O);
  };
  ASSERT_EQ(inDir("one", {"-c", "a.c"}).Status, 0);
  ASSERT_EQ(inDir("two", {"-c", "a.c"}).Status, 0);
  EXPECT_EQ(counters()["hit-direct"], 1u) << "without -g the object does not name the directory";
  ASSERT_EQ(inDir("one", {"-c", "-g", "a.c"}).Status, 0);
  ASSERT_EQ(inDir("two", {"-c", "-g", "a.c"}).Status, 0);
  // One miss from the first call without -g and one from each directory with it. The debug
  // information records the directory, so an object from "one" would be wrong in "two".
  EXPECT_EQ(counters()["miss"], 3u) << "with -g it does";
  std::string Object = readText(Src + "/two/a.o");
  RunOptions O;
  O.Cwd = Src + "/two";
  // Has to run in "two" as well, or the directory in the debug information would differ from that
  // in the cached object.
  ASSERT_EQ(runProgram("/usr/bin/gcc", {"-c", "-g", "a.c"}, Dir, O).Status, 0);
  EXPECT_TRUE(Object == readText(Src + "/two/a.o"));
}

// Builds Sources with make -j through vorn-cc (CXX="vorn-cc g++"), in Build.
RunResult makeBuild(const ScratchDir &Dir, const std::string &Build, const std::string &Store,
                    const std::vector<std::string> &Sources) {
  // Objects are numbered by position in Sources: the first source gets "o0.o: path" and a recipe
  // that compiles it to o0.o with debug information and a dependency file. Two builds match by
  // name only if they get the same order.
  std::string Makefile = "OBJS :=";
  for (size_t I = 0; I < Sources.size(); ++I)
    Makefile += " o" + std::to_string(I) + ".o";
  Makefile += "\nall: $(OBJS)\n";
  std::string Include = std::string(VORN_TEST_SOURCE_DIR) + "/core-boundary/support/include";
  for (size_t I = 0; I < Sources.size(); ++I)
    Makefile += "o" + std::to_string(I) + ".o: " + Sources[I] + "\n\t$(CXX) -std=c++20 -O0 -g -I" +
                Include + " -MD -c $< -o $@\n";
  writeBytes(Build + "/Makefile", Makefile);
  RunOptions O;
  O.Cwd = Build;
  O.TimeoutSeconds = 600;
  // A variable set on make's command line overrides the makefile and its defaults, so the $(CXX)
  // in each recipe becomes vorn-cc with the store and g++.
  return runProgram("/usr/bin/make", {"-j8", "CXX=" + VornCC + " --cas=" + Store + " g++"}, Dir,
                    O);
}

std::vector<std::string> supportSources() {
  std::vector<std::string> Sources;
  for (const auto &E : std::filesystem::directory_iterator(std::string(VORN_TEST_SOURCE_DIR) +
                                                           "/core-boundary/support/src"))
    if (E.path().extension() == ".cpp")
      Sources.push_back(E.path().string());
  // Directory iteration has no defined order. Sorting gives each source the same object number
  // from run to run.
  std::sort(Sources.begin(), Sources.end());
  return Sources;
}

TEST_F(CompileCache, ParallelBuildTwiceIsAllHitsWithTheSameObjects) {
  std::vector<std::string> Sources = supportSources();
  ASSERT_GE(Sources.size(), 8u);
  std::string Build = Dir / "build";
  makeDirs(Build);
  RunResult First = makeBuild(Dir, Build, Store, Sources);
  ASSERT_EQ(First.Status, 0) << First.Err;
  EXPECT_EQ(counters()["miss"], Sources.size());
  std::map<std::string, std::string> Objects;
  for (size_t I = 0; I < Sources.size(); ++I) {
    for (const char *Ext : {".o", ".d"}) {
      std::string Name = "o" + std::to_string(I) + Ext;
      Objects[Name] = readText(Build + "/" + Name);
      // With its target gone, make has to run the recipe again. If the objects stayed, the second
      // build would find them up to date and the cache would not be asked.
      std::filesystem::remove(Build + "/" + Name);
    }
  }
  RunResult Second = makeBuild(Dir, Build, Store, Sources);
  ASSERT_EQ(Second.Status, 0) << Second.Err;
  EXPECT_EQ(counters()["hit-direct"], Sources.size());
  // Unchanged from the first build, so none of the second build's calls missed.
  EXPECT_EQ(counters()["miss"], Sources.size());
  for (const auto &[Name, Bytes] : Objects)
    EXPECT_TRUE(!Bytes.empty() && Bytes == readText(Build + "/" + Name)) << Name;
}

TEST_F(CompileCache, KilledCallsLeaveACacheThatGivesCorrectObjects) {
  constexpr int Units = 12;
  write("common.h", "#pragma once\nstruct point { int x, y; };\n"
                    "static inline int dot(struct point a, struct point b) {\n"
                    "  return a.x * b.x + a.y * b.y;\n}\n");
  for (int I = 0; I < Units; ++I) {
    std::string Text = "#include \"common.h\"\n";
    // Forty functions per unit, named by unit and index. Each uses VARIANT, which the command line
    // defines, so a new variant gives new keys without editing a file.
    for (int F = 0; F < 40; ++F)
      Text += "int u" + std::to_string(I) + "_" + std::to_string(F) +
              "(int n) { struct point p = {n, " + std::to_string(F) +
              "}; return dot(p, p) * VARIANT; }\n";
    write("u" + std::to_string(I) + ".c", Text);
  }
  // The output name depends on the unit and not on the variant, so later variants write over the
  // same objects.
  auto argsFor = [](int Unit, int Variant) {
    return std::vector<std::string>{"gcc", "-c", "-O1", "-g", "-MD",
                                    "-DVARIANT=" + std::to_string(Variant),
                                    "u" + std::to_string(Unit) + ".c", "-o",
                                    "u" + std::to_string(Unit) + ".o"};
  };
  // Starts a call and returns its process number without waiting, so that several run at once and
  // can be killed. The argument pointers refer to the child's own copy of All, which lives until
  // execv replaces the process.
  auto start = [&](const std::vector<std::string> &Args) {
    std::vector<std::string> All{VornCC, "--cas=" + Store};
    All.insert(All.end(), Args.begin(), Args.end());
    pid_t P = ::fork();
    if (P == 0) {
      std::vector<char *> Argv;
      for (std::string &A : All)
        Argv.push_back(A.data());
      Argv.push_back(nullptr);
      int Null = ::open("/dev/null", O_WRONLY);
      if (::chdir(Src.c_str()) == 0 && Null >= 0 && ::dup2(Null, 2) == 2)
        ::execv(VornCC.c_str(), Argv.data());
      ::_exit(127);
    }
    return P;
  };
  // A fixed seed repeats the same sequence of delays and choices in each run. How far a call has
  // got when it is killed still depends on the machine.
  std::mt19937 Random(20261225);
  // Rounds of parallel calls, killed at random moments: new keys in
  // the even rounds (misses), the previous round's keys in the odd ones
  // (hits being replayed).
  for (int Round = 0; Round < 6; ++Round) {
    // Integer division pairs the rounds: 0 and 1 use variant 0, 2 and 3 use variant 1, 4 and 5 use
    // variant 2. These are the three variants checked afterwards.
    int Variant = Round / 2;
    std::vector<pid_t> Pids;
    for (int I = 0; I < Units; ++I)
      Pids.push_back(start(argsFor(I, Variant)));
    // Half of them, chosen at random, run to the end: there are complete
    // entries beside whatever the killed ones left.
    for (pid_t P : Pids) {
      std::this_thread::sleep_for(std::chrono::microseconds(Random() % 6000));
      // A call may already have ended at this point. It is still unreaped, so its number cannot
      // have passed to another process and the signal reaches nothing else.
      if (Random() % 2)
        ::kill(P, SIGKILL);
    }
    // Reaps the whole round before the next begins. The statuses are ignored because the killed
    // calls cannot succeed.
    for (pid_t P : Pids)
      ::waitpid(P, nullptr, 0);
  }
  // Every entry the killed calls left must give the compiler's bytes.
  for (int Variant = 0; Variant < 3; ++Variant)
    for (int I = 0; I < Units; ++I) {
      std::string Object = "u" + std::to_string(I) + ".o";
      // Whether this hits or misses depends on how far the killed calls got. Either way it must
      // succeed in silence and write the compiler's bytes.
      RunResult R = cc(argsFor(I, Variant));
      ASSERT_EQ(R.Status, 0) << R.Err;
      EXPECT_EQ(R.Err, "");
      std::string Got = readText(Src + "/" + Object);
      std::vector<std::string> Args = argsFor(I, Variant);
      // Skips the leading "gcc", as plain takes the compiler as a separate argument.
      ASSERT_EQ(plain("gcc", std::vector<std::string>(Args.begin() + 1, Args.end())).Status, 0);
      EXPECT_TRUE(Got == readText(Src + "/" + Object)) << Object << " variant " << Variant;
    }
  Counters C = counters();
  EXPECT_EQ(C["cache-error"], 0u);
  // If everything had been compiled afresh, the comparisons above would have said nothing about
  // stored entries, so at least one hit is required.
  EXPECT_GT(C["hit-direct"] + C["hit-preprocessed"], 0u);
}

} // namespace

namespace {

// A stand-in compiler that "compiles" to a Mach-O object of the fixtures:
// objects the object-file schema takes are kept as its block graphs, and a
// hit rebuilds them byte for byte.
TEST_F(CompileCache, ObjectsTheSchemaTakesAreKeptAsBlockGraphs) {
  std::vector<std::string> Objects = fixtureObjects();
  ASSERT_FALSE(Objects.empty()) << "no fixtures below " << VORN_TEST_FIXTURES_DIR;
  std::string Fake = Dir / "fake-cc";
  // The script answers the two queries about target and version. Given -E it prints a line marker
  // and the file named last, so the source has to be the final argument there. Otherwise it copies
  // the first fixture to the path after -o, whatever the source says.
  writeBytes(Fake, "#!/bin/sh\n"
                   "case \"$1\" in\n"
                   "  -dumpmachine) echo x86_64-apple-darwin; exit 0;;\n"
                   "  -dumpfullversion) echo 1.0; exit 0;;\n"
                   "esac\n"
                   "out=; prev=; pre=\n"
                   "for a; do\n"
                   "  [ \"$prev\" = -o ] && out=$a\n"
                   "  [ \"$a\" = -E ] && pre=1\n"
                   "  prev=$a; last=$a\n"
                   "done\n"
                   "if [ -n \"$pre\" ]; then printf '# 1 \"%s\"\\n' \"$last\"; cat \"$last\"; exit 0; fi\n"
                   "cp '" + Objects[0] + "' \"$out\"\n");
  ASSERT_EQ(::chmod(Fake.c_str(), 0755), 0);
  write("a.c", "int a;\n");
  ASSERT_EQ(cc({Fake, "-c", "a.c", "-o", "a.o"}).Status, 0);
  // The object was taken apart rather than stored as plain bytes, so the hit below has to rebuild
  // it instead of copying it.
  EXPECT_EQ(counters()["stored-as-block-graphs"], 1u);
  std::filesystem::remove(Src + "/a.o");
  RunResult R = cc({Fake, "-c", "a.c", "-o", "a.o"});
  ASSERT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(counters()["hit-direct"], 1u);
  // Compared with the fixture itself, as the script's output is that file. The object was removed
  // before the second call, so these bytes come from the hit.
  EXPECT_TRUE(readText(Src + "/a.o") == readText(Objects[0]));
}

} // namespace
