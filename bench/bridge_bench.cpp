// The cost of the plug-in boundary: storing and loading 1 KiB objects through
// the dlopen'd vncas_ exports against the same work done directly on the core
// store (UnifiedOnDiskCache / OnDiskGraphDB) with the same SHA-1 digests, from
// one thread and from one thread per core.
//
// Prints "RATIO bridge_<op>_vs_core_<threads> <core time / bridge time>"; a
// ratio of 1 means the boundary costs nothing, 0.8 means 20% more time.
#include "BenchSupport.h"
#include "PluginLoader.h"

#include "vornbridge/vornbridge.h"

#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/support/SHA1.h"
#include "vorn/support/ThreadPool.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace vorn;
using namespace vorn::cas::ondisk;
using namespace vorn::bench;

namespace {

constexpr size_t ObjectSize = 1024;
constexpr int64_t StoreIterations = 20000;
constexpr int64_t LoadIterations = 200000;
constexpr size_t LoadSetSize = 4096;
/// Side-by-side runs of each comparison.
constexpr int Rounds = 7;

const Plugin &bridge() { return plugin(VORN_BENCH_LIB_DIR); }

// --- Scratch stores -------------------------------------------------------

/// The benchmark's scratch directory, made on first use.
const std::string &scratchRoot() {
  static std::string Root = [] {
    const char *Base = std::getenv("TMPDIR");
    std::string T = std::string(Base && *Base ? Base : "/tmp") + "/vorn-bridge-bench.XXXXXX";
    if (!mkdtemp(T.data())) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return T;
  }();
  return Root;
}

/// A fresh store directory for each run.
std::string scratchDir(const char *Name) {
  static std::atomic<int> Serial{0};
  return scratchRoot() + "/" + Name + "-" + std::to_string(Serial++);
}

void removeScratch() {
  std::error_code EC;
  std::filesystem::remove_all(scratchRoot(), EC);
}

std::unique_ptr<UnifiedOnDiskCache> openCore(const std::string &Path) {
  auto C = UnifiedOnDiskCache::open(Path, std::nullopt, "SHA1", 20, FaultInPolicy::FullTree);
  if (!C) {
    std::fprintf(stderr, "vorn_bridge_bench: %s\n", toString(C.takeError()).c_str());
    std::exit(1);
  }
  return std::move(*C);
}

vncas_cas_handle openBridge(const std::string &Path) { return openPluginStore(bridge(), Path); }

// --- The same object work on both sides -----------------------------------

/// A 1 KiB object that no earlier iteration stored: a fixed pattern with a
/// fresh serial number in front, cheap enough not to blur the comparison.
struct ObjectData {
  char Bytes[ObjectSize];
  explicit ObjectData(uint64_t Serial) {
    static const std::array<char, ObjectSize> Pattern = [] {
      std::array<char, ObjectSize> P;
      for (size_t I = 0; I != ObjectSize; ++I)
        P[I] = char('a' + (I * 7) % 26);
      return P;
    }();
    std::memcpy(Bytes, Pattern.data(), ObjectSize);
    std::memcpy(Bytes, &Serial, sizeof(Serial));
  }
};

std::atomic<uint64_t> NextSerial{1};

/// The digest the plug-in computes for an object without references.
SHA1::Digest digestOf(const char *Data, size_t Size) {
  SHA1 H;
  uint8_t Word[8] = {};
  H.update(std::span<const uint8_t>(Word, 8));
  for (unsigned I = 0; I != 8; ++I)
    Word[I] = uint8_t(uint64_t(Size) >> (8 * I));
  H.update(std::span<const uint8_t>(Word, 8));
  H.update(std::string_view(Data, Size));
  return H.final();
}

ObjectID coreStore(OnDiskGraphDB &DB, const ObjectData &D) {
  SHA1::Digest Digest = digestOf(D.Bytes, ObjectSize);
  ObjectID ID = cantFail(DB.getReference(Digest));
  cantFail(DB.store(ID, {}, std::span<const char>(D.Bytes, ObjectSize)));
  return ID;
}

vncas_objectid bridgeStore(vncas_cas_handle H, const ObjectData &D) {
  vncas_objectid ID{0};
  char *Message = nullptr;
  if (bridge().store(H, vncas_data{D.Bytes, ObjectSize}, nullptr, 0, &ID, &Message)) {
    std::fprintf(stderr, "vorn_bridge_bench: store: %s\n", Message ? Message : "");
    std::exit(1);
  }
  return ID;
}

// One store per benchmark run, shared by its threads; set up by thread 0.
struct CoreFixture {
  std::string Path;
  std::unique_ptr<UnifiedOnDiskCache> Cache;
  std::vector<ObjectID> Loadable;
};
struct BridgeFixture {
  std::string Path;
  vncas_cas_handle Handle = nullptr;
  std::vector<vncas_objectid> Loadable;
};
CoreFixture Core;
BridgeFixture PluginStore;

/// The objects that the load runs read: stored once, then opened by every
/// core and bridge run alike, so both read the very same mapped pages.
struct LoadSet {
  std::string Path;
  std::vector<uint64_t> IDs;
};
const LoadSet &loadSet() {
  static LoadSet Set = [] {
    LoadSet S;
    S.Path = scratchDir("loads");
    std::unique_ptr<UnifiedOnDiskCache> Cache = openCore(S.Path);
    for (size_t I = 0; I != LoadSetSize; ++I)
      S.IDs.push_back(coreStore(Cache->getGraphDB(), ObjectData(NextSerial++)).getOpaqueData());
    return S;
  }();
  return Set;
}

void removeUnlessShared(const std::string &Path) {
  if (Path == loadSet().Path)
    return;
  std::error_code EC;
  std::filesystem::remove_all(Path, EC);
}

// Setup and teardown run once per benchmark run, whatever its thread count.
// Store runs start from an empty store each time.
void setUpCoreStore(const benchmark::State &) {
  Core.Path = scratchDir("core");
  Core.Cache = openCore(Core.Path);
}
void setUpCoreLoad(const benchmark::State &) {
  Core.Path = loadSet().Path;
  Core.Cache = openCore(Core.Path);
  Core.Loadable.clear();
  for (uint64_t ID : loadSet().IDs)
    Core.Loadable.push_back(ObjectID::fromOpaqueData(ID));
}
void tearDownCore(const benchmark::State &) {
  Core.Cache.reset();
  removeUnlessShared(Core.Path);
}

void setUpBridgeStore(const benchmark::State &) {
  PluginStore.Path = scratchDir("bridge");
  PluginStore.Handle = openBridge(PluginStore.Path);
}
void setUpBridgeLoad(const benchmark::State &) {
  PluginStore.Path = loadSet().Path;
  PluginStore.Handle = openBridge(PluginStore.Path);
  PluginStore.Loadable.clear();
  for (uint64_t ID : loadSet().IDs)
    PluginStore.Loadable.push_back(vncas_objectid{ID});
}
void tearDownBridge(const benchmark::State &) {
  bridge().dispose(PluginStore.Handle);
  PluginStore.Handle = nullptr;
  removeUnlessShared(PluginStore.Path);
}

void BM_CoreStore(benchmark::State &State) {
  OnDiskGraphDB &DB = Core.Cache->getGraphDB();
  for (auto _ : State)
    benchmark::DoNotOptimize(coreStore(DB, ObjectData(NextSerial++)));
}

void BM_BridgeStore(benchmark::State &State) {
  vncas_cas_handle H = PluginStore.Handle;
  for (auto _ : State)
    benchmark::DoNotOptimize(bridgeStore(H, ObjectData(NextSerial++)));
}

void BM_CoreLoad(benchmark::State &State) {
  OnDiskGraphDB &DB = Core.Cache->getGraphDB();
  size_t I = size_t(State.thread_index()) * 977;
  for (auto _ : State) {
    ObjectID ID = Core.Loadable[I++ % Core.Loadable.size()];
    auto L = DB.load(ID);
    if (!L || !*L) {
      consumeError(L.takeError());
      State.SkipWithError("core load failed");
      break;
    }
    benchmark::DoNotOptimize(DB.getObjectData(**L).data());
  }
}

void BM_BridgeLoad(benchmark::State &State) {
  const Plugin &B = bridge();
  vncas_cas_handle H = PluginStore.Handle;
  size_t I = size_t(State.thread_index()) * 977;
  for (auto _ : State) {
    vncas_objectid ID = PluginStore.Loadable[I++ % PluginStore.Loadable.size()];
    vncas_loaded_object L;
    if (B.load(H, ID, &L, nullptr) != VNCAS_LOOKUP_FOUND) {
      State.SkipWithError("bridge load failed");
      break;
    }
    benchmark::DoNotOptimize(B.getData(H, L).bytes);
  }
}

} // namespace

