// visitDebugInfo against GNU readelf's view of the fixtures' ELF sources.
#include "Coding.h"
#include "MachOReader.h"
#include "TestSupport.h"
#include "vorn/dwarf/Dwarf.h"
#include "vorn/mccas/DebugBlocks.h"
#include "vorn/mccas/ObjectFileIngest.h"
#include "vorn/testing/Readelf.h"

#include <cstdio>
#include <optional>
#include <gtest/gtest.h>
#include <regex>

using namespace vorn;
using namespace vorn::mccasformats::v1;
using namespace vorn::mccasformats::v1::testing;

namespace {

/// readelf spells a few names its own way.
std::string canonicalName(std::string Name) {
  // Built on the first call and kept for later ones. A name without an entry is returned
  // unchanged, so spellings that already agree need no line here.
  static const std::map<std::string, std::string> Aliases = {
      {"DW_TAG_template_type_param", "DW_TAG_template_type_parameter"},
      {"DW_TAG_template_value_param", "DW_TAG_template_value_parameter"},
  };
  auto It = Aliases.find(Name);
  return It == Aliases.end() ? Name : It->second;
}

// A run that yields no value becomes an empty string, so a caller can't tell a failed run from an
// empty dump. The tests below therefore assert that some text or some DIEs came back before
// trusting a comparison.
std::string readelfDump(const std::string &What, const std::string &Path) {
  return vorn::testing::runReadelf({"-W", "-wN", "--debug-dump=" + What}, Path).value_or("");
}

// The common form to which both readelf's text and the visitor's callbacks are reduced. The tree
// is flattened in document order with Depth standing for nesting, so comparing two lists element
// by element also compares their shape.
struct DIE {
  unsigned Depth = 0;
  uint64_t Code = 0;
  std::string Tag;
  std::vector<std::string> Attrs; // "DW_AT_name DW_FORM_strp"
  bool operator==(const DIE &O) const {
    return Depth == O.Depth && Code == O.Code && Tag == O.Tag && Attrs == O.Attrs;
  }
};

// Lets a failed ASSERT_EQ print both DIEs in readable form.
std::ostream &operator<<(std::ostream &OS, const DIE &D) {
  OS << "<" << D.Depth << "> " << D.Code << " " << D.Tag << " {";
  for (const std::string &A : D.Attrs)
    OS << " " << A << ";";
  return OS << " }";
}

/// The DIEs of Elf as readelf shows them, each with its declaration's
/// attributes ("DW_AT_x DW_FORM_y") from readelf's abbreviation tables.
std::vector<DIE> readelfDIEs(const std::string &Elf) {
  using namespace vorn::testing;
  // Keyed by table offset first and code second, because abbreviation codes are unique only within
  // one table: code 1 can mean something different in each unit.
  std::map<uint64_t, std::map<uint64_t, std::vector<std::string>>> Abbrevs;
  for (const ReadelfAbbrevTable &T : parseReadelfAbbrev(readelfDump("abbrev", Elf)))
    for (const ReadelfAbbrev &A : T.Abbrevs)
      for (const ReadelfAbbrevAttr &At : A.Attrs)
        Abbrevs[T.Offset][A.Code].push_back(At.Attr + " " + At.Form);
  std::vector<DIE> Out;
  for (const ReadelfInfoSection &S : parseReadelfInfo(readelfDump("info", Elf))) {
    if (S.Name != ".debug_info")
      continue;
    for (const ReadelfUnit &U : S.Units) {
      for (const ReadelfDIE &RD : U.DIEs) {
        // Code 0 is the null entry that ends a list of children. The visitor reports it through
        // HadChildren and not as a DIE, so keeping it here would make the two lists differ in
        // length.
        if (RD.AbbrevCode == 0)
          continue;
        DIE D;
        D.Depth = RD.Depth;
        D.Code = RD.AbbrevCode;
        D.Tag = canonicalName(RD.Tag);
        // A code missing from the table gives an empty list here, and the check below then fails
        // for each attribute readelf shows.
        D.Attrs = Abbrevs[U.AbbrevOffset][RD.AbbrevCode];
        // readelf names each attribute; the forms come from the abbreviations.
        for (const ReadelfAttr &A : RD.Attrs) {
          size_t Found = 0;
          // rfind with position 0 tests for a prefix. The added space makes the name match whole:
          // DW_AT_string_length must not match DW_AT_string_length_bit_size.
          for (const std::string &Spec : D.Attrs)
            Found += Spec.rfind(A.Name + " ", 0) == 0;
          EXPECT_GT(Found, 0u) << "readelf shows " << A.Name << " not in abbreviation "
                               << D.Code;
        }
        Out.push_back(D);
      }
    }
  }
  return Out;
}

// What one walk over an object's debug info collected, summed over its units. The Distinct and
// Shared counters split attributes by the flag the visitor passes with each value.
struct Visited {
  std::vector<DIE> DIEs;
  std::vector<std::string> Blocks;
  std::vector<std::string> Headers;
  size_t DistinctStrp = 0, SharedStrp = 0, DistinctData1 = 0, SharedData1 = 0;
  /// Sibling references seen, and those that name the end of their DIE's
  /// subtree (unit offsets followed through the reported bytes).
  size_t Siblings = 0, SiblingsAtSubtreeEnd = 0;
  /// Object pointers (a DIE's child) from the distinct data and the blocks.
  size_t DistinctObjectPointers = 0, SharedObjectPointers = 0;
};

// Rebuilds the DIE list from visitDebugInfo's callbacks: a start callback opens a DIE, attributes
// go to the innermost open one, and the end callback closes it. Failures inside are non-fatal
// expectations, so the result is returned even then.
Visited visitAllUnits(const MCSchema &Schema, const cas::ObjectProxy &Root) {
  Visited V;
  for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef())) {
    if (B.getKind() != BlockKind::DebugInfoSection)
      continue;
    // Declared outside the unit loop so that the section's units share one list, passed to each
    // visit in reference order.
    std::vector<std::string> Abbrevs;
    for (size_t I = 0; I < B.getNumReferences(); ++I) {
      MCObjectProxy Unit = cantFail(B.getChild(I));
      EXPECT_EQ(Unit.getKind(), BlockKind::DIETopLevel);
      // Indexes into V.DIEs, not pointers, since push_back may move the elements while their
      // parents are still open.
      std::vector<size_t> Open;
      uint64_t UnitOffset = 0;
      std::vector<std::optional<uint64_t>> OpenSibling;
      Error E = visitDebugInfo(
          Abbrevs, DIETopLevelRef::get(Unit),
          [&](std::string_view H) {
            V.Headers.emplace_back(H);
            // Offsets count from the start of the unit header, as DW_FORM_ref4 values do, so the
            // count restarts here for each unit.
            UnitOffset = H.size();
          },
          [&](dwarf::Tag T, uint64_t Code) {
            // The code is stored as ULEB128, so its size varies: code 5 takes one byte, code 130
            // takes two.
            UnitOffset += getULEB128Size(Code);
            OpenSibling.emplace_back();
            DIE D;
            // Taken before this DIE is pushed, so the unit's root gets depth 0 and its children 1.
            D.Depth = static_cast<unsigned>(Open.size());
            D.Code = Code;
            D.Tag = dwarf::TagString(T);
            Open.push_back(V.DIEs.size());
            V.DIEs.push_back(D);
          },
          [&](dwarf::Attribute A, dwarf::Form F, std::string_view Bytes, bool Distinct) {
            UnitOffset += Bytes.size();
            // Kept until the DIE closes, because the end of its subtree isn't known yet.
            if (A == dwarf::DW_AT_sibling && F == dwarf::DW_FORM_ref4 && Bytes.size() == 4)
              OpenSibling.back() = coding::readLE(Bytes);
            V.DIEs[Open.back()].Attrs.push_back(dwarf::AttributeString(A) + " " +
                                                dwarf::FormEncodingString(F));
            if (F == dwarf::DW_FORM_strp)
              ++(Distinct ? V.DistinctStrp : V.SharedStrp);
            if (F == dwarf::DW_FORM_data1 && A == dwarf::DW_AT_byte_size)
              ++(Distinct ? V.DistinctData1 : V.SharedData1);
            if (A == dwarf::DW_AT_object_pointer)
              ++(Distinct ? V.DistinctObjectPointers : V.SharedObjectPointers);
          },
          [&](bool HadChildren) {
            UnitOffset += HadChildren; // the null entry ending the children
            EXPECT_FALSE(Open.empty());
            if (!Open.empty())
              Open.pop_back();
            if (!OpenSibling.empty()) {
              if (OpenSibling.back()) {
                ++V.Siblings;
                // UnitOffset is now just past the subtree. A DIE at 45 with a 1-byte code, 9 bytes
                // of attributes, one 6-byte child and the null entry ends at 45+1+9+6+1 = 62, so a
                // sibling value of 62 counts.
                V.SiblingsAtSubtreeEnd += *OpenSibling.back() == UnitOffset;
              }
              OpenSibling.pop_back();
            }
          },
          true, 8, [&](std::string_view ID) { V.Blocks.emplace_back(ID); });
      // The streamed message is evaluated only when the expectation fails, so E is moved from only
      // then.
      EXPECT_FALSE(E) << toString(std::move(E));
      EXPECT_TRUE(Open.empty());
    }
    EXPECT_FALSE(Abbrevs.empty());
  }
  return V;
}

