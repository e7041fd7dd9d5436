// vorn-cas on large stores, through the program: `stats` on a store of
// 1,000,000 objects (and of 10,000, to show how its time grows with the
// object count), `stats --quick` (header figures only) on both, and
// `validate --deep` in MB of store files a second. The
// stores are made through the core layer, 64-byte objects from all cores.
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/support/ThreadPool.h"

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// Times the vorn-cas program as a child process against two scratch stores and prints medians with
// their extremes. Both stores are filled before any timing starts, and every measured run goes
// through runTool, which exits the benchmark if the child fails, so no figure comes from a broken
// run. Each round runs all five commands and keeps its own ratios, which spreadOf reduces at the
// end.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

/// Seconds one run of vorn-cas with Args takes, its output discarded.
double runTool(const std::vector<std::string> &Args) {
  std::string Program = std::string(VORN_BENCH_BIN_DIR) + "/vorn-cas";
  std::vector<char *> Argv{Program.data()};
  // The argument array needs writable char pointers, so the strings are copied. Copy must not
  // change size after this loop, or the pointers in Argv would dangle.
  std::vector<std::string> Copy = Args;
  for (std::string &A : Copy)
    Argv.push_back(A.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Files;
  posix_spawn_file_actions_init(&Files);
  // Only descriptor 1 is redirected, so the child's error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&Files, 1, "/dev/null", O_WRONLY, 0);
  // The clock spans spawn to exit, so process start-up and teardown count in every figure.
  auto Start = Clock::now();
  pid_t Pid = 0;
  if (posix_spawn(&Pid, Program.c_str(), &Files, nullptr, Argv.data(), environ) != 0) {
    std::fprintf(stderr, "cas_tool_bench: cannot run %s\n", Program.c_str());
    std::exit(1);
  }
  int Status = 0;
  waitpid(Pid, &Status, 0);
  double Seconds = std::chrono::duration<double>(Clock::now() - Start).count();
  posix_spawn_file_actions_destroy(&Files);
  // A child killed by a signal counts as a failure too. The message uses Args.back(), so Args must
  // not be empty.
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    std::fprintf(stderr, "cas_tool_bench: vorn-cas %s failed\n", Args.back().c_str());
    std::exit(1);
  }
  return Seconds;
}

// Splits the indices by stride: with 4 tasks, task 1 stores objects 1, 5, 9 and so on, so no index
// is stored twice and no locking is needed here.
void fillStore(const std::string &Dir, uint64_t Count) {
  auto Stores = vorn::cantFail(vorn::cas::createOnDiskUnifiedCASDatabases(Dir));
  vorn::cas::ObjectStore &CAS = *Stores.first;
  vorn::StdThreadPool Pool;
  unsigned Tasks = Pool.getMaxConcurrency();
  for (unsigned T = 0; T < Tasks; ++T)
    (void)Pool.async([&, T] {
      // All 64 bytes are stored, zero tail included. The index in the text makes each object
      // distinct, so equal content cannot lower the object count.
      char Data[64] = {};
      for (uint64_t I = T; I < Count; I += Tasks) {
        std::snprintf(Data, sizeof(Data), "object %llu", static_cast<unsigned long long>(I));
        vorn::cantFail(CAS.store({}, std::string_view(Data, sizeof(Data))));
      }
    });
  // The tasks hold references to CAS, Count and Tasks, so they must finish before this function
  // returns.
  Pool.wait();
}

// Sums the files whose names start with "v10.", leaving out the lock file. The prefix must match
// the store's file names, since the validate throughput is computed from this sum.
uint64_t storeFileBytes(const std::string &Dir) {
  uint64_t Bytes = 0;
  for (const auto &E : std::filesystem::recursive_directory_iterator(Dir))
    if (E.is_regular_file() && E.path().filename().string().rfind("v10.", 0) == 0 &&
        E.path().filename() != "v10.lock")
      Bytes += E.file_size();
  return Bytes;
}