int main(int Argc, char **Argv) {
  int Cores = int(getHardwareConcurrency());
  struct Pair {
    std::string Op;
    void (*CoreFn)(benchmark::State &);
    void (*BridgeFn)(benchmark::State &);
    void (*CoreSetUp)(const benchmark::State &);
    void (*BridgeSetUp)(const benchmark::State &);
    int64_t Iterations;
  };
  const Pair Pairs[] = {
      {"store", BM_CoreStore, BM_BridgeStore, setUpCoreStore, setUpBridgeStore, StoreIterations},
      {"load", BM_CoreLoad, BM_BridgeLoad, setUpCoreLoad, setUpBridgeLoad, LoadIterations},
  };
  std::vector<int> ThreadCounts = {1};
  if (Cores > 1)
    ThreadCounts.push_back(Cores);
  // Core and bridge runs alternate, each on a fresh store.
  for (const Pair &P : Pairs)
    for (int Threads : ThreadCounts)
      for (int Round = 0; Round != Rounds; ++Round) {
        // The same total work, split over the threads.
        int64_t PerThread = std::max<int64_t>(1, P.Iterations / Threads);
        auto *C = benchmark::RegisterBenchmark(("core_" + P.Op).c_str(), P.CoreFn);
        auto *B = benchmark::RegisterBenchmark(("bridge_" + P.Op).c_str(), P.BridgeFn);
        C->Setup(P.CoreSetUp)->Teardown(tearDownCore);
        B->Setup(P.BridgeSetUp)->Teardown(tearDownBridge);
        for (auto *Bm : {C, B})
          Bm->Threads(Threads)->Iterations(PerThread)->UseRealTime();
      }

  benchmark::Initialize(&Argc, Argv);
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  removeScratch();

  for (const Pair &P : Pairs)
    for (int Threads : ThreadCounts) {
      std::string Name = "bridge_" + P.Op + "_vs_core_" +
                         (Threads == 1 ? std::string("1t") : std::to_string(Threads) + "t");
      printRatio(Name, medianRatio(Reporter.times("core_" + P.Op, Threads),
                                   Reporter.times("bridge_" + P.Op, Threads)));
    }
  return 0;
}
