// Stress iterations with chosen configurations, run in this process against a
// scratch store: in-process generation, children started from the built
// program, children that log every acknowledged put, and children killed
// mid-write. Afterwards the store must validate deeply and every logged
// action-cache entry must resolve.
#include "MakeConfig.h"
#include "StressTestSupport.h"

#include "vorn/stress/Options.h"
#include "vorn/stress/StressTest.h"
#include "vorn/support/CommandLine.h"
#include "vorn/support/FileSystem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace vorn;
using namespace vorn::stress;
using namespace vorn::stress::testing;

namespace {

/// The CAS IDs of the complete lines of a put log; a child killed mid-write
/// may leave a partial last line, which was never acknowledged.
std::vector<cas::CASID> readPutLog(const std::string &Path) {
  std::string Text = readText(Path);
  std::vector<cas::CASID> IDs;
  size_t Start = 0;
  for (size_t End; (End = Text.find('\n', Start)) != std::string::npos; Start = End + 1) {
    Expected<cas::CASID> ID = cas::CASID::parse(Text.substr(Start, End - Start), 32);
    if (!ID) {
      ADD_FAILURE() << toString(ID.takeError());
      continue;
    }
    IDs.push_back(*ID);
  }
  return IDs;
}

size_t countOccurrences(const std::string &Text, const std::string &Needle) {
  size_t N = 0;
  for (size_t P = Text.find(Needle); P != std::string::npos; P = Text.find(Needle, P + 1))
    ++N;
  return N;
}

class StressIteration : public ::testing::Test {
protected:
  void SetUp() override {
    cl::ResetAllOptionOccurrences();
    StorePath = Dir / "cas";
    CASPath = StorePath;
    // Far above what these runs write: the size-limit test sets its own.
    SizeLimit = 4096;
    PutLog = Dir / "puts.log";
    ::setenv("VORN_STRESS_TEST_PUT_LOG", PutLog.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VORN_STRESS_TEST_PUT_LOG");
    ::unsetenv("VORN_STRESS_TEST_REPEAT");
    ::unsetenv("VORN_STRESS_TEST_SHRINK");
    cl::ResetAllOptionOccurrences();
  }

  void writeLogMarker() {
    std::ofstream Log(StorePath + "/v1.log", std::ios::app);
    Log << "MARKER\n";
  }

  ScratchDir Dir;
  std::string StorePath;
  std::string PutLog;
};

TEST_F(StressIteration, InProcessGenerationRemovesTheLogAndLeavesAValidStore) {
  runIteration(makeConfig(false, false, 4, 5, 3, 512, 50), "");
  writeLogMarker();
  runIteration(makeConfig(false, false, 3, 2, 4, 100, 0), "");
  EXPECT_EQ(readText(StorePath + "/v1.log").find("MARKER"), std::string::npos);
  expectHealthyStore(StorePath);
}

TEST_F(StressIteration, KeepLogLeavesTheLogAlone) {
  KeepLog = true;
  runIteration(makeConfig(false, false, 1, 2, 2, 64, 100), "");
  writeLogMarker();
  runIteration(makeConfig(false, false, 1, 2, 2, 64, 100), "");
  EXPECT_NE(readText(StorePath + "/v1.log").find("MARKER"), std::string::npos);
}

TEST_F(StressIteration, ChildrenOfTheProgramFillTheStore) {
  runIteration(makeConfig(false, false, 0, 0, 0, 0, 0), "");
  auto SizeOf = [&] {
    auto Opened = cas::createOnDiskUnifiedCASDatabases(StorePath);
    EXPECT_TRUE(bool(Opened));
    if (!Opened) {
      consumeError(Opened.takeError());
      return uint64_t(0);
    }
    Expected<std::optional<uint64_t>> Size = Opened->first->getStorageSize();
    EXPECT_TRUE(Size && Size->has_value());
    return Size && *Size ? **Size : 0;
  };
  uint64_t Before = SizeOf();
  runIteration(makeConfig(true, false, 3, 4, 3, 256, 50), programPath("vorn-stress"));
  EXPECT_GT(SizeOf(), Before);
  expectHealthyStore(StorePath);
}

TEST_F(StressIteration, AWriterThatCannotBeStartedFailsTheIteration) {
  const std::string Missing = Dir / "no-such-program";
  EXPECT_EXIT(runIteration(makeConfig(true, false, 2, 2, 2, 64, 0), Missing),
              ::testing::ExitedWithCode(1),
              "vorn-stress: cannot start a writer: cannot execute '" + Missing +
                  "': No such file or directory");
}

TEST_F(StressIteration, EveryPutOfAFinishedChildResolves) {
  // Zero fields take the gen-data defaults in the children, except the
  // percentage: depth 8 here, so each of the 3 children's 3 tasks puts 8.
  runIteration(makeConfig(true, false, 3, 4, 0, 200, 0), helperPath("stress-recording-child"));
  std::vector<cas::CASID> Entries = readPutLog(PutLog);
  EXPECT_EQ(Entries.size(), 3u * 3u * 8u);
  expectHealthyStore(StorePath, Entries);
}

TEST_F(StressIteration, KilledWritersLeaveAValidStore) {
  ::setenv("VORN_STRESS_TEST_REPEAT", "1", 1);
  ::testing::internal::CaptureStderr();
  runIteration(makeConfig(true, true, 2, 4, 3, 64, 100), helperPath("stress-recording-child"));
  std::string Err = ::testing::internal::GetCapturedStderr();
  // Each child generates until it is ended after its wait.
  EXPECT_EQ(countOccurrences(Err, "subprocess killed successfully\n"), 2u) << Err;
  std::vector<cas::CASID> Entries = readPutLog(PutLog);
  EXPECT_FALSE(Entries.empty());
  RecordProperty("acknowledged_puts", static_cast<int>(Entries.size()));
  expectHealthyStore(StorePath, Entries);
}

TEST_F(StressIteration, ForkWithoutShardsStartsNoChild) {
  runIteration(makeConfig(true, true, 0, 4, 3, 64, 100), helperPath("stress-recording-child"));
  EXPECT_FALSE(sys::fs::exists(PutLog));
  expectHealthyStore(StorePath);
}

TEST_F(StressIteration, ZeroSizeLimitStillValidatesAndPrunes) {
  SizeLimit = 0;
  for (int I = 0; I != 3; ++I)
    runIteration(makeConfig(false, false, 2, 3, 3, 300, 50), "");
  expectHealthyStore(StorePath);
}

using StressIterationDeathTest = StressIteration;

TEST_F(StressIterationDeathTest, DamageBetweenIterationsIsReportedByValidation) {
  runIteration(makeConfig(false, false, 2, 3, 2, 100, 50), "");
  // One object with bytes that can be found again in the data file.
  const std::string Marker = "vorn-stress damage marker: " + std::string(200, 'm');
  {
    auto Opened = cas::createOnDiskUnifiedCASDatabases(StorePath);
    ASSERT_TRUE(bool(Opened)) << toString(Opened.takeError());
    Expected<cas::ObjectRef> Ref = Opened->first->store({}, Marker);
    ASSERT_TRUE(bool(Ref)) << toString(Ref.takeError());
  }
  const std::string DataPath = StorePath + "/v1.1/v10.data.0";
  std::string Bytes = readText(DataPath);
  size_t At = Bytes.find(Marker);
  ASSERT_NE(At, std::string::npos);
  {
    std::fstream File(DataPath, std::ios::in | std::ios::out | std::ios::binary);
    File.seekp(static_cast<std::streamoff>(At + Marker.size() / 2));
    File.put('M');
    ASSERT_TRUE(File.good());
  }
  // The iteration's own deep validation finds the damage: one line naming
  // the data file, after the iteration banner.
  EXPECT_EXIT(runIteration(makeConfig(false, false, 1, 2, 2, 64, 100), ""),
              ::testing::ExitedWithCode(1), "^vorn-stress: [^\n]*v10\\.data\\.[0-7][^\n]*\n$");
}

// A writer that leaves any file of the generation smaller than the iteration
// found it is reported by the file's path, before validation looks at it.
TEST_F(StressIterationDeathTest, AFileShrunkByAWriterIsReported) {
  for (const char *Name : {"v10.data.5", "v10.index"}) {
    // A store of its own per file: the cut file stays cut.
    StorePath = Dir / (std::string("cas-") + Name);
    CASPath = StorePath;
    runIteration(makeConfig(false, false, 1, 2, 2, 64, 100), "");
    ::setenv("VORN_STRESS_TEST_SHRINK", (StorePath + "/v1.1/" + Name).c_str(), 1);
    EXPECT_EXIT(runIteration(makeConfig(true, false, 1, 2, 2, 64, 100),
                             helperPath("stress-recording-child")),
                ::testing::ExitedWithCode(1),
                std::string("^vorn-stress: CAS file '[^\n]*/v1\\.1/") + Name +
                    "' size \\(0\\) is smaller than expected \\([0-9]+\\) after the "
                    "iteration's writers\n$")
        << Name;
  }
}

TEST(StressLimits, MultiplicationSaturates) {
  EXPECT_EQ(saturatingMultiply(100, 1 << 20), 104857600u);
  EXPECT_EQ(saturatingMultiply(0, ~uint64_t(0)), 0u);
  EXPECT_EQ(saturatingMultiply(~uint64_t(0), 1000000000), ~uint64_t(0));
  EXPECT_EQ(saturatingMultiply(uint64_t(1) << 44, uint64_t(1) << 20), ~uint64_t(0));
}

} // namespace