TEST(DebugInfo, VisitAgreesWithReadelfDIEForDIE) {
  std::vector<Fixture> Fixtures = loadFixtures();
  ASSERT_FALSE(Fixtures.empty());
  ASSERT_FALSE(readelfDump("info", Fixtures[0].Elf).empty()) << "GNU readelf is needed";
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema(*CAS);
  // Summed over all fixtures and checked after the loop, as a single object need not contain an
  // object pointer.
  size_t ObjectPointers = 0;
  for (const Fixture &F : Fixtures) {
    SCOPED_TRACE(F.MachO);
    std::string Bytes = readFile(F.MachO);
    cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, F.MachO));
    Visited V = visitAllUnits(Schema, Root);
    std::vector<DIE> Want = readelfDIEs(F.Elf);
    // Sizes are asserted first so that the indexing below stays within both lists.
    ASSERT_EQ(V.DIEs.size(), Want.size());
    for (size_t I = 0; I < Want.size(); ++I)
      ASSERT_EQ(V.DIEs[I], Want[I]) << "DIE " << I;

    // The unit header is the start of the section; every new block is a DIE block.
    macho::File File = cantFail(macho::parseFile(Bytes, F.MachO));
    for (const macho::Section &S : File.Sections)
      if (S.SectName == "__debug_info") {
        ASSERT_FALSE(V.Headers.empty());
        // Only the first header can be compared this way, since later units start at offsets not
        // tracked here.
        EXPECT_EQ(Bytes.substr(S.Offset, V.Headers[0].size()), V.Headers[0]);
      }
    EXPECT_GT(V.Blocks.size(), V.Headers.size());
    for (const std::string &ID : V.Blocks) {
      cas::ObjectProxy P = cantFail(CAS->getProxy(cantFail(CAS->parseID(ID))));
      EXPECT_EQ(cantFail(MCObjectProxy::get(Schema, P)).getKind(), BlockKind::DIEData);
    }
    // Sibling references, written once their subtree is decoded, are reported
    // with their values: in GCC's output each names the end of its subtree.
    EXPECT_GT(V.Siblings, 0u);
    EXPECT_EQ(V.SiblingsAtSubtreeEnd, V.Siblings);
    // String offsets are per object; byte sizes are shared.
    EXPECT_GT(V.DistinctStrp, 0u);
    EXPECT_EQ(V.SharedStrp, 0u);
    EXPECT_GT(V.SharedData1, 0u);
    EXPECT_EQ(V.DistinctData1, 0u);
    // An object pointer names a child of its DIE: the block holds it.
    EXPECT_EQ(V.DistinctObjectPointers, 0u);
    ObjectPointers += V.SharedObjectPointers;
  }
  EXPECT_GT(ObjectPointers, 0u);
}

