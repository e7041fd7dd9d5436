// Every fixture comes back byte for byte; DWARF sections rebuild from their
// blocks; objects that share a header share blocks.
#include "MachOReader.h"
#include "TestSupport.h"
#include "vorn/mccas/DebugBlocks.h"
#include "vorn/mccas/MCCASReader.h"
#include "vorn/mccas/ObjectFileIngest.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::mccasformats::v1;
using namespace vorn::mccasformats::v1::testing;

namespace {

// Ingests each fixture object into an in-memory store and checks the resulting block graph: the
// rebuilt bytes, the first block of each section, the string and line data gathered from blocks,
// the kinds in use, and the sharing between two objects. SetUp loads the fixture list before each
// test body and fails on an empty one, so loops over it can't pass without checking anything. Each
// test gets its own store and schema, while the objects ingested within one test share them.
// Schema is built from *CAS, so CAS has to stay declared before it.
class FixtureTest : public ::testing::Test {
protected:
  void SetUp() override {
    Fixtures = loadFixtures();
    ASSERT_FALSE(Fixtures.empty()) << "no fixtures under " << fixtureDir();
  }
  std::vector<Fixture> Fixtures;
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema{*CAS};
};

TEST_F(FixtureTest, EveryFixtureRebuildsByteForByte) {
  for (const Fixture &F : Fixtures) {
    SCOPED_TRACE(F.MachO);
    std::string Bytes = readFile(F.MachO);
    cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, F.MachO));
    EXPECT_TRUE(Schema.isRootNode(Root));
    // The whole file is compared, so headers and padding between sections must come back as well
    // as the contents.
    EXPECT_EQ(serialize(Schema, Root), Bytes);
  }
}

// Pairs the section ranges of the parsed file with the Section blocks of the loaded body, in
// order, and compares the kind name of each section's first child with the parser's view of that
// section.
TEST_F(FixtureTest, DebugSectionsAndOnlyThoseLeadWithADebugKind) {
  for (const Fixture &F : Fixtures) {
    SCOPED_TRACE(F.MachO);
    std::string Bytes = readFile(F.MachO);
    macho::File File = cantFail(macho::parseFile(Bytes, F.MachO));
    cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, F.MachO));
    std::vector<MCObjectProxy> Pieces =
        cantFail(loadObjectBody(cantFail(MCObjectProxy::get(Schema, Root))));
    // Next is not reset between ranges, so the Section blocks must come in the same order as the
    // section ranges.
    size_t Next = 0, NumDebug = 0;
    for (const macho::FileRange &R : File.Ranges) {
      if (R.Kind != macho::FileRange::SectionContents)
        continue;
      // Pieces of other kinds may lie in between. The bound is tested first, so Pieces is not
      // indexed past its end.
      while (Next < Pieces.size() && Pieces[Next].getKind() != BlockKind::Section)
        ++Next;
      ASSERT_LT(Next, Pieces.size());
      const macho::Section &S = File.Sections[R.Index];
      MCObjectProxy First = cantFail(Pieces[Next++].getChild(0));
      bool Debug = First.getKindString().find("debug") != std::string_view::npos;
      EXPECT_EQ(Debug, S.isDebug()) << S.getName() << " leads with " << First.getKindString();
      NumDebug += Debug;
    }
    // Without this floor, the comparison above would also pass if neither side saw a debug
    // section.
    EXPECT_GE(NumDebug, 4u);
  }
}

/// What the inspection tool rebuilds: string blocks and line tables in walk
/// order (pre-order, payload children for payload-reference kinds).
void collectDwarf(const MCSchema &Schema, const MCObjectProxy &B, MCCASReader &Reader,
                  std::string &Str, std::string &Line) {
  // The payload is appended without a terminator, so the null is added here: a payload of "int"
  // gives four bytes in Str.
  if (B.getKind() == BlockKind::DebugString) {
    Str.append(B.getPayload());
    Str.push_back('\0');
  }
  // The table is written into a buffer of its own through a second reader, which takes just the
  // target from the caller's.
  if (B.getKind() == BlockKind::DebugLineSection) {
    std::vector<char> Out;
    raw_svector_ostream OS(Out);
    MCCASReader LineReader(OS, Reader.getTarget(), Schema);
    cantFail(cantFail(DebugLineSectionRef::get(B)).materialize(LineReader));
    Line.append(Out.begin(), Out.end());
  }
  // For a DIETopLevel block the walk follows only references with an index below
  // UnitOwnReferences.
  std::vector<cas::ObjectRef> Children;
  if (isPayloadReferenceKind(B.getKind()))
    Children = cantFail(decodeReferences(B, B.getPayload()));
  else
    for (size_t I = 0; I < B.getNumReferences(); ++I)
      if (B.getKind() != BlockKind::DIETopLevel || I < UnitOwnReferences)
        Children.push_back(B.getReference(I));
  // No set of visited blocks is kept, unlike in collectBlocks: a block reached twice has to add
  // its bytes twice, or repeated content would be missing from the result.
  for (cas::ObjectRef R : Children)
    if (R != Schema.getRootNodeTypeRef())
      collectDwarf(Schema, cantFail(B.load(R)), Reader, Str, Line);
}