struct Spread {
  double Median, Min, Max;
};
// Sorts its own copy, so the caller keeps the round order. V must hold at least one value. Five
// values give V[2] as the median; an even count averages the middle two, so {1, 2, 3, 4} gives
// 2.5.
Spread spreadOf(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  size_t N = V.size();
  return {N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2, V.front(), V.back()};
}

} // namespace

int main() {
  const int Rounds = 5;
  std::string Scratch = std::filesystem::temp_directory_path() / "vorn-cas-tool-bench";
  // Files left from an interrupted run would otherwise be counted in the store size.
  std::filesystem::remove_all(Scratch);
  std::string Small = Scratch + "/small", Large = Scratch + "/large";
  fillStore(Small, 10000);
  fillStore(Large, 1000000);
  uint64_t LargeBytes = storeFileBytes(Large);
  std::printf("stores: 10,000 and 1,000,000 objects of 64 bytes; the large one has %llu bytes "
              "of store files\n",
              static_cast<unsigned long long>(LargeBytes));

  // One warm-up each, then the runs interleaved.
  runTool({"--cas=" + Small, "stats"});
  runTool({"--cas=" + Large, "stats"});
  runTool({"--cas=" + Large, "validate", "--deep"});
  std::vector<double> StatsSmall, StatsLarge, Growth, QuickLarge, QuickGrowth, Validate;
  for (int R = 0; R < Rounds; ++R) {
    double S = runTool({"--cas=" + Small, "stats"});
    double L = runTool({"--cas=" + Large, "stats"});
    double QS = runTool({"--cas=" + Small, "stats", "--quick"});
    double QL = runTool({"--cas=" + Large, "stats", "--quick"});
    double V = runTool({"--cas=" + Large, "validate", "--deep"});
    StatsSmall.push_back(S);
    StatsLarge.push_back(L);
    // The ratio is taken within a round, so the printed figure is a median of ratios, not a ratio
    // of medians.
    Growth.push_back(L / S);
    QuickLarge.push_back(QL);
    QuickGrowth.push_back(QL / QS);
    // Decimal megabytes: 200,000,000 bytes in 2 s gives 100. The minimum is therefore the slowest
    // run.
    Validate.push_back(static_cast<double>(LargeBytes) / 1e6 / V);
  }
  Spread SS = spreadOf(StatsSmall), SL = spreadOf(StatsLarge), G = spreadOf(Growth),
         QL = spreadOf(QuickLarge), QG = spreadOf(QuickGrowth), V = spreadOf(Validate);
  std::printf("stats, 10,000 objects: %.3f s (min %.3f, max %.3f)\n", SS.Median, SS.Min, SS.Max);
  std::printf("stats, 1,000,000 objects: %.3f s (min %.3f, max %.3f)\n", SL.Median, SL.Min,
              SL.Max);
  std::printf("RATIO cas_stats_1m_objects_seconds %.3f (min %.3f, max %.3f, %d rounds)\n",
              SL.Median, SL.Min, SL.Max, Rounds);
  std::printf("RATIO cas_stats_1m_over_10k_objects %.3f (min %.3f, max %.3f, %d rounds)\n",
              G.Median, G.Min, G.Max, Rounds);
  std::printf("stats --quick, 1,000,000 objects: %.3f s (min %.3f, max %.3f)\n", QL.Median,
              QL.Min, QL.Max);
  std::printf("RATIO cas_stats_quick_1m_over_10k_objects %.3f (min %.3f, max %.3f, %d rounds)\n",
              QG.Median, QG.Min, QG.Max, Rounds);
  std::printf("RATIO cas_validate_deep_mb_per_s %.1f (min %.1f, max %.1f, %d rounds)\n",
              V.Median, V.Min, V.Max, Rounds);
  std::filesystem::remove_all(Scratch);
  return 0;
}
