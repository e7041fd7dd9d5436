/*
 * Tests a file writer whose bytes reach the final name only on commit. The fixture gives each test
 * its own temporary directory; a test creates a buffer there, fills its memory, then commits,
 * discards or abandons it. Most checks look both at the bytes under the target name and at the
 * directory listing, so a stray temporary file counts as a failure. One test kills a forked writer
 * before it commits, and another runs writeFileAtomicallyAt over a table of things already at the
 * name. Error values and error codes are true on failure, so success is checked with ASSERT_FALSE
 * or EXPECT_FALSE.
 */
#include "vorn/support/FileOutputBuffer.h"

#include "vorn/support/FileSystem.h"
#include "vorn/support/Path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace vorn;

namespace {

class FileOutputBufferTest : public testing::Test {
protected:
  void SetUp() override {
    // Fills Dir, which path() and entries() build on. A fatal failure here makes gtest skip the
    // test body, so no test runs with an empty Dir.
    ASSERT_FALSE(sys::fs::createUniqueDirectory("vorn-fob", Dir));
  }
  // The result is dropped, so a failed cleanup does not fail the test.
  void TearDown() override { sys::fs::remove_directories(Dir); }

  std::string path(std::string_view Name) const {
    std::string P = Dir;
    sys::path::append(P, Name);
    return P;
  }
  // Lists names in readdir order, which is unspecified: sort the result before comparing more than
  // one name.
  std::vector<std::string> entries() const {
    std::vector<std::string> Names;
    if (DIR *D = ::opendir(Dir.c_str())) {
      while (struct dirent *E = ::readdir(D))
        if (std::strcmp(E->d_name, ".") && std::strcmp(E->d_name, ".."))
          Names.push_back(E->d_name);
      ::closedir(D);
    }
    return Names;
  }
  // Cannot use ASSERT macros because it returns a value. A failed read is recorded as a test
  // failure and yields an empty string, so the caller carries on.
  std::string contents(const std::string &P) const {
    auto Data = sys::fs::readFile(P);
    if (!Data) {
      ADD_FAILURE() << toString(Data.takeError());
      return {};
    }
    return std::string(Data->begin(), Data->end());
  }
  // Writes straight to the name, without the code under test, to plant old content. A failed
  // ASSERT returns from this helper only, not from the calling test.
  static void writeText(const std::string &P, std::string_view Text) {
    int FD = ::open(P.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(FD, 0) << P;
    // Comparing the count with the full size makes a short write a failure too.
    ASSERT_EQ(::write(FD, Text.data(), Text.size()), static_cast<ssize_t>(Text.size()));
    ::close(FD);
  }
  // Text must match the buffer size exactly; on a mismatch the ASSERT returns before memcpy can
  // run past either end.
  static void fill(FileOutputBuffer &B, std::string_view Text) {
    ASSERT_EQ(B.getBufferSize(), Text.size());
    std::memcpy(B.getBufferStart(), Text.data(), Text.size());
  }

  std::string Dir;
};

TEST_F(FileOutputBufferTest, CommitWritesExactlyTheBytesAndReplaces) {
  std::string Target = path("out.o");
  {
    auto B = FileOutputBuffer::create(Target, 11);
    ASSERT_TRUE(static_cast<bool>(B)) << toString(B.takeError());
    // The explicit length keeps the embedded NUL: 5 + 1 + 5 = 11 bytes. Built from the bare
    // literal, the view would stop after "first".
    fill(**B, std::string_view("first\0bytes", 11));
    ASSERT_FALSE(static_cast<bool>((*B)->commit()));
  }
  EXPECT_EQ(contents(Target), std::string("first\0bytes", 11));

  // Three bytes over eleven: if the old file were overwritten in place without being cut, its tail
  // would show after "new".
  auto B = FileOutputBuffer::create(Target, 3);
  ASSERT_TRUE(static_cast<bool>(B)) << toString(B.takeError());
  fill(**B, "new");
  // Until commit the old file stays whole.
  EXPECT_EQ(contents(Target), std::string("first\0bytes", 11));
  ASSERT_FALSE(static_cast<bool>((*B)->commit()));
  EXPECT_EQ(contents(Target), "new");
  // The target is the sole entry, so commit left no temporary file behind.
  EXPECT_EQ(entries(), std::vector<std::string>{"out.o"});

  // A buffer commits once. The second attempt must return an error, which is then consumed
  // explicitly.
  Error Again = (*B)->commit();
  ASSERT_TRUE(static_cast<bool>(Again));
  consumeError(std::move(Again));
}

TEST_F(FileOutputBufferTest, EmptyFileAndModes) {
  // Size 0 is valid and commit must still create the file; contents() would record a failure if it
  // were absent.
  auto B = FileOutputBuffer::create(path("empty"), 0);
  ASSERT_TRUE(static_cast<bool>(B));
  ASSERT_FALSE(static_cast<bool>((*B)->commit()));
  EXPECT_EQ(contents(path("empty")), "");

  auto X = FileOutputBuffer::create(path("tool"), 2, FileOutputBuffer::F_executable |
                                                         FileOutputBuffer::F_sync);
  ASSERT_TRUE(static_cast<bool>(X));
  fill(**X, "#!");
  ASSERT_FALSE(static_cast<bool>((*X)->commit()));
  // access returns an error code, so false means executable. The file made without F_executable
  // must give an error for the same question.
  EXPECT_FALSE(sys::fs::access(path("tool"), sys::fs::AccessMode::Execute));
  EXPECT_TRUE(static_cast<bool>(sys::fs::access(path("empty"), sys::fs::AccessMode::Execute)));
}

TEST_F(FileOutputBufferTest, ModifyStartsFromExistingBytes) {
  std::string Target = path("m");
  {
    auto B = FileOutputBuffer::create(Target, 4);
    ASSERT_TRUE(static_cast<bool>(B));
    fill(**B, "abcd");
    ASSERT_FALSE(static_cast<bool>((*B)->commit()));
  }
  // Grows the file from 4 to 6 bytes. Only offsets 0, 4 and 5 are written below, so the "bcd" in
  // "Abcdef" can come only from the existing file.
  auto B = FileOutputBuffer::create(Target, 6, FileOutputBuffer::F_modify);
  ASSERT_TRUE(static_cast<bool>(B));
  (*B)->getBufferStart()[0] = 'A';
  (*B)->getBufferStart()[4] = 'e';
  (*B)->getBufferStart()[5] = 'f';
  ASSERT_FALSE(static_cast<bool>((*B)->commit()));
  EXPECT_EQ(contents(Target), "Abcdef");
}

TEST_F(FileOutputBufferTest, UncommittedBufferLeavesNothing) {
  {
    // The buffer is destroyed at the end of this block without a commit, and that alone must
    // remove its temporary file.
    auto B = FileOutputBuffer::create(path("never"), 100);
    ASSERT_TRUE(static_cast<bool>(B));
    std::memset((*B)->getBufferStart(), 'x', 100);
    // The temporary file sits beside the target, not in a system-wide temporary directory, and is
    // already on disk while the buffer is being filled.
    EXPECT_EQ(sys::path::parent_path((*B)->getTempPath()), Dir);
    EXPECT_TRUE(sys::fs::exists((*B)->getTempPath()));
  }
  EXPECT_TRUE(entries().empty());

  // discard removes the temporary file at once, while B is still alive. A later commit must fail
  // and must not create the target.
  auto B = FileOutputBuffer::create(path("dropped"), 1);
  ASSERT_TRUE(static_cast<bool>(B));
  (*B)->discard();
  EXPECT_TRUE(entries().empty());
  Error E = (*B)->commit();
  ASSERT_TRUE(static_cast<bool>(E));
  consumeError(std::move(E));
  EXPECT_FALSE(sys::fs::exists(path("dropped")));
}

TEST_F(FileOutputBufferTest, KilledWriterLeavesNoPartialTarget) {
  std::string Target = path("victim.o");
  std::string Existing = path("existing.o");
  {
    auto B = FileOutputBuffer::create(Existing, 3);
    ASSERT_TRUE(static_cast<bool>(B));
    fill(**B, "old");
    ASSERT_FALSE(static_cast<bool>((*B)->commit()));
  }
  // The child sends one byte through this pipe when both buffers are filled, so the kill lands
  // after the data is written and before any commit.
  int Ready[2];
  ASSERT_EQ(::pipe(Ready), 0);
  pid_t Pid = ::fork();
  // The child never returns into the test: it ends by _exit or by the signal, so neither the
  // fixture's teardown nor the buffers' destructors run in it.
  if (Pid == 0) {
    ::close(Ready[0]);
    auto A = FileOutputBuffer::create(Target, 1 << 20);
    auto B = FileOutputBuffer::create(Existing, 1 << 20);
    if (!A || !B)
      _exit(2);
    std::memset((*A)->getBufferStart(), 'p', 1 << 20);
    std::memset((*B)->getBufferStart(), 'p', 1 << 20);
    char C = 'r';
    (void)!::write(Ready[1], &C, 1);
    for (;;)
      ::pause();
  }
  ::close(Ready[1]);
  char C = 0;
  // Blocks until the child is ready. The parent has closed its own write end, so if the child
  // exits early the read returns 0 and the assertion fails instead of hanging.
  ASSERT_EQ(::read(Ready[0], &C, 1), 1);
  ::close(Ready[0]);
  ASSERT_EQ(::kill(Pid, SIGKILL), 0);
  int Status = 0;
  ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
  // Confirms that the signal ended the child, not its _exit(2) path.
  ASSERT_TRUE(WIFSIGNALED(Status));

  EXPECT_FALSE(sys::fs::exists(Target));
  EXPECT_EQ(contents(Existing), "old");
  // Whatever the dead writer left is under a temporary name only.
  for (const std::string &Name : entries()) {
    if (Name != "existing.o") {
      EXPECT_NE(Name.find(".tmp-"), std::string::npos) << Name;
    }
  }
}

// What is at the name beforehand, and what writing there must leave: the new
// bytes under the name and nothing else in the directory, or an error naming
// the path with whatever was there untouched.
TEST_F(FileOutputBufferTest, WriteAtomicallyAtCreatesReplacesOrRefuses) {
  // A directory beside the target for the file that links point to. entries() does not descend, so
  // the bait never appears in the listing but "outside" always does.
  std::string Outside = path("outside");
  ASSERT_FALSE(sys::fs::create_directory(Outside));
  std::string Bait = Outside + "/bait";
  struct Case {
    const char *What;
    std::function<void(const std::string &)> Plant;
    std::string Error; // empty: the write succeeds
  };
  std::string Target = path("out.o");
  std::vector<Case> Cases = {
      {"nothing", [](const std::string &) {}, ""},
      {"a file", [&](const std::string &P) { writeText(P, "old bytes, longer than new"); }, ""},
      {"a link to a file",
       [&](const std::string &P) {
         writeText(Bait, "bait");
         ASSERT_EQ(::symlink(Bait.c_str(), P.c_str()), 0);
       },
       "unsafe path: " + Target + " is a symbolic link"},
      {"a dangling link",
       [&](const std::string &P) { ASSERT_EQ(::symlink(Bait.c_str(), P.c_str()), 0); },
       "unsafe path: " + Target + " is a symbolic link"},
      {"a directory", [](const std::string &P) { ASSERT_EQ(::mkdir(P.c_str(), 0700), 0); },
       "'" + Target + "': Is a directory"},
  };
  // The write is given this descriptor and the bare name "out.o"; the full path is passed as well,
  // and it is the one the expected errors show.
  int DirFD = ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(DirFD, 0);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // Clears what the previous case planted. A directory needs remove_directories and a file or
    // link needs unlink, so results are ignored. The bait must go too, or the dangling link case
    // would find its target present.
    sys::fs::remove_directories(Target);
    ::unlink(Target.c_str());
    ::unlink(Bait.c_str());
    C.Plant(Target);
    // Taken after planting: true for the link to a file, false in the other cases. A write that
    // followed a link would create or change the bait, which the checks below catch.
    bool BaitBefore = sys::fs::exists(Bait);
    Error E = writeFileAtomicallyAt(DirFD, "out.o", Target, "new");
    if (C.Error.empty()) {
      EXPECT_FALSE(static_cast<bool>(E)) << toString(std::move(E));
      EXPECT_EQ(contents(Target), "new");
    } else {
      EXPECT_EQ(toString(std::move(E)), C.Error);
    }
    EXPECT_EQ(sys::fs::exists(Bait), BaitBefore);
    if (BaitBefore) {
      EXPECT_EQ(contents(Bait), "bait");
    }
    std::vector<std::string> Left = entries();
    std::sort(Left.begin(), Left.end());
    // Holds in all five cases: "out.o" is either the new file or the planted object that was
    // refused.
    EXPECT_EQ(Left, (std::vector<std::string>{"out.o", "outside"}));
  }
  ::close(DirFD);
}

TEST_F(FileOutputBufferTest, FailuresNameThePath) {
  std::string Missing = path("no-dir/file");
  // A missing parent is reported by create itself, before there is a buffer to fill, and so is a
  // target that is a directory.
  auto B = FileOutputBuffer::create(Missing, 1);
  ASSERT_FALSE(static_cast<bool>(B));
  EXPECT_EQ(toString(B.takeError()), "'" + Missing + "': No such file or directory");

  auto D = FileOutputBuffer::create(Dir, 1);
  ASSERT_FALSE(static_cast<bool>(D));
  EXPECT_EQ(toString(D.takeError()), "'" + Dir + "': Is a directory");
}

} // namespace
