// The statistics walk and visits: counts, edges, data, schemas, trees and the
// extra counters, on small hand-made graphs and on a very deep one.
#include "InspectTestSupport.h"

#include "vorn/cas/TreeSchema.h"
#include "vorn/inspect/StatsCollector.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::inspect::testing;
using mccasformats::v1::BlockKind;

namespace {

struct StatsRun {
  std::unique_ptr<StatsCollector> Collector;
  std::string Report;

  KindStats kind(std::string_view Name) const {
    auto It = Collector->getStats().find(Name);
    return It == Collector->getStats().end() ? KindStats() : It->second;
  }
};

StatsRun collect(ObjectStore &CAS, const std::vector<ObjectRef> &Tops,
            StatsCollector::FormatType Format = StatsCollector::Pretty) {
  std::vector<ObjectProxy> TopLevel;
  for (ObjectRef R : Tops)
    TopLevel.push_back(cantFail(CAS.getProxy(R)));
  StatsRun R{std::make_unique<StatsCollector>(CAS, Format), ""};
  ExitOnError ExitOnErr("stats test: ");
  R.Collector->visitPostOrder(ExitOnErr, R.Collector->collectPostOrder(ExitOnErr, TopLevel));
  raw_string_ostream OS(R.Report);
  R.Collector->printStats(TopLevel, OS);
  return R;
}

void expectKind(const StatsRun &R, std::string_view Name, uint64_t Count, uint64_t Parents,
                uint64_t Children, uint64_t Data) {
  KindStats K = R.kind(Name);
  EXPECT_EQ(K.Count, Count) << Name;
  EXPECT_EQ(K.Parents, Parents) << Name;
  EXPECT_EQ(K.Children, Children) << Name;
  EXPECT_EQ(K.Data, Data) << Name;
}

TEST(StatsCollector, EdgesAndSharing) {
  auto CAS = createInMemoryCAS();
  ObjectRef Leaf = storeOrDie(*CAS, "leaf");
  ObjectRef Twice = storeOrDie(*CAS, "twice", {Leaf, Leaf});
  ObjectRef Other = storeOrDie(*CAS, "other", {Leaf});
  ObjectRef Top = storeOrDie(*CAS, "top", {Twice, Other});
  // Top given twice is visited once and has no incoming edge.
  StatsRun R = collect(*CAS, {Top, Top});
  // Leaf: counted once, 3 incoming edges (2 from Twice, 1 from Other).
  expectKind(R, "builtin:node", 4, 0 + 1 + 1 + 3, 2 + 2 + 1 + 0, 3 + 5 + 5 + 4);
  EXPECT_EQ(R.Collector->getStats().size(), 1u);
  EXPECT_EQ(R.Collector->getTotals().Count, 4u);
}

TEST(StatsCollector, TreesAndEntryNameCost) {
  auto CAS = createInMemoryCAS();
  TreeSchema Trees(*CAS);
  ObjectRef File = storeOrDie(*CAS, "file");
  ObjectRef Empty = cantFail(Trees.create(std::vector<NamedTreeEntry>{})).getRef();
  std::vector<NamedTreeEntry> Entries;
  std::vector<std::string> Names;
  for (size_t Len = 1; Len <= 11; ++Len)
    Names.push_back(std::string(Len, static_cast<char>('a' + Len)));
  for (const std::string &N : Names)
    Entries.emplace_back(File, TreeEntryKind::Regular, N);
  Entries.emplace_back(Empty, TreeEntryKind::Tree, "sub");
  ObjectRef Root = cantFail(Trees.create(Entries)).getRef();

  StatsRun R = collect(*CAS, {Root});
  // Names of 1-3 bytes cost 16, 4-7 cost 20, 8-11 cost 24; "sub" costs 16.
  uint64_t Data = 3 * 16 + 4 * 20 + 4 * 24 + 16;
  // The empty tree adds a count and its one incoming edge, nothing else.
  expectKind(R, "builtin:tree", 2, 1, 12, Data);
  expectKind(R, "builtin:node", 1, 11, 0, 4);
}

TEST(StatsCollector, SchemasFollowRootsAndMembership) {
  auto CAS = createInMemoryCAS();
  mccasformats::v1::MCSchema Schema(*CAS);
  TreeSchema Trees(*CAS);
  // Below an MC root: a block, an object the schema rejects (its kind byte
  // is not one), and below that a block-looking object that is no root.
  ObjectRef Orphan = storeBlock(*CAS, BlockKind::Data, "o");
  ObjectRef Foreign = storeOrDie(*CAS, std::string("\xee" "foreign", 8), {Orphan});
  ObjectRef Sec = storeBlock(*CAS, BlockKind::Section, std::string(9, '\x00'), {Foreign});
  ObjectRef Root = storeRoot(*CAS, Schema, "t", {Sec});
  // A tree entry that is a root is root-tested again below the tree.
  ObjectRef Tree =
      cantFail(Trees.create(std::vector<NamedTreeEntry>{
          NamedTreeEntry(Root, TreeEntryKind::Regular, "obj")})).getRef();

  StatsRun R = collect(*CAS, {Tree});
  expectKind(R, "builtin:tree", 1, 0, 1, 16);
  expectKind(R, "mc:assembler", 1, 1, 2, 3);
  expectKind(R, "mc:section", 1, 1, 1, 10);
  // Foreign, Orphan and the root-type node are generic objects.
  KindStats Node = R.kind("builtin:node");
  EXPECT_EQ(Node.Count, 3u);
  EXPECT_EQ(Node.Parents, 3u);
  EXPECT_EQ(R.kind("mc:data").Count, 0u);
  // Only MC objects feed the extra counters.
  EXPECT_EQ(R.Collector->getSecRefSize(), 9u);
  EXPECT_EQ(R.Collector->getNumTinyObjects(), 0u);
}

TEST(StatsCollector, TinyObjectsAndReferenceSizes) {
  auto CAS = createInMemoryCAS();
  mccasformats::v1::MCSchema Schema(*CAS);
  size_t HashSize = 32;
  // Leaves with payloads of 0, hash+7 (tiny) and hash+8 bytes (not tiny).
  ObjectRef Tiny0 = storeBlock(*CAS, BlockKind::Data, "");
  ObjectRef Tiny39 = storeBlock(*CAS, BlockKind::Data, std::string(HashSize + 7, 'a'));
  ObjectRef Big40 = storeBlock(*CAS, BlockKind::Data, std::string(HashSize + 8, 'b'));
  // Sections with 1 and 10 bytes of data; atoms with 2 bytes.
  ObjectRef Sec1 = storeBlock(*CAS, BlockKind::Section, "", {Tiny0});
  ObjectRef Sec10 = storeBlock(*CAS, BlockKind::Section, std::string(9, '\x00'), {Tiny39});
  ObjectRef Atom = storeBlock(*CAS, BlockKind::Atom, std::string(1, '\0'), {Big40});
  ObjectRef Root = storeRoot(*CAS, Schema, "t", {Sec1, Sec10, Atom});
  StatsRun R = collect(*CAS, {Root});
  EXPECT_EQ(R.Collector->getNumTinyObjects(), 2u);
  EXPECT_EQ(R.Collector->getSecRefSize(), 9u);
  EXPECT_EQ(R.Collector->getAtomRefSize(), 1u);
  expectKind(R, "mc:data", 3, 3, 0, 1 + 40 + 41);
}

TEST(StatsCollector, DeepChainWithoutRecursion) {
  // A chain deep enough that a walk taking even 24 bytes of call stack a
  // level (a return address and two saved registers) overflows an 8 MiB
  // stack: the walk's stack is a vector, so depth costs memory, not frames.
  constexpr uint64_t N = 500000;
  auto CAS = createInMemoryCAS();
  ObjectRef Ref = storeOrDie(*CAS, "0");
  for (uint64_t I = 1; I < N; ++I)
    Ref = storeOrDie(*CAS, std::to_string(I), {Ref});
  StatsRun R = collect(*CAS, {Ref});
  KindStats K = R.kind("builtin:node");
  EXPECT_EQ(K.Count, N);
  EXPECT_EQ(K.Parents, N - 1);
  EXPECT_EQ(K.Children, N - 1);
}

TEST(StatsCollectorDeathTest, DamageEndsTheRunWithTheBanner) {
  auto CAS = std::make_unique<DamagedStore>();
  ObjectRef Lost = storeOrDie(*CAS, "lost");
  ObjectRef Top = storeOrDie(*CAS, "top", {Lost});
  CAS->failLoad(Lost);
  ObjectRef A = storeOrDie(*CAS, "a");
  ObjectRef B = storeOrDie(*CAS, "b", {A});
  CAS->rewire(A, {B});

  struct Case {
    ObjectRef Top;
    std::string Message;
  };
  const Case Cases[] = {
      {Top, "damaged record of " + idOf(*CAS, Lost)},
      {B, idOf(*CAS, B) + " is reachable from itself \\(damaged store\\)"},
  };
  for (const Case &C : Cases) {
    std::vector<ObjectProxy> TopLevel{cantFail(CAS->getProxy(C.Top))};
    EXPECT_EXIT(
        {
          computeStats(*CAS, TopLevel, StatsCollector::Pretty, outs());
          outs().flush();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1),
        "Collecting object stats...\nvorn-materialize: compute-stats: .*" + C.Message);
  }
}

} // namespace
