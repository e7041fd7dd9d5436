// vorn-inspect's two heavy paths against their floors, on an on-disk store:
//
//   - statistics over a graph of more than a million objects against a plain
//     traversal that loads each object once (same visited table):
//       RATIO inspect_stats_time_over_traversal   stats time / traversal time
//       RATIO inspect_stats_bytes_per_object      peak memory growth / objects
//   - the block listing of one large object against writing the same lines
//     with no store access:
//       RATIO inspect_listing_time_over_plain_write
//
// Time ratios are medians over rounds run side by side.
#include "BenchSupport.h"
#include "NodeStateMap.h"

#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/cas/TreeSchema.h"
#include "vorn/inspect/BlockPrinter.h"
#include "vorn/inspect/StatsCollector.h"
#include "vorn/mccas/BlockKinds.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/VBR8.h"
#include "vorn/support/Error.h"
#include "vorn/support/raw_ostream.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <malloc.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::bench;
using mccasformats::v1::BlockKind;

namespace {

/// Files of the statistics graph and their shape: 32 x (root, group, 1024
/// sections of 16 atoms, each atom over one data block of its own and one of
/// a shared pool) = 1.09M objects.
constexpr unsigned NumFiles = 32;
constexpr unsigned SectionsPerFile = 1024;
constexpr unsigned AtomsPerSection = 16;
constexpr unsigned SharedPool = 4096;
/// The listed object: 2048 sections of 32 atoms, about 133k lines.
constexpr unsigned ListSections = 2048;
constexpr unsigned ListAtoms = 32;
constexpr int Rounds = 5;

ExitOnError ExitOnErr("vorn_inspect_bench: ");

std::string Scratch;
std::shared_ptr<ObjectStore> CAS;
std::vector<ObjectProxy> StatsTop;
std::vector<ObjectRef> ListRoots;

std::string blockData(BlockKind Kind, std::string_view Payload) {
  std::string D(1, static_cast<char>(Kind));
  D.append(Payload);
  return D;
}

/// A payload listing references 0 .. N-1.
std::string allIndices(size_t N) {
  std::string P;
  for (size_t I = 0; I < N; ++I)
    mccasformats::v1::encodeVBR8(static_cast<uint32_t>(I), P);
  return P;
}

ObjectRef store(BlockKind Kind, std::string_view Payload, const std::vector<ObjectRef> &Refs) {
  return ExitOnErr(CAS->store(Refs, blockData(Kind, Payload)));
}

/// One object file's graph: root -> group -> sections -> atoms -> data.
ObjectRef buildFile(const mccasformats::v1::MCSchema &Schema, unsigned File, unsigned Sections,
                    unsigned Atoms, const std::vector<ObjectRef> &Shared) {
  std::vector<ObjectRef> SectionRefs;
  std::string AtomPayload = allIndices(2);
  for (unsigned S = 0; S < Sections; ++S) {
    std::vector<ObjectRef> AtomRefs;
    for (unsigned A = 0; A < Atoms; ++A) {
      unsigned N = (File * Sections + S) * Atoms + A;
      ObjectRef Data = store(BlockKind::Data, "bytes of atom " + std::to_string(N) + " in file " +
                                                  std::to_string(File),
                             {});
      ObjectRef Pooled = Shared.empty() ? Data : Shared[N % Shared.size()];
      AtomRefs.push_back(store(BlockKind::Atom, AtomPayload, {Data, Pooled}));
    }
    SectionRefs.push_back(store(BlockKind::Section, allIndices(Atoms), AtomRefs));
  }
  ObjectRef Group = store(BlockKind::Group, allIndices(Sections), SectionRefs);
  std::string Root;
  std::string Triple = "x86_64-apple-macosx14.0.0";
  mccasformats::v1::encodeVBR8(static_cast<uint32_t>(Triple.size()), Root);
  Root += Triple + std::to_string(File);
  return store(BlockKind::Assembler, Root, {Schema.getRootNodeTypeRef(), Group});
}

void buildStore() {
  char Templ[] = "/tmp/vorn-inspect-bench.XXXXXX";
  if (!::mkdtemp(Templ)) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  Scratch = Templ;
  CAS = ExitOnErr(createCASFromIdentifier(Scratch + "/store"));
  mccasformats::v1::MCSchema Schema(*CAS);
  std::vector<ObjectRef> Shared;
  for (unsigned I = 0; I < SharedPool; ++I)
    Shared.push_back(store(BlockKind::Data, "shared " + std::to_string(I), {}));
  TreeSchema Trees(*CAS);
  std::vector<std::string> Names;
  std::vector<ObjectRef> Roots;
  for (unsigned F = 0; F < NumFiles; ++F) {
    Roots.push_back(buildFile(Schema, F, SectionsPerFile, AtomsPerSection, Shared));
    Names.push_back("obj" + std::to_string(F) + ".o");
  }
  std::vector<NamedTreeEntry> Entries;
  for (unsigned F = 0; F < NumFiles; ++F)
    Entries.emplace_back(Roots[F], TreeEntryKind::Regular, Names[F]);
  TreeProxy Tree = ExitOnErr(Trees.create(Entries));
  StatsTop.push_back(Tree.getObject());
  ListRoots.push_back(buildFile(Schema, NumFiles, ListSections, ListAtoms, {}));
}

/// The floor of the statistics: every object loaded once, its references
/// followed, with the same visited table.
size_t plainTraversal() {
  inspect_detail::NodeStateMap Seen;
  std::vector<ObjectRef> Stack;
  for (const ObjectProxy &P : StatsTop)
    Stack.push_back(P.getRef());
  size_t Visited = 0;
  uint64_t Bytes = 0;
  while (!Stack.empty()) {
    ObjectRef Ref = Stack.back();
    Stack.pop_back();
    uint64_t &State = Seen.getOrInsert(Ref.getInternalRef());
    if (State & inspect_detail::NodeStateMap::DoneBit)
      continue;
    State |= inspect_detail::NodeStateMap::DoneBit;
    ObjectProxy Object = ExitOnErr(CAS->getProxy(Ref));
    ++Visited;
    Bytes += Object.getData().size();
    ExitOnErr(Object.forEachReference([&](ObjectRef Child) {
      if (!Seen.isDone(Child.getInternalRef()))
        Stack.push_back(Child);
      return Error::success();
    }));
  }
  benchmark::DoNotOptimize(Bytes);
  return Visited;
}

/// The statistics step as the tool runs it, the report going nowhere.
uint64_t statistics() {
  ExitOnError StatsErr("vorn-materialize: compute-stats: ");
  StatsCollector Collector(*CAS, StatsCollector::Pretty);
  std::vector<StatsCollector::PostOrderItem> PostOrder =
      Collector.collectPostOrder(StatsErr, StatsTop);
  Collector.visitPostOrder(StatsErr, PostOrder);
  Collector.printStats(StatsTop, nulls());
  return Collector.getTotals().Count;
}

void BM_Traversal(benchmark::State &State) {
  for (auto _ : State)
    benchmark::DoNotOptimize(plainTraversal());
}

void BM_Statistics(benchmark::State &State) {
  uint64_t Count = 0;
  for (auto _ : State)
    Count = statistics();
  State.counters["objects"] = static_cast<double>(Count);
}

/// Block lines as the printer writes them, from IDs read beforehand.
struct PlainLine {
  unsigned Indent;
  std::string_view Kind;
  CASID ID;
};
std::vector<PlainLine> PlainLines;

void collectPlainLines(ObjectRef Ref, unsigned Indent, const mccasformats::v1::MCSchema &Schema) {
  if (Ref == Schema.getRootNodeTypeRef())
    return;
  ObjectProxy P = ExitOnErr(CAS->getProxy(Ref));
  auto Kind = static_cast<BlockKind>(P.getData()[0]);
  PlainLines.push_back({Indent, mccasformats::v1::getKindName(Kind), CAS->getID(Ref)});
  // Every block of the listed graph lists all its references in order.
  ExitOnErr(P.forEachReference([&](ObjectRef C) {
    collectPlainLines(C, Indent + 2, Schema);
    return Error::success();
  }));
}

void BM_Listing(benchmark::State &State) {
  std::error_code EC;
  raw_fd_ostream Null("/dev/null", EC);
  for (auto _ : State) {
    inspect::BlockPrinter Printer({}, *CAS, Null);
    inspect::CASDWARFObject View = ExitOnErr(Printer.collectDwarfSections(ListRoots[0]));
    ExitOnErr(Printer.printObject(ListRoots[0], View, nullptr));
  }
  Null.flush();
}

void BM_PlainWrite(benchmark::State &State) {
  std::error_code EC;
  raw_fd_ostream Null("/dev/null", EC);
  for (auto _ : State) {
    for (const PlainLine &L : PlainLines) {
      Null.indent(L.Indent);
      Null << L.Kind;
      if (L.Kind.size() < 15)
        Null.indent(static_cast<unsigned>(15 - L.Kind.size()));
      Null << ' ' << L.ID << " \n";
    }
    Null << "\n";
  }
  Null.flush();
}

uint64_t statusKiB(const char *Field) {
  std::ifstream In("/proc/self/status");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind(Field, 0) == 0)
      return std::strtoull(Line.c_str() + std::string_view(Field).size(), nullptr, 10);
  return 0;
}