TEST_F(FixtureTest, StringAndLineSectionsRebuildFromTheirBlocks) {
  for (const Fixture &F : Fixtures) {
    SCOPED_TRACE(F.MachO);
    std::string Bytes = readFile(F.MachO);
    macho::File File = cantFail(macho::parseFile(Bytes, F.MachO));
    std::string WantStr, WantLine;
    for (const macho::Section &S : File.Sections) {
      if (S.SectName == "__debug_str")
        WantStr = Bytes.substr(S.Offset, S.Size);
      if (S.SectName == "__debug_line")
        WantLine = Bytes.substr(S.Offset, S.Size);
    }
    // collectDwarf leaves its strings empty when it finds nothing, which would match an
    // expectation that is empty too.
    ASSERT_FALSE(WantStr.empty());
    ASSERT_FALSE(WantLine.empty());
    cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, F.MachO));
    std::string Str, Line;
    // collectDwarf takes just the target from this reader and writes nothing to its stream, hence
    // nulls().
    MCCASReader Reader(nulls(), Triple(File.getTriple()), Schema);
    collectDwarf(Schema, cantFail(MCObjectProxy::get(Schema, Root)), Reader, Str, Line);
    EXPECT_EQ(Str, WantStr);
    EXPECT_EQ(Line, WantLine);
  }
}

TEST_F(FixtureTest, LineTablesAndUnitsAreSplitNotKeptWhole) {
  std::map<std::string, size_t> Kinds;
  for (const Fixture &F : Fixtures) {
    cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, readFile(F.MachO), F.MachO));
    for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef())) {
      // collectBlocks returns a block once per object, but a block shared by two fixtures counts
      // for both. The checks against Fixtures.size() below rely on this.
      ++Kinds[std::string(B.getKindString())];
      // gcc's units, line tables, abbreviations and location lists (with
      // their view pairs) all split exactly.
      if (B.getKind() == BlockKind::DebugInfoSection ||
          B.getKind() == BlockKind::DebugLineSection ||
          B.getKind() == BlockKind::DebugAbbrevSection ||
          B.getKind() == BlockKind::DebugLocSection)
        for (size_t I = 0; I < B.getNumReferences(); ++I) {
          EXPECT_NE(cantFail(B.getChild(I)).getKind(), BlockKind::DebugData)
              << F.MachO << ": " << B.getKindString() << " kept whole";
        }
    }
  }
  // Kinds[K] creates a zero entry for a kind that was not seen, so a missing kind fails the check
  // by name.
  for (const char *K : {"mc:debug_line", "mc:debug_line_header", "mc:debug_DIE_data",
                        "mc:debug_DIE_top_level", "mc:debug_abbrev", "mc:debug_string",
                        "mc:debug_line_string", "mc:atom",
                        "mc:debug_DIE_address_data", "mc:debug_address_table", "mc:debug_loc",
                        "mc:debug_loc_distinct_data"})
    EXPECT_GT(Kinds[K], 0u) << K;
  // Every fixture is stored with coded, position-independent structures, not
  // a coarser fallback.
  for (const char *K : {"mc:load_commands", "mc:symbol_entries_coded"})
    EXPECT_EQ(Kinds[K], Fixtures.size()) << K;
  // Nor with blocks that only wrap those: each would cost a record more on
  // every change of the object.
  for (const char *K : {"mc:symbol_table", "mc:load_command_distinct_data"})
    EXPECT_EQ(Kinds[K], 0u) << K;
  // A lower bound, unlike the exact counts above: more than one such block per object is accepted.
  EXPECT_GE(Kinds["mc:relocations_coded"], Fixtures.size());
}

TEST_F(FixtureTest, ObjectsSharingAHeaderShareBlocks) {
  // Two objects of one build, both including the same header.
  std::vector<const Fixture *> Pair;
  for (const Fixture &F : Fixtures)
    if (F.Variant == Fixtures[0].Variant && Pair.size() < 2 &&
        (F.MachO.ends_with("/area.o") || F.MachO.ends_with("/geometry.o")))
      Pair.push_back(&F);
  ASSERT_EQ(Pair.size(), 2u);
  // The schema is a parameter so that the same object can be measured in a separate store as well
  // as in the shared one.
  auto Blocks = [&](MCSchema &S, const Fixture &F) {
    cas::ObjectProxy Root = cantFail(ingestObjectFile(S, readFile(F.MachO), F.MachO));
    return collectBlocks(S, Root.getRef());
  };
  // The empty store gives the block count of the second object on its own. Only the number is
  // used, as references are compared within one store.
  std::unique_ptr<cas::ObjectStore> Fresh = cas::createInMemoryCAS();
  MCSchema Alone(*Fresh);
  size_t SecondAlone = Blocks(Alone, *Pair[1]).size();

  std::set<cas::ObjectRef> First;
  for (const MCObjectProxy &B : Blocks(Schema, *Pair[0]))
    First.insert(B.getRef());
  size_t New = 0;
  std::set<std::string> SharedKinds;
  for (const MCObjectProxy &B : Blocks(Schema, *Pair[1])) {
    if (First.count(B.getRef()))
      SharedKinds.insert(std::string(B.getKindString()));
    else
      ++New;
  }
  // Integer form of "less than three quarters": with 100 blocks alone, 74 new ones pass (296 <
  // 300) and 75 fail (300 < 300).
  EXPECT_LT(New * 4, SecondAlone * 3) << New << " new of " << SecondAlone;
  for (const char *K : {"mc:debug_string", "mc:debug_DIE_data", "mc:data"})
    EXPECT_TRUE(SharedKinds.count(K)) << K;
  // The same object again adds nothing.
  size_t Before = First.size();
  for (const MCObjectProxy &B : Blocks(Schema, *Pair[0]))
    First.insert(B.getRef());
  EXPECT_EQ(First.size(), Before);
}

} // namespace