TEST(DebugInfo, VisitOfStoredElfObjectsAgreesWithReadelfDIEForDIE) {
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema(*CAS);
  size_t Checked = 0;
  for (const auto &[Name, Path] : loadElfCorpus()) {
    // Compressed sections are stored whole, and the edge objects have no DWARF.
    if (Name.find("-gz") != std::string::npos || Name.rfind("edge/", 0) == 0)
      continue;
    SCOPED_TRACE(Name);
    std::string Bytes = readFile(Path);
    cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, Name));
    Visited V = visitAllUnits(Schema, Root);
    std::vector<DIE> Want = readelfDIEs(Path);
    // Guards against an empty readelf dump, which would otherwise match a walk that found nothing.
    ASSERT_FALSE(Want.empty());
    ASSERT_EQ(V.DIEs.size(), Want.size());
    for (size_t I = 0; I < Want.size(); ++I)
      ASSERT_EQ(V.DIEs[I], Want[I]) << "DIE " << I;
    EXPECT_GT(V.DistinctStrp, 0u);
    EXPECT_EQ(V.SharedStrp, 0u);
    ++Checked;
  }
  // A missing or shrunken corpus would leave the loop with little to do and the test passing; this
  // floor makes it fail.
  EXPECT_GE(Checked, 20u) << "ELF corpus under " << fixtureDir();
}

TEST(DebugInfo, RefusesWhatIsNotAUnit) {
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema(*CAS);
  // A block's first byte is its kind, so this is a valid Data block with an empty payload and no
  // references.
  std::string Data(1, static_cast<char>(BlockKind::Data));
  cas::ObjectRef Stored = cantFail(CAS->store({}, Data));
  MCObjectProxy B = cantFail(MCObjectProxy::get(Schema, CAS->getProxy(Stored)));
  Expected<DIETopLevelRef> Ref = DIETopLevelRef::get(B);
  ASSERT_FALSE(Ref);
  EXPECT_NE(toString(Ref.takeError()).find(B.getIDString()), std::string::npos);
  Expected<DebugLineSectionRef> Line = DebugLineSectionRef::get(B);
  ASSERT_FALSE(Line);
  consumeError(Line.takeError());
  std::vector<std::string> Abbrevs;
  int Calls = 0;
  // The failed Expected is handed straight in. The visit must return its error before making any
  // callback, which the shared counter verifies across all five.
  Error E = visitDebugInfo(
      Abbrevs, DIETopLevelRef::get(B), [&](std::string_view) { ++Calls; },
      [&](dwarf::Tag, uint64_t) { ++Calls; },
      [&](dwarf::Attribute, dwarf::Form, std::string_view, bool) { ++Calls; },
      [&](bool) { ++Calls; }, true, 8, [&](std::string_view) { ++Calls; });
  EXPECT_NE(toString(std::move(E)).find("is not a debug-info unit block"), std::string::npos);
  EXPECT_EQ(Calls, 0);
}

} // namespace