/// Peak memory growth of one statistics run per object visited. The store's
/// pages are made resident first (a traversal), so only the collector's own
/// memory counts; the peak is reset to the current size before the run.
std::optional<double> statsBytesPerObject() {
  plainTraversal();
  ::malloc_trim(0);
  {
    std::ofstream Reset("/proc/self/clear_refs");
    Reset << "5";
    if (!Reset.good())
      return std::nullopt;
  }
  uint64_t Before = statusKiB("VmRSS:");
  uint64_t Objects = statistics();
  uint64_t Peak = statusKiB("VmHWM:");
  if (Objects == 0 || Peak < Before)
    return std::nullopt;
  return double(Peak - Before) * 1024.0 / double(Objects);
}

} // namespace

int main(int Argc, char **Argv) {
  buildStore();
  {
    mccasformats::v1::MCSchema Schema(*CAS);
    collectPlainLines(ListRoots[0], 0, Schema);
  }
  std::printf("# statistics graph: %zu objects; listing: %zu lines\n", plainTraversal(),
              PlainLines.size());
  std::optional<double> BytesPerObject = statsBytesPerObject();

  for (int Round = 0; Round < Rounds; ++Round) {
    benchmark::RegisterBenchmark("traversal", BM_Traversal)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark("statistics", BM_Statistics)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark("plain_write", BM_PlainWrite)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark("listing", BM_Listing)->Iterations(3)->UseRealTime();
  }
  benchmark::Initialize(&Argc, Argv);
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();

  StatsTop.clear();
  CAS.reset();
  std::string Cmd = "rm -rf '" + Scratch + "'";
  (void)std::system(Cmd.c_str());

  printRatio("inspect_stats_time_over_traversal",
             medianRatio(Reporter.times("statistics"), Reporter.times("traversal")));
  printRatio("inspect_stats_bytes_per_object", BytesPerObject);
  printRatio("inspect_listing_time_over_plain_write",
             medianRatio(Reporter.times("listing"), Reporter.times("plain_write")));
  return 0;
}
