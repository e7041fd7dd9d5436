// vorn-stress under the clock.
//
// - gen-data: `vorn-stress --gen-data` with its defaults (20 tasks of 1416
//   nodes, 4096 random bytes each, nearly all padded by 64 KiB) against the
//   same graphs written by one thread calling ObjectStore::store in a plain
//   loop, each into a new store. Prints
//   "RATIO stress_gendata_vs_core <gen-data objects/s / loop objects/s>".
// - check-lock-files: the 1000 concurrent openings on the store gen-data
//   filled (about 2 GB) against the same on an empty store. Prints
//   "RATIO stress_lockcheck_full_vs_empty <empty time / full time>": 1 means
//   opening costs nothing per stored byte.
//
// Every store lives in a scratch directory removed at the end.
#include "vorn/cas/ActionCache.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/stress/Config.h"
#include "vorn/stress/DataGenerator.h"
#include "vorn/support/Error.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/Program.h"
#include "vorn/support/RandomBytes.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::stress;

namespace {

std::string ScratchRoot;
int StoreCounter = 0;
std::string FullStore;
// Total times over every iteration; each pair runs the same number of them.
double GenDataSeconds = 0, CoreLoopSeconds = 0;
double LockCheckFullSeconds = 0, LockCheckEmptySeconds = 0;

const Config Defaults = Config::fromValues(0, 0, 0, 0, 0);

uint64_t defaultObjectCount() { return uint64_t(Defaults.NumShards) * nodesPerShard(Defaults); }

std::string newStorePath() { return ScratchRoot + "/store" + std::to_string(StoreCounter++); }

double seconds(std::chrono::steady_clock::duration D) {
  return std::chrono::duration<double>(D).count();
}

/// Runs vorn-stress with Args and answers the wall time; a failed run ends
/// the benchmark.
double timeProgram(const std::vector<std::string> &Args) {
  std::vector<std::string_view> Argv{VORN_STRESS_PROGRAM};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  auto Start = std::chrono::steady_clock::now();
  sys::ProcessInfo PI = sys::ExecuteNoWait(VORN_STRESS_PROGRAM, Argv);
  int Code = PI.Pid == 0 ? -1 : sys::Wait(PI, std::nullopt).ReturnCode;
  double T = seconds(std::chrono::steady_clock::now() - Start);
  if (Code != 0) {
    std::fprintf(stderr, "vorn_stress_bench: vorn-stress failed (%d)\n", Code);
    std::exit(1);
  }
  return T;
}

void BM_GenDataProgram(benchmark::State &State) {
  for (auto _ : State) {
    std::string Path = newStorePath();
    double T = timeProgram({"--gen-data", "--cas=" + Path});
    State.SetIterationTime(T);
    GenDataSeconds += T;
    // The first filled store is the full one of the lock-file check.
    if (FullStore.empty())
      FullStore = Path;
    else
      (void)sys::fs::remove_directories(Path, true);
  }
  State.counters["objects/s"] = benchmark::Counter(
      double(defaultObjectCount()) * double(State.iterations()), benchmark::Counter::kIsRate);
}

/// The default graphs written by one thread: the same level sizes, windows,
/// data sizes and puts as the generator, without a pool.
void writeDefaultGraphsInOneThread(ObjectStore &CAS, ActionCache &AC) {
  ExitOnError ExitOnErr("vorn_stress_bench: ");
  const uint32_t T = Defaults.TreeDepth, K = Defaults.NumChildren;
  const size_t L = Defaults.DataLength;
  for (unsigned Shard = 0; Shard != Defaults.NumShards; ++Shard) {
    std::vector<ObjectRef> Previous;
    for (uint32_t Level = 0; Level != T; ++Level) {
      const uint32_t N = (T - Level + 1) * K + 1;
      std::vector<ObjectRef> Current;
      Current.reserve(N);
      for (uint32_t I = 0; I != N; ++I) {
        std::string Data(L, '\0');
        (void)getRandomBytes(Data.data(), Data.size());
        if (isLargeNode(static_cast<uint8_t>(Data[0]), Defaults.PrecentFile))
          Data.resize(L + LargeNodePadding, '\0');
        std::span<const ObjectRef> Refs;
        if (Level != 0)
          Refs = std::span<const ObjectRef>(Previous).subspan(I, K);
        Current.push_back(ExitOnErr(CAS.store(Refs, Data)));
      }
      CASID ID = CAS.getID(Current.back());
      ExitOnErr(AC.put(CacheKey(ID).getKey(), ID, false));
      Previous = std::move(Current);
    }
  }
}

void BM_CoreStoreLoop(benchmark::State &State) {
  ExitOnError ExitOnErr("vorn_stress_bench: ");
  for (auto _ : State) {
    std::string Path = newStorePath();
    auto Start = std::chrono::steady_clock::now();
    {
      auto [CAS, AC] = ExitOnErr(createOnDiskUnifiedCASDatabases(Path));
      writeDefaultGraphsInOneThread(*CAS, *AC);
      AC.reset();
      CAS.reset();
    }
    double T = seconds(std::chrono::steady_clock::now() - Start);
    State.SetIterationTime(T);
    CoreLoopSeconds += T;
    (void)sys::fs::remove_directories(Path, true);
  }
  State.counters["objects/s"] = benchmark::Counter(
      double(defaultObjectCount()) * double(State.iterations()), benchmark::Counter::kIsRate);
}

void BM_LockCheck(benchmark::State &State, bool Full) {
  std::string Path = Full ? FullStore : newStorePath();
  if (Path.empty()) {
    State.SkipWithError("gen-data did not run");
    return;
  }
  if (!Full)
    (void)timeProgram({"--check-lock-files", "--cas=" + Path}); // creates the store
  for (auto _ : State) {
    double T = timeProgram({"--check-lock-files", "--cas=" + Path});
    State.SetIterationTime(T);
    (Full ? LockCheckFullSeconds : LockCheckEmptySeconds) += T;
  }
  if (Full) {
    ExitOnError ExitOnErr("vorn_stress_bench: ");
    auto [CAS, AC] = ExitOnErr(createOnDiskUnifiedCASDatabases(Path));
    std::optional<uint64_t> Size = ExitOnErr(CAS->getStorageSize());
    State.counters["store_bytes"] = double(Size.value_or(0));
  }
}

} // namespace

int main(int Argc, char **Argv) {
  if (sys::fs::createUniqueDirectory("vorn-stress-bench", ScratchRoot)) {
    std::fprintf(stderr, "vorn_stress_bench: cannot create a scratch directory\n");
    return 1;
  }
  benchmark::RegisterBenchmark("BM_GenDataProgram", BM_GenDataProgram)
      ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_CoreStoreLoop", BM_CoreStoreLoop)
      ->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_LockCheck/empty", BM_LockCheck, false)
      ->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_LockCheck/full", BM_LockCheck, true)
      ->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&Argc, Argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)sys::fs::remove_directories(ScratchRoot, true);

  if (GenDataSeconds > 0 && CoreLoopSeconds > 0)
    std::printf("RATIO stress_gendata_vs_core %.3f\n", CoreLoopSeconds / GenDataSeconds);
  if (LockCheckFullSeconds > 0 && LockCheckEmptySeconds > 0)
    std::printf("RATIO stress_lockcheck_full_vs_empty %.3f\n",
                LockCheckEmptySeconds / LockCheckFullSeconds);
  return 0;
}
