// The built vorn-stress program: command-line edge cases, the banners of
// fatal errors, gen-data and the lock-file check.
#include "StressTestSupport.h"

#include "vorn/stress/LockFileCheck.h"
#include "vorn/support/CommandLine.h"
#include "vorn/support/FileSystem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using namespace vorn;
using namespace vorn::stress;
using namespace vorn::stress::testing;

namespace {

// Each test starts the built program as a child process with a fresh scratch directory and judges
// it from outside, by exit status, standard error and what it left on disk. The tests share only
// this path, so they can run in any order. Those that write a store then look for its data file or
// reopen it for deep validation.
const std::string Stress = programPath("vorn-stress");

TEST(StressProgram, ZeroTimeoutTouchesNothing) {
  ScratchDir Dir;
  // With no time to run, the program must exit before it opens the store, so even the directory
  // stays absent.
  RunResult R = runWithTimeout(Stress, {"--cas=" + (Dir / "cas"), "--timeout=0", "--print-config"},
                           Dir);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  EXPECT_FALSE(sys::fs::exists(Dir / "cas"));
}

TEST(StressProgram, MissingCasIsACommandLineError) {
  ScratchDir Dir;
  // The zero time-out would let an accepted command line exit with 0 at once, so a non-zero status
  // points to the absent option.
  RunResult R = runWithTimeout(Stress, {"--timeout=0"}, Dir);
  EXPECT_NE(R.Status, 0);
  EXPECT_NE(R.Err.find("cas"), std::string::npos) << R.Err;
}

TEST(StressProgram, AStoreThatCannotBeOpenedEndsWithTheCommandsBanner) {
  ScratchDir Dir;
  // A regular file where the store directory should be.
  const std::string NotADir = Dir / "file";
  {
    // The inner scope closes the stream, so the text is on disk before the first child starts.
    std::ofstream Out(NotADir);
    Out << "keep me\n";
  }
  // The stress modes need a non-zero time-out here: with 0 they would end successfully without
  // trying the store.
  struct Case {
    std::vector<std::string> Args;
    std::string Banner;
  } Cases[] = {
      {{"--timeout=5"}, "vorn-stress: "},
      {{"--stress-test", "--timeout=5"}, "vorn-stress: "},
      {{"--gen-data", "--num-shards=1"}, "vorn-stress --gen-data: "},
      {{"--check-lock-files"}, "vorn-stress: check-lock-files: "},
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Args = C.Args;
    Args.push_back("--cas=" + NotADir);
    RunResult R = runWithTimeout(Stress, Args, Dir);
    EXPECT_EQ(R.Status, 1) << C.Banner;
    // A reverse search from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(R.Err.rfind(C.Banner, 0), 0u) << R.Err;
    // The first newline must be the last character. Empty output would also pass, as both sides
    // become npos, but the prefix test rejects it.
    EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << "one line: " << R.Err;
    // A stress-test message must not be mistaken for a lock-file message.
    if (C.Banner == "vorn-stress: ") {
      EXPECT_EQ(R.Err.find("check-lock-files"), std::string::npos);
    }
  }
  EXPECT_EQ(readText(NotADir), "keep me\n");
}

TEST(StressProgram, GenDataWithANarrowedShardCountOnlyOpensTheStore) {
  ScratchDir Dir;
  // 256 wraps to 0 in an eight-bit shard count, leaving nothing to generate, yet the store must
  // still be created.
  RunResult R = runWithTimeout(Stress, {"--gen-data", "--cas=" + (Dir / "cas"), "--num-shards=256"},
                           Dir);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  EXPECT_TRUE(sys::fs::exists(dataFilePath(Dir / "cas")));
  expectHealthyStore(Dir / "cas");
}

TEST(StressProgram, GenDataWithEmptyNodes) {
  ScratchDir Dir;
  // 65536 narrows to a data length of 0.
  RunResult R = runWithTimeout(Stress,
                           {"--gen-data", "--cas=" + (Dir / "cas"), "--num-shards=2",
                            "--num-children=3", "--tree-depth=2", "--data-length=65536"},
                           Dir);
  EXPECT_EQ(R.Status, 0) << R.Err;
  expectHealthyStore(Dir / "cas");
}

TEST(StressProgram, GenDataIgnoresStressOnlyOptions) {
  ScratchDir Dir;
  // A zero time-out keeps a stress run from creating the store, so the data file shows that
  // generation ignored it.
  RunResult R = runWithTimeout(Stress,
                           {"--gen-data", "--cas=" + (Dir / "cas"), "--num-shards=1",
                            "--num-children=2", "--tree-depth=2", "--data-length=32",
                            "--print-config", "--size-limit=0", "--timeout=0"},
                           Dir);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  EXPECT_TRUE(sys::fs::exists(dataFilePath(Dir / "cas")));
}

} // namespace
