// The lock-file check: it passes on a healthy store, also while another
// process writes to it, and reports any file of the generation that has become
// smaller than the first probe found.
#include "StressTestSupport.h"

#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/stress/LockFileCheck.h"
#include "vorn/stress/Options.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/Program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

using namespace vorn;
using namespace vorn::stress;
using namespace vorn::stress::testing;

namespace {

const std::string Stress = programPath("vorn-stress");

void genData(const ScratchDir &Dir, const std::string &Store) {
  RunResult R = runWithTimeout(Stress,
                           {"--gen-data", "--cas=" + Store, "--num-shards=2", "--num-children=4",
                            "--tree-depth=3", "--data-length=300", "--precent-file=90"},
                           Dir);
  ASSERT_EQ(R.Status, 0) << R.Err;
}

TEST(LockFileCheck, PassesOnAHealthyStore) {
  ScratchDir Dir;
  const std::string Store = Dir / "cas";
  genData(Dir, Store);
  RunResult R = runWithTimeout(Stress, {"--check-lock-files", "--cas=" + Store}, Dir);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  expectHealthyStore(Store);
}

TEST(LockFileCheck, PassesOnANewStore) {
  ScratchDir Dir;
  RunResult R = runWithTimeout(Stress, {"--check-lock-files", "--cas=" + (Dir / "cas")}, Dir);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_TRUE(sys::fs::exists(dataFilePath(Dir / "cas")));
}

TEST(LockFileCheck, PassesWhileAnotherProcessWrites) {
  ScratchDir Dir;
  const std::string Store = Dir / "cas";
  genData(Dir, Store);
  std::string CASArg = "--cas=" + Store;
  std::vector<std::string_view> Writer{Stress,           "--gen-data",         CASArg,
                                       "--num-shards=4", "--num-children=16",  "--tree-depth=6",
                                       "--data-length=2000", "--precent-file=95"};
  sys::ProcessInfo PI = sys::ExecuteNoWait(Stress, Writer);
  ASSERT_NE(PI.Pid, 0);
  RunResult R = runWithTimeout(Stress, {"--check-lock-files", CASArg}, Dir);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(sys::Wait(PI, std::nullopt).ReturnCode, 0);
  expectHealthyStore(Store);
}

TEST(LockFileCheck, ChecksThePrimaryGenerationAfterOlderOnesAreCollected) {
  ScratchDir Dir;
  const std::string Store = Dir / "cas";
  genData(Dir, Store);
  // Each opening over a one-byte limit starts a new generation; collection
  // then removes generation 1.
  for (int I = 0; I < 3; ++I) {
    auto C = cantFail(cas::ondisk::UnifiedOnDiskCache::open(Store, 1, "SHA256", 32));
    cantFail(C->collectGarbage());
  }
  ASSERT_FALSE(sys::fs::exists(Store + "/v1.1")) << "generation 1 was not collected";
  const std::string Primary = cantFail(primaryGenerationPath(Store));
  EXPECT_NE(Primary, generationPath(Store));
  RunResult R = runWithTimeout(Stress, {"--check-lock-files", "--cas=" + Store}, Dir);
  EXPECT_EQ(R.Status, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
}

/// Sets a file's size behind the store's back.
void resizeFile(const std::string &Path, uint64_t Size) {
  ASSERT_EQ(::truncate(Path.c_str(), static_cast<off_t>(Size)), 0) << Path;
}

// Any of the generation's files cut back below what the first probe found is
// reported by its path: the first data stripe, a later one, the index.
TEST(LockFileCheckDeathTest, ReportsAFileSmallerThanTheFirstProbe) {
  for (const char *Name : {"v10.data.0", "v10.data.5", "v10.index"}) {
    SCOPED_TRACE(Name);
    ScratchDir Dir;
    const std::string Store = Dir / "cas";
    genData(Dir, Store);
    const std::string Path = generationPath(Store) + "/" + Name;
    const std::vector<std::string> Paths = cantFail(listStoreFiles(generationPath(Store)));
    const size_t K = std::find(Paths.begin(), Paths.end(), Path) - Paths.begin();
    ASSERT_LT(K, Paths.size());
    ExitOnError ExitOnErr("vorn-stress: check-lock-files: ");

    uint64_t Original = ExitOnErr(probeFileSizes(Store, Paths, ExitOnErr))[K];
    // The first probe sees the file one page larger; every later probe sees
    // it cut back to what the store really holds.
    const uint64_t Grown = Original + 4096;
    resizeFile(Path, Grown);
    std::vector<uint64_t> Expected = ExitOnErr(probeFileSizes(Store, Paths, ExitOnErr));
    ASSERT_GE(Expected[K], Grown);
    resizeFile(Path, Original);

    const std::string Pattern = "^vorn-stress: check-lock-files: CAS file '[^\n]*/" +
                                std::string(Name) + "' size \\(" + std::to_string(Original) +
                                "\\) is smaller than expected \\(" +
                                std::to_string(Expected[K]) + "\\) in iteration [0-9]+\n$";
    EXPECT_EXIT(runConcurrentProbes(Store, Paths, Expected, ExitOnErr),
                ::testing::ExitedWithCode(1), Pattern);
    expectHealthyStore(Store);
  }
}

TEST(LockFileCheckDeathTest, ReportsAMissingFileByPath) {
  ScratchDir Dir;
  const std::string Store = Dir / "cas";
  genData(Dir, Store);
  ExitOnError ExitOnErr("vorn-stress: check-lock-files: ");
  // A path inside the store where no file is.
  const std::vector<std::string> Missing{Dir / "cas/v1.1/no-such.data"};
  EXPECT_EXIT((void)probeFileSizes(Store, Missing, ExitOnErr), ::testing::ExitedWithCode(1),
              "^vorn-stress: check-lock-files: .*no-such\\.data");
}

} // namespace
