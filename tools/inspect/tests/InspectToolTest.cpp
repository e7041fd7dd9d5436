// The built vorn-inspect over stores made by vorn-ingest from the Mach-O
// fixtures: listings checked line by line against the store and against
// readelf of the fixtures' ELF inputs, statistics, driver edge cases and
// damaged stores.
#include "InspectTestSupport.h"

#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/mccas/MCObjectProxy.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/testing/Mount.h"
#include "vorn/testing/Readelf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

using namespace vorn;
using namespace vorn::inspect::testing;
using mccasformats::v1::BlockKind;

namespace {

std::string inspectPath() { return std::string(VORN_TEST_BIN_DIR) + "/vorn-inspect"; }
std::string ingestPath() { return std::string(VORN_TEST_BIN_DIR) + "/vorn-ingest"; }
std::string fixturePath(const std::string &Variant, const std::string &Name,
                        const std::string &Format = "macho") {
  // With the default format the first fixture is <fixtures>/macho/x86_64-O0-dwarf4/area.o. Passing
  // "elf" picks the object of the same variant and name that supplies the expected strings and
  // DIEs.
  return std::string(VORN_TEST_FIXTURES_DIR) + "/" + Format + "/" + Variant + "/" + Name + ".o";
}

// Used with regex_match, so the single space after the ID is part of the layout. Groups are
// indentation, kind and ID. The digit count is left open so that stores with 40-digit IDs parse
// too; ID64 is the strict form for 32-byte digests.
const std::regex BlockLine(R"(( *)(mc:[a-zA-Z_]+) +(vorncas://[0-9a-f]+) )");
const std::regex ID64("vorncas://[0-9a-f]{64}");

struct ParsedBlock {
  // Index into the Lines vector given to parseBlocks, so callers can reach the text that follows
  // the block.
  size_t Line;
  size_t Indent;
  std::string Kind;
  std::string ID;
};

/// The block lines of a listing, checked for their fixed layout.
std::vector<ParsedBlock> parseBlocks(const std::vector<std::string> &Lines) {
  std::vector<ParsedBlock> Blocks;
  for (size_t I = 0; I < Lines.size(); ++I) {
    std::smatch M;
    // Lines of another shape are skipped without a failure, so a caller that expects nothing but
    // blocks has to compare the counts itself.
    if (!std::regex_match(Lines[I], M, BlockLine))
      continue;
    ParsedBlock B{I, static_cast<size_t>(M[1].length()), M[2], M[3]};
    // The kind is padded to 15 columns and followed by one space.
    size_t IDColumn = B.Indent + std::max<size_t>(B.Kind.size(), 15) + 1;
    // A short kind such as "mc:header" (9 characters) is padded, putting the ID at Indent + 16. A
    // kind longer than 15, such as "mc:debug_line_section" (21), pushes it to Indent + 22.
    EXPECT_EQ(Lines[I].find("vorncas://"), IDColumn) << Lines[I];
    Blocks.push_back(B);
  }
  return Blocks;
}

/// One ingested fixture.
struct Stored {
  std::string Variant, Name, ID;
};

class InspectTool : public ::testing::Test {
protected:
  // Ingests the three fixtures once for the whole suite. Tests pick objects by position, so the
  // order here matters: Objects[0] is area, [1] geometry, [2] report. Runs that make a summary
  // tree add objects to this shared store, while tests that need crafted or damaged contents work
  // on a store of their own.
  static void SetUpTestSuite() {
    Scratch = new ScratchDir();
    Store = *Scratch / "store";
    for (auto [Variant, Name] : {std::pair<const char *, const char *>{"x86_64-O0-dwarf4", "area"},
                                 {"x86_64-O2-dwarf5", "geometry"},
                                 {"x86_64-O0-dwarf4", "report"}}) {
      RunResult R = runProgram(ingestPath(), {"--cas=" + Store, fixturePath(Variant, Name)},
                               *Scratch);
      ASSERT_EQ(R.Status, 0) << R.Err;
      // The ID is the text before the first space of the ingest output. Without a space the whole
      // output is taken, and the ID64 check below decides whether it will do.
      Objects.push_back(Stored{Variant, Name, R.Out.substr(0, R.Out.find(' '))});
      ASSERT_TRUE(std::regex_match(Objects.back().ID, ID64)) << R.Out;
    }
  }
  static void TearDownTestSuite() {
    delete Scratch;
    Scratch = nullptr;
    // Setup appends to this static vector, so a repeated run of the suite in one process would
    // otherwise keep stale entries at the front and shift the indices.
    Objects.clear();
  }

  // Runs the tool with --cas put before Args. An empty CAS stands for the shared store.
  RunResult inspect(std::vector<std::string> Args, const std::string &CAS = "") {
    Args.insert(Args.begin(), "--cas=" + (CAS.empty() ? Store : CAS));
    // Relative statistics paths land in the scratch directory.
    RunOptions InScratch;
    // The case that writes its report to a file called "--" depends on this: it reads the file
    // back from the scratch directory.
    InScratch.Cwd = Scratch->path();
    return runProgram(inspectPath(), Args, *Scratch, InScratch);
  }

  /// The store opened in this process, next to the tool's own openings.
  static std::shared_ptr<cas::ObjectStore> openStore(const std::string &Path = Store) {
    return cantFail(cas::createCASFromIdentifier(Path));
  }

  static ScratchDir *Scratch;
  static std::string Store;
  static std::vector<Stored> Objects;
};

ScratchDir *InspectTool::Scratch = nullptr;
std::string InspectTool::Store;
std::vector<Stored> InspectTool::Objects;

mccasformats::v1::MCObjectProxy loadBlock(cas::ObjectStore &CAS,
                                          const mccasformats::v1::MCSchema &Schema,
                                          const std::string &ID) {
  // The ID must parse and name an object in CAS, because the optional is dereferenced without a
  // check. Callers pass IDs the tool has just listed from the same store.
  cas::ObjectRef Ref = *CAS.getReference(cantFail(CAS.parseID(ID)));
  return cantFail(mccasformats::v1::MCObjectProxy::get(Schema, CAS.getProxy(Ref)));
}

TEST_F(InspectTool, ListingFollowsTheStoredGraph) {
  auto CAS = openStore();
  mccasformats::v1::MCSchema Schema(*CAS);
  for (const Stored &O : Objects) {
    RunResult R = inspect({O.ID});
    ASSERT_EQ(R.Status, 0) << R.Err;
    EXPECT_EQ(R.Err, "");
    ASSERT_GE(R.Out.size(), 2u);
    // The first of these three characters is the trailing space of the last block line, followed
    // by its newline and the newline of the closing empty line.
    EXPECT_EQ(R.Out.substr(R.Out.size() - 3), " \n\n") << "ends with one empty line";
    std::vector<std::string> Lines = splitLines(R.Out);
    EXPECT_EQ(Lines[0], "CASID File Name: " + O.ID);
    EXPECT_EQ(Lines[1], "mc:assembler    " + O.ID + " ");
    std::vector<ParsedBlock> Blocks = parseBlocks(Lines);
    // The two lines left out are the file name line at the top and the empty line at the end. This
    // also catches block lines with a broken layout, which parseBlocks would pass over.
    ASSERT_EQ(Blocks.size(), Lines.size() - 2) << "every other line is a block line";

    // Each block sits 2 deeper than its parent, and its parent holds it.
    std::vector<const ParsedBlock *> Parents;
    // Parents is the path from the root to the previous block, one entry per depth. A block at
    // indent 4 cuts it to two entries, leaving its parent at the back. Pointers into Blocks stay
    // valid because the vector no longer changes.
    for (const ParsedBlock &B : Blocks) {
      ASSERT_EQ(B.Indent % 2, 0u);
      // Allows at most one level deeper than the previous block, so the resize below can shrink
      // the path but never grow it with null pointers. It also forces the first block to indent 0,
      // as the path is still empty then.
      ASSERT_LE(B.Indent, 2 * Parents.size());
      Parents.resize(B.Indent / 2);
      if (!Parents.empty()) {
        auto Parent = loadBlock(*CAS, Schema, Parents.back()->ID);
        cas::ObjectRef Child = *CAS->getReference(cantFail(CAS->parseID(B.ID)));
        bool Held = false;
        // The position among the parent's references is not checked, just that one of them is the
        // child; both refs come from the same store object and can be compared directly.
        for (size_t I = 0; I < Parent.getNumReferences(); ++I)
          Held |= Parent.getReference(I) == Child;
        EXPECT_TRUE(Held) << B.ID << " under " << Parents.back()->ID;
      }
      EXPECT_EQ(loadBlock(*CAS, Schema, B.ID).getKindString(), B.Kind);
      Parents.push_back(&B);
    }
  }
}

TEST_F(InspectTool, HexDumpsShowThePayload) {
  auto CAS = openStore();
  mccasformats::v1::MCSchema Schema(*CAS);
  // The byte part is optional because an empty payload in one-line mode still gives a row, made of
  // indentation alone.
  const std::regex Row(R"(( *)((0x[0-9a-f]{2})( 0x[0-9a-f]{2})*)?)");
  for (bool OneLine : {false, true}) {
    std::vector<std::string> Args{"--hex-dump", Objects[0].ID};
    if (OneLine)
      Args.insert(Args.begin(), "--hex-dump-one-line");
    RunResult R = inspect(Args);
    ASSERT_EQ(R.Status, 0) << R.Err;
    std::vector<std::string> Lines = splitLines(R.Out);
    std::vector<ParsedBlock> Blocks = parseBlocks(Lines);
    // Guards against passing on a listing with hardly a block in it, where the loop below would
    // check next to nothing.
    ASSERT_GT(Blocks.size(), 20u);
    for (size_t BI = 0; BI < Blocks.size(); ++BI) {
      const ParsedBlock &B = Blocks[BI];
      // The rows of a block run up to the next block line. For the last block they stop before the
      // empty line that closes the output.
      size_t End = BI + 1 < Blocks.size() ? Blocks[BI + 1].Line : Lines.size() - 1;
      std::string Bytes;
      for (size_t L = B.Line + 1; L < End; ++L) {
        std::smatch M;
        ASSERT_TRUE(std::regex_match(Lines[L], M, Row)) << Lines[L];
        EXPECT_EQ(static_cast<size_t>(M[1].length()), B.Indent) << Lines[L];
        std::string Text = M[2];
        // Each byte takes 4 characters plus a separating space, except that the last has no space.
        // "0x12 0x34" is 9 characters, so (9 + 1) / 5 gives 2.
        size_t N = Text.empty() ? 0 : (Text.size() + 1) / 5;
        if (!OneLine && L + 1 < End) {
          EXPECT_EQ(N, 8u) << "only the last row may be short";
        }
        for (size_t I = 0; I < N; ++I)
          Bytes.push_back(static_cast<char>(std::stoi(Text.substr(I * 5 + 2, 2), nullptr, 16)));
      }
      std::string_view Data = loadBlock(*CAS, Schema, B.ID).getData();
      // The block's data begins with its kind byte, which the dump leaves out, so the comparison
      // starts at offset 1.
      EXPECT_EQ(Bytes, Data.substr(1)) << B.Kind << " " << B.ID;
      size_t Rows = End - B.Line - 1;
      // Rounds the payload size up to rows of 8: 17 payload bytes need (17 + 7) / 8 = 3 rows, and
      // an empty payload needs none. In one-line mode there is one row whatever the size.
      EXPECT_EQ(Rows, OneLine ? 1 : (Data.size() - 1 + 7) / 8) << B.ID;
    }
  }
}

TEST_F(InspectTool, DwarfSectionFilterDropsOtherSectionSubtrees) {
  auto CAS = openStore();
  mccasformats::v1::MCSchema Schema(*CAS);
  for (const Stored &O : Objects) {
    RunResult Plain = inspect({O.ID});
    RunResult Filtered = inspect({"--dwarf-sections-only", O.ID});
    ASSERT_EQ(Filtered.Status, 0) << Filtered.Err;
    // The plain listing minus the subtrees of sections whose first reference
    // is not a DWARF block.
    std::vector<std::string> Lines = splitLines(Plain.Out);
    std::vector<ParsedBlock> Blocks = parseBlocks(Lines);
    std::string Expected = Lines[0] + "\n";
    size_t DebugSections = 0;
    // Indentation of the section being dropped, or empty while lines are kept. Deeper lines belong
    // to its subtree; the first line at the same or a smaller indent ends the skipping and is then
    // judged itself, so two dropped sections in a row both go.
    std::optional<size_t> SkipBelow;
    for (const ParsedBlock &B : Blocks) {
      if (SkipBelow && B.Indent > *SkipBelow)
        continue;
      SkipBelow.reset();
      if (B.Kind == "mc:section") {
        auto Sec = loadBlock(*CAS, Schema, B.ID);
        // A section without references counts as non-DWARF, and the test on the count also keeps
        // getChild(0) from being asked for a child that does not exist.
        bool Debug = Sec.getNumReferences() > 0 &&
                     cantFail(Sec.getChild(0)).getKindString().find("debug") != std::string::npos;
        if (!Debug) {
          SkipBelow = B.Indent;
          continue;
        }
        ++DebugSections;
      }
      Expected += Lines[B.Line] + "\n";
    }
    // Together with the next check this proves that the fixture has sections of both sorts, so the
    // filter had something to keep and something to drop.
    EXPECT_GT(DebugSections, 3u);
    EXPECT_LT(DebugSections, static_cast<size_t>(std::count_if(
                                 Blocks.begin(), Blocks.end(),
                                 [](const ParsedBlock &B) { return B.Kind == "mc:section"; })));
    // The newline added here is the empty line that ends the output; the loop above copied block
    // lines alone.
    EXPECT_EQ(Filtered.Out, Expected + "\n");
  }
}

/// The strings of an ELF64 object's .debug_str, in section order.
std::vector<std::string> elfDebugStrings(const std::string &Path) {
  // Reads the ELF structures straight from the file bytes. The memcpy calls avoid misaligned
  // access but take values in host byte order, so the host must share the byte order of the file.
  std::string F = readText(Path);
  auto U16 = [&](size_t Off) { uint16_t V; std::memcpy(&V, F.data() + Off, 2); return V; };
  auto U64 = [&](size_t Off) { uint64_t V; std::memcpy(&V, F.data() + Off, 8); return V; };
  uint64_t ShOff = U64(0x28);
  uint16_t ShEntSize = U16(0x3a), ShNum = U16(0x3c), ShStrNdx = U16(0x3e);
  // Section names are offsets into the section name table, whose own header is entry ShStrNdx. Its
  // file offset has to be known before a name can be compared.
  uint64_t NamesOff = U64(ShOff + ShStrNdx * ShEntSize + 0x18);
  for (uint16_t I = 0; I < ShNum; ++I) {
    size_t Sh = ShOff + I * ShEntSize;
    uint32_t NameOff;
    std::memcpy(&NameOff, F.data() + Sh, 4);
    if (std::string(F.data() + NamesOff + NameOff) != ".debug_str")
      continue;
    // Within a section header, 0x18 holds the file offset of the contents and 0x20 their size.
    std::string Sec = F.substr(U64(Sh + 0x18), U64(Sh + 0x20));
    std::vector<std::string> Strings;
    for (size_t P = 0; P < Sec.size();) {
      // Splits at the NUL bytes, and empty strings are kept as entries. For "a\0bc\0" the first
      // NUL is at 1 and the second at 4, which gives "a" and "bc" and leaves P at 5, the end. The
      // last string must have its NUL as well.
      size_t E = Sec.find('\0', P);
      Strings.push_back(Sec.substr(P, E - P));
      P = E + 1;
    }
    return Strings;
  }
  ADD_FAILURE() << "no .debug_str in " << Path;
  return {};
}

// Undoes the escaping of dumped strings so they can be compared with raw section bytes. Besides \n
// and \t it takes octal escapes of exactly three digits; a backslash before another character
// stands for that character.
std::string unescape(const std::string &S) {
  std::string Out;
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] != '\\') {
      Out += S[I];
      continue;
    }
    char C = S[++I];
    if (C == 'n')
      Out += '\n';
    else if (C == 't')
      Out += '\t';
    else if (C >= '0' && C <= '7') {
      // For \101 the index is on the first digit, "101" in octal is 65, and 'A' is appended.
      // Moving on by 2 leaves the index on the last digit, which the loop's own increment then
      // passes.
      Out += static_cast<char>(std::stoi(S.substr(I, 3), nullptr, 8));
      I += 2;
    } else
      Out += C;
  }
  return Out;
}

TEST_F(InspectTool, DwarfDumpStringsAndLineTables) {
  // The raw string needs the "re" delimiter because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain R"(...)" literal early.
  const std::regex StringLine(R"re(( *)0x([0-9a-f]{8}): "(.*)")re");
  for (const Stored &O : Objects) {
    RunResult R = inspect({"--dwarf-dump", O.ID});
    ASSERT_EQ(R.Status, 0) << R.Err;
    // A sound object rebuilds a line section the parser reads without a warning.
    EXPECT_EQ(R.Err, "");
    std::vector<std::string> Lines = splitLines(R.Out);
    std::vector<std::string> Strings;
    size_t LineTables = 0;
    // Every block writes its dump's indentation, so after a block with
    // nothing to dump those spaces lead the next line.
    ASSERT_GT(Lines.size(), 3u);
    // rfind with position 0 can match at the start and nowhere else, so comparing with 0 is a
    // "starts with" test. The same idiom recurs throughout these tests.
    EXPECT_EQ(Lines[2].rfind("    mc:header       vorncas://", 0), 0u) << Lines[2];
    // Starts at 1 because each line is judged together with the one before it: a dump line counts
    // when it directly follows the line of the block it belongs to.
    for (size_t I = 1; I < Lines.size(); ++I) {
      std::smatch M;
      std::smatch Prev;
      bool AfterBlock = std::regex_match(Lines[I - 1], Prev, BlockLine);
      if (std::regex_match(Lines[I], M, StringLine)) {
        ASSERT_TRUE(AfterBlock && Prev[2] == "mc:debug_string") << Lines[I - 1];
        // Each string is a block of its own and is dumped at offset 0, wherever it lies in the
        // .debug_str of the ELF input.
        EXPECT_EQ(M[2], "00000000");
        Strings.push_back(unescape(M[3]));
      }
      if (AfterBlock && Prev[2] == "mc:debug_line_section") {
        EXPECT_TRUE(std::regex_match(Lines[I], std::regex(R"( +debug_line\[0x00000000\])")))
            << Lines[I];
        ++LineTables;
      }
    }
    // Compares whole vectors, so a string that is missing, repeated or out of order fails, not
    // just one with wrong text.
    EXPECT_EQ(Strings, elfDebugStrings(fixturePath(O.Variant, O.Name, "elf"))) << O.Name;
    EXPECT_EQ(LineTables, 1u) << O.Name;
  }
}

/// "<depth> <tag>" for every DIE of the ELF input, as readelf shows them.
std::vector<std::pair<int, std::string>> readelfDIEs(const std::string &Path) {
  std::vector<std::pair<int, std::string>> DIEs;
  std::optional<std::string> Dump = runReadelf({"-W", "-wN", "--debug-dump=info"}, Path);
  for (const ReadelfInfoSection &S : parseReadelfInfo(Dump.value_or("")))
    for (const ReadelfUnit &U : S.Units)
      for (const ReadelfDIE &D : U.DIEs)
        if (D.AbbrevCode != 0)
          DIEs.emplace_back(static_cast<int>(D.Depth), D.Tag);
  return DIEs;
}

TEST_F(InspectTool, DieRefsFollowTheUnits) {
  if (!haveReadelf())
    GTEST_SKIP() << "readelf is not installed";
  const std::regex Tag(R"(( *)(DW_TAG_\w+) +AbbrevIdx = \d+)");
  // Bytes are upper-case hex of one or two digits, so a small value may appear without a leading
  // zero, and an attribute with no bytes shows as "[]". The two adjacent literals form one
  // pattern.
  const std::regex Attr(R"(( *)(DW_AT_\w+) +(DW_FORM_\w+) +(\[distinct\]|\[dedups\]) +)"
                        R"(\[([0-9A-F]{1,2}( [0-9A-F]{1,2})*)?\])");
  for (const Stored &O : Objects) {
    RunResult R = inspect({"--die-refs", O.ID});
    ASSERT_EQ(R.Status, 0) << R.Err;
    std::vector<std::string> Lines = splitLines(R.Out);
    std::vector<std::pair<int, std::string>> DIEs;
    std::optional<size_t> TopIndent;
    size_t Headers = 0;
    for (size_t I = 0; I < Lines.size(); ++I) {
      const std::string &L = Lines[I];
      std::smatch M;
      if (std::regex_match(L, M, BlockLine)) {
        EXPECT_NE(M[2], "mc:debug_DIE_data") << "DIE blocks are not listed as blocks";
        if (M[2] == "mc:debug_DIE_top_level") {
          // Remembered across lines: the tag lines that follow take their depth relative to this
          // block's indentation.
          TopIndent = M[1].length();
          ASSERT_LT(I + 2, Lines.size());
          EXPECT_EQ(Lines[I + 1].rfind(std::string(*TopIndent, ' ') + "Header = [", 0), 0u)
              << Lines[I + 1];
          EXPECT_TRUE(
              std::regex_match(Lines[I + 2], std::regex(" *CAS Block: vorncas://[0-9a-f]{64}")))
              << Lines[I + 2];
          ++Headers;
        }
      } else if (std::regex_match(L, M, Tag)) {
        ASSERT_TRUE(TopIndent);
        // The unit's root DIE sits at the indentation of the top-level block and has depth 0. With
        // a top indent of 6, a tag at 10 has depth 2. The division would hide an odd indent, so
        // the next check multiplies back.
        size_t Depth = (M[1].length() - *TopIndent) / 2;
        EXPECT_EQ(M[1].length(), *TopIndent + 2 * Depth) << L;
        DIEs.emplace_back(static_cast<int>(Depth), M[2]);
        // The tag is padded to 25 columns.
        EXPECT_EQ(L.find(" AbbrevIdx = "), M[1].length() + std::max<size_t>(M[2].length(), 25))
            << L;
      } else if (std::regex_match(L, M, Attr)) {
        size_t In = M[1].length();
        // Name padded to 30, form to 25, two spaces, flag to 10: "[" in one column.
        EXPECT_EQ(L.find(M[3].str(), In), In + 31) << L;
        EXPECT_EQ(L.find('[', In), In + 31 + 25 + 2) << L;
        // The search starts one past the opening bracket of the flag, so it finds the bracket of
        // the bytes instead. "[distinct]" fills the 10 columns and "[dedups]" is padded by two, so
        // the space before the bytes is at In + 68 for both.
        EXPECT_EQ(L.find(" [", In + 31 + 25 + 2 + 1), In + 31 + 25 + 2 + 10) << L;
      }
    }
    // Each of these fixtures has a single compile unit, hence one top-level block with one header.
    EXPECT_EQ(Headers, 1u);
    // Tags are compared in order and with their depths, so a DIE attached to the wrong parent
    // level fails even when the set of tags is right.
    EXPECT_EQ(DIEs, readelfDIEs(fixturePath(O.Variant, O.Name, "elf"))) << O.Name;
  }
}

/// The rows of a CSV report: name and its five numbers.
std::map<std::string, std::vector<uint64_t>> csvRows(const std::vector<std::string> &Lines,
                                                     size_t First) {
  std::map<std::string, std::vector<uint64_t>> Rows;
  // First skips the lines above the data rows: 2 when a summary ID precedes the column heading, 1
  // when the heading comes first. Reading stops at the empty line that closes the report.
  for (size_t I = First; I < Lines.size() && !Lines[I].empty(); ++I) {
    std::stringstream SS(Lines[I]);
    std::string Name, Cell;
    std::getline(SS, Name, ',');
    std::vector<uint64_t> V;
    while (std::getline(SS, Cell, ','))
      V.push_back(std::stoull(Cell));
    EXPECT_EQ(V.size(), 5u) << Lines[I];
    Rows[Name] = V;
  }
  return Rows;
}

// The columns are count, parents, children, data and cost. The assertion returns from this
// function alone, so a caller carries on after a missing TOTAL row.
void checkTotals(const std::map<std::string, std::vector<uint64_t>> &Rows, uint64_t HashSize) {
  ASSERT_TRUE(Rows.count("TOTAL"));
  std::vector<uint64_t> Sums(5, 0);
  for (const auto &[Name, V] : Rows) {
    // Cost is one digest per object, 8 bytes per reference and the data. For 2 objects with 3
    // references and 184 bytes of data under 32-byte digests that is 64 + 24 + 184 = 272.
    EXPECT_EQ(V[4], HashSize * V[0] + 8 * V[2] + V[3]) << Name;
    if (Name != "TOTAL")
      for (size_t J = 0; J < 5; ++J)
        Sums[J] += V[J];
  }
  EXPECT_EQ(Rows.at("TOTAL"), Sums);
}

TEST_F(InspectTool, StatisticsTableAndCSV) {
  RunResult CSV = inspect({"--object-stats=-", "--object-stats-format=csv", Objects[0].ID,
                           Objects[1].ID});
  ASSERT_EQ(CSV.Status, 0) << CSV.Err;
  EXPECT_EQ(CSV.Err, "Making summary object...\nsummary tree: Collecting object stats...\n");
  std::vector<std::string> Lines = splitLines(CSV.Out);
  ASSERT_GT(Lines.size(), 10u);
  EXPECT_TRUE(std::regex_match(Lines[0], ID64)) << Lines[0];
  EXPECT_EQ(Lines[1], "Kind, Count, Parents, Children, Data (B), Cost (B)");
  EXPECT_EQ(CSV.Out.substr(CSV.Out.size() - 2), "\n\n");
  auto Rows = csvRows(Lines, 2);
  checkTotals(Rows, 32);
  // The summary tree: its root holds "vorncas:" (8 + 16 bytes), which holds
  // the two 64-digit names (64 + 16 bytes each).
  EXPECT_EQ(Rows["builtin:tree"], (std::vector<uint64_t>{2, 1, 3, 184, 2 * 32 + 3 * 8 + 184}));
  EXPECT_EQ(Rows["mc:assembler"][0], 2u);

  RunResult Pretty = inspect({"--object-stats=-", Objects[0].ID, Objects[1].ID});
  ASSERT_EQ(Pretty.Status, 0) << Pretty.Err;
  std::vector<std::string> P = splitLines(Pretty.Out);
  // Objects are named by their content, so making the summary of the same two inputs again gives
  // the same ID.
  EXPECT_EQ(P[0], Lines[0]) << "the same summary tree";
  EXPECT_EQ(P[3], "  => Note: HashSize = 32B");
  // Pretty rows carry the same numbers, grouped, with percentages.
  for (size_t I = 8; I < P.size() && !P[I].empty(); ++I) {
    // Data rows begin at index 8 in this format. The name ends at the first space, and it must be
    // one the CSV report had too.
    std::string Name = P[I].substr(0, P[I].find(' '));
    ASSERT_TRUE(Rows.count(Name)) << P[I];
    std::vector<uint64_t> Numbers;
    std::stringstream SS(P[I].substr(Name.size()));
    std::string Cell;
    while (SS >> Cell) {
      if (Cell.back() == '%')
        continue;
      // Removes the digit grouping, so "1,234" is read as 1234 and not cut off at the comma.
      Cell.erase(std::remove(Cell.begin(), Cell.end(), ','), Cell.end());
      Numbers.push_back(std::stoull(Cell));
    }
    EXPECT_EQ(Numbers, Rows[Name]) << P[I];
    if (Name == "TOTAL") {
      EXPECT_EQ(P[I].substr(P[I].size() - 7), "100.00%");
    }
  }
}

TEST_F(InspectTool, StoresWithSHA1Digests) {
  // The plug-in's stores name objects by SHA-1.
  std::string Path = *Scratch / "sha1-store";
  {
    // Opening and closing the cache creates the store on disk with SHA-1 as its hash. The open by
    // path below names no hash, and the digest size check confirms that it took the one recorded
    // in the store.
    auto Cache = cantFail(cas::ondisk::UnifiedOnDiskCache::open(Path, std::nullopt, "SHA1", 20));
    ASSERT_FALSE(Cache->close());
  }
  std::string ID;
  {
    auto CAS = openStore(Path);
    ASSERT_EQ(CAS->getHashSchema().DigestSize, 20u);
    mccasformats::v1::MCSchema Schema(*CAS);
    cas::ObjectRef Str = storeBlock(*CAS, BlockKind::DebugString, "s");
    ID = idOf(*CAS, storeRoot(*CAS, Schema, "x86_64-apple-macosx", {Str}));
  }
  RunResult R = inspect({ID}, Path);
  ASSERT_EQ(R.Status, 0) << R.Err;
  std::vector<ParsedBlock> Blocks = parseBlocks(splitLines(R.Out));
  // The root also references the root-type node, which gets no line of its own: just the assembler
  // and the string are listed.
  ASSERT_EQ(Blocks.size(), 2u);
  for (const ParsedBlock &B : Blocks)
    EXPECT_EQ(B.ID.size(), 10u + 40) << B.ID;
  RunResult Stats = inspect({"--object-stats=-", "--analysis-only", ID}, Path);
  ASSERT_EQ(Stats.Status, 0) << Stats.Err;
  EXPECT_NE(Stats.Out.find("  => Note: HashSize = 20B\n"), std::string::npos) << Stats.Out;
}

// A shared store this user may only read lists exactly as a writable one.
TEST_F(InspectTool, StoreOnReadOnlyFileSystemListsTheSame) {
  std::string View = *Scratch / "read-only-view";
  makeDirs(View);
  auto M = vorn::testing::Mount::readOnlyView(Store, View);
  if (!M)
    GTEST_SKIP() << "cannot mount a read-only view here";
  for (const Stored &O : Objects) {
    RunResult Writable = inspect({"--hex-dump", O.ID});
    // The same store reached through another path, so the IDs are unchanged and the output can be
    // compared byte for byte.
    RunResult ReadOnly = inspect({"--hex-dump", O.ID}, View);
    ASSERT_EQ(ReadOnly.Status, 0) << ReadOnly.Err;
    EXPECT_EQ(ReadOnly.Err, "");
    EXPECT_EQ(ReadOnly.Out, Writable.Out);
  }
  // With --analysis-only no summary tree is stored, so statistics work without write access.
  RunResult Stats = inspect({"--object-stats=-", "--analysis-only", Objects[0].ID}, View);
  EXPECT_EQ(Stats.Status, 0) << Stats.Err;
  // The summary tree is a write, refused with the reason.
  RunResult Summary = inspect({"--object-stats=-", Objects[0].ID}, View);
  EXPECT_EQ(Summary.Status, 1);
  EXPECT_NE(Summary.Err.find("the store is open read-only"), std::string::npos) << Summary.Err;
}

TEST_F(InspectTool, DriverEdgeCases) {
  const std::string A = Objects[0].ID, B = Objects[1].ID;
  // Well-formed, so it parses as an ID, but no object of the store has it. That takes a different
  // path from text that is no ID at all.
  const std::string Missing = "vorncas://" + std::string(64, '7');
  std::string CASIDFile = *Scratch / "a.casid";
  writeBytes(CASIDFile, A + "\n");
  std::string MissingFile = *Scratch / "missing.casid";
  // Written without a final newline, unlike the other file, so both forms of a file holding an ID
  // are covered.
  writeBytes(MissingFile, Missing);
  std::string StatsFile = *Scratch / "stats.txt";
  std::string DashDash = *Scratch / "--";
  std::string Prog = inspectPath() + ": ";
  RunResult ListA = inspect({A});
  // The closing newline is written once after all inputs and not per input, so the expected text
  // for several inputs is built from this piece and gets its own ending.
  std::string ListingA = ListA.Out.substr(0, ListA.Out.size() - 1); // without the final "\n"

  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    int Status;
    std::function<void(const RunResult &)> Check;
  };
  const Case Cases[] = {
      {"no inputs", {}, 0, [](const RunResult &R) { EXPECT_EQ(R.Out, "\n"); }},
      {"invalid ID stops the inputs",
       {A, Missing, B},
       1,
       [&](const RunResult &R) {
         // An unknown ID ends the loop over the inputs but still gets the closing empty line, and
         // B is not reached. The next case differs: text that cannot be parsed leaves the output
         // without that line.
         EXPECT_EQ(R.Out, ListingA + "CASID File Name: " + Missing + "\n\n");
         EXPECT_EQ(R.Err, "ID is invalid for this CAS\n");
       }},
      {"text that is no ID",
       {A, "not-an-id", B},
       1,
       [&](const RunResult &R) {
         EXPECT_EQ(R.Out, ListingA + "CASID File Name: not-an-id\n");
         EXPECT_EQ(R.Err.rfind("not-an-id: ", 0), 0u) << R.Err;
       }},
      {"casid-file",
       {"--casid-file", CASIDFile},
       0,
       [&](const RunResult &R) {
         // The heading shows the path of the file instead of the ID inside it; from the second
         // line on the listing is the one for A.
         EXPECT_EQ(R.Out, "CASID File Name: " + CASIDFile + "\n" +
                              ListingA.substr(ListingA.find('\n') + 1) + "\n");
       }},
      {"an invalid ID stops before later files are read",
       {"--casid-file", CASIDFile, MissingFile, CASIDFile + ".none"},
       1,
       [&](const RunResult &R) {
         EXPECT_EQ(R.Out, "CASID File Name: " + CASIDFile + "\n" +
                              ListingA.substr(ListingA.find('\n') + 1) +
                              "CASID File Name: " + MissingFile + "\n\n");
         // The third file does not exist. An attempt to read it would have added an error naming
         // it, so this exact match shows it was left alone.
         EXPECT_EQ(R.Err, "ID is invalid for this CAS\n");
       }},
      {"casid-file that is missing",
       {"--casid-file", CASIDFile + ".none"},
       1,
       [&](const RunResult &R) {
         EXPECT_EQ(R.Err.rfind(CASIDFile + ".none: ", 0), 0u) << R.Err;
         EXPECT_NE(R.Err.find(CASIDFile + ".none'"), std::string::npos) << "names the path";
       }},
      {"casid-file holding no ID",
       {"--casid-file", StatsFile + ".bad"},
       1,
       [&](const RunResult &R) { EXPECT_EQ(R.Err.rfind(StatsFile + ".bad: ", 0), 0u) << R.Err; }},
      {"analysis-only lists nothing",
       {"--analysis-only", A, B},
       0,
       [&](const RunResult &R) {
         EXPECT_EQ(R.Out, "CASID File Name: " + A + "\nCASID File Name: " + B + "\n\n");
       }},
      {"analysis-only still loads",
       {"--analysis-only", A, Missing},
       1,
       [&](const RunResult &R) {
         // In this mode the unknown ID surfaces when the object is loaded, as an error that starts
         // with the program name and quotes the ID.
         EXPECT_EQ(R.Err.rfind(Prog, 0), 0u) << R.Err;
         EXPECT_NE(R.Err.find(Missing), std::string::npos) << R.Err;
       }},
      {"stats to a file",
       {"--object-stats=" + StatsFile, "--hex-dump", "--die-refs", A},
       0,
       [&](const RunResult &R) {
         // Just the ID of the summary tree and the closing empty line: with statistics requested,
         // the print flags produce no listing.
         EXPECT_TRUE(std::regex_match(R.Out, std::regex("vorncas://[0-9a-f]{64}\n\n"))) << R.Out;
         std::string Report = readText(StatsFile);
         EXPECT_EQ(Report.rfind("  => Note: 'Parents' counts incoming edges\n", 0), 0u);
         RunResult Plain = inspect({"--object-stats=" + StatsFile + "2", A});
         EXPECT_EQ(readText(StatsFile + "2"), Report) << "print flags change nothing";
       }},
      {"\"--\" is a file path",
       {"--object-stats=--", "--object-stats-format=csv", "--analysis-only", A},
       0,
       [&](const RunResult &R) {
         // The report went to the file, and --analysis-only leaves no summary ID to print, so the
         // closing newline is all that remains.
         EXPECT_EQ(R.Out, "\n");
         EXPECT_EQ(readText(DashDash).rfind("Kind, Count,", 0), 0u);
       }},
      {"same input twice",
       {"--object-stats=-", "--object-stats-format=csv", A, A},
       0,
       [&](const RunResult &R) {
         auto Rows = csvRows(splitLines(R.Out), 2);
         // One summary entry: the root tree and "vorncas:" with one name.
         EXPECT_EQ(Rows["builtin:tree"][2], 2u);
         // Both mentions of A collapse into one entry of the tree, so the assembler has a single
         // incoming edge.
         EXPECT_EQ(Rows["mc:assembler"][1], 1u);
       }},
      {"same input twice, analysis-only",
       {"--object-stats=-", "--object-stats-format=csv", "--analysis-only", A, A},
       0,
       [&](const RunResult &R) {
         auto Rows = csvRows(splitLines(R.Out), 1);
         EXPECT_EQ(Rows["mc:assembler"][0], 1u);
         // Without the summary tree nothing refers to the root block, so its parent count is 0,
         // where the case above has 1.
         EXPECT_EQ(Rows["mc:assembler"][1], 0u);
         EXPECT_EQ(Rows.count("builtin:tree"), 0u);
       }},
      {"stats with no input",
       {"--object-stats=-", "--object-stats-format=csv"},
       0,
       [&](const RunResult &R) {
         EXPECT_EQ(R.Out, "Kind, Count, Parents, Children, Data (B), Cost (B)\n\n");
         // With no input there is no summary tree either, so both the "Making summary object..."
         // line and the "summary tree: " prefix are absent.
         EXPECT_EQ(R.Err, "Collecting object stats...\n");
       }},
      {"stats file that cannot be opened",
       {"--object-stats=" + *Scratch / "no/such/dir", A},
       1,
       [&](const RunResult &R) {
         // The banner comes first, which shows that the summary tree is made before the report
         // file is opened.
         EXPECT_EQ(R.Err.rfind("Making summary object...\nsummary tree: " + Prog, 0), 0u) << R.Err;
         EXPECT_NE(R.Err.find("no/such/dir"), std::string::npos) << R.Err;
       }},
      {"bad object-stats-format",
       {"--object-stats=-", "--object-stats-format=xml", A},
       1,
       [&](const RunResult &R) {
         EXPECT_NE(R.Err.find("Cannot find option named 'xml'!"), std::string::npos) << R.Err;
         EXPECT_EQ(R.Out, "");
       }},
  };
  // Must be written before the loop runs the cases; the table above holds just its path. The ID in
  // it has 2 digits instead of 64.
  writeBytes(StatsFile + ".bad", "vorncas://12\n");
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    RunResult R = inspect(C.Args);
    EXPECT_EQ(R.Status, C.Status) << R.Err;
    C.Check(R);
  }

  // /dev/null is not a directory, so no store can exist or be created below it. Both runs here
  // bypass inspect(), which would add its own --cas.
  RunResult NoStore = runProgram(inspectPath(), {"--cas=/dev/null/store", A}, *Scratch);
  EXPECT_EQ(NoStore.Status, 1);
  EXPECT_EQ(NoStore.Err.rfind(Prog, 0), 0u) << NoStore.Err;
  RunResult NoCAS = runProgram(inspectPath(), {A}, *Scratch);
  EXPECT_NE(NoCAS.Status, 0) << "cas is required";
}

TEST_F(InspectTool, BlocksThatAreNotWhatTheirKindSays) {
  std::string Path = *Scratch / "crafted";
  std::string ShortRoot, BadHeader, BadIndex, NotBlock;
  {
    auto CAS = openStore(Path);
    mccasformats::v1::MCSchema Schema(*CAS);
    // An assembler block with the right first reference but an empty payload, so reading the
    // length of the triple fails at the first byte.
    ShortRoot =
        idOf(*CAS, storeBlock(*CAS, BlockKind::Assembler, "", {Schema.getRootNodeTypeRef()}));
    cas::ObjectRef Header = storeBlock(*CAS, BlockKind::Header, "short");
    BadHeader = idOf(*CAS, Header);
    // The payload lists index 2, but the group holds a single reference.
    cas::ObjectRef Group = storeBlock(*CAS, BlockKind::Group, indexPayload({2}), {Header});
    BadIndex = idOf(*CAS, Group);
    // Stored without blockData, so its one byte stands where a kind byte is expected.
    NotBlock = idOf(*CAS, storeOrDie(*CAS, "\xfe"));
    // Appends the ID of a second root, well formed itself but holding the short header. The two
    // are split again at the space below; Root2 has to be copied out before the resize cuts it
    // off.
    ShortRoot += " " + idOf(*CAS, storeRoot(*CAS, Schema, "t", {Header}));
  }
  std::string Prog = inspectPath() + ": ";
  std::string Root2 = ShortRoot.substr(ShortRoot.find(' ') + 1);
  ShortRoot.resize(ShortRoot.find(' '));
  struct Case {
    std::vector<std::string> Args;
    std::string Named;
    std::string Err; // empty: only the banner and the named ID are checked
  };
  const Case Cases[] = {
      {{"--dwarf-dump", ShortRoot},
       ShortRoot,
       Prog + "mc:assembler block " + ShortRoot + ": vbr8 missing bytes\n"},
      {{"--dwarf-dump", Root2},
       BadHeader,
       Prog + "mc:header block " + BadHeader + ": Structure read out-of-range\n"},
      {{BadIndex}, BadIndex, ""},
      {{NotBlock}, NotBlock, ""},
  };
  for (const Case &C : Cases) {
    RunResult R = inspect(C.Args, Path);
    EXPECT_EQ(R.Status, 1) << R.Out;
    if (!C.Err.empty()) {
      EXPECT_EQ(R.Err, C.Err);
    }
    // Applies to all cases, including the two whose full message is left open. The ID looked for
    // next is that of the faulty block, which for Root2 is the header and not the root passed in.
    EXPECT_EQ(R.Err.rfind(Prog, 0), 0u) << R.Err;
    EXPECT_NE(R.Err.find(C.Named), std::string::npos) << R.Err;
    EXPECT_NE(R.Out.substr(R.Out.size() - 2), "\n\n") << "no final empty line after a fatal error";
  }
  // Without dwarf-dump the malformed header and assembler go unnoticed.
  EXPECT_EQ(inspect({ShortRoot}, Path).Status, 0);
}

TEST_F(InspectTool, DamagedStoreFilesNeverCrash) {
  // Every listing and the statistics over a copy of the store whose data
  // file has bytes overwritten: an error or a listing, never a signal.
  std::string Copy = *Scratch / "damaged";
  // The damage goes to a copy because the other tests still need the shared store intact.
  ASSERT_EQ(runProgram("/bin/cp", {"-r", Store, Copy}, *Scratch).Status, 0);
  std::string DataFile = Copy + "/v1.1/v10.data.0";
  std::string Bytes = readText(DataFile);
  ASSERT_GT(Bytes.size(), 4096u);
  // A fixed seed makes the damage the same for a given data file, so a failing round can be
  // repeated.
  uint64_t Seed = 12345;
  for (int Round = 0; Round < 6; ++Round) {
    // Each round starts from the intact bytes, so damage does not pile up. The seed carries on
    // between rounds, which gives each its own positions.
    std::string Damaged = Bytes;
    for (int I = 0; I < 40; ++I) {
      Seed = Seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // The position comes from the upper 31 bits and the new value from the top 8. Positions may
      // repeat and a value may equal the old one, so up to 40 bytes change per round.
      Damaged[(Seed >> 33) % Damaged.size()] = static_cast<char>(Seed >> 56);
    }
    writeBytes(DataFile, Damaged);
    for (const std::vector<std::string> &Args :
         {std::vector<std::string>{"--dwarf-dump", "--die-refs", Objects[0].ID, Objects[1].ID},
          std::vector<std::string>{"--object-stats=-", Objects[2].ID}}) {
      RunResult R = inspect(Args, Copy);
      EXPECT_TRUE(R.Status == 0 || R.Status == 1) << "round " << Round << ": " << R.Status
                                                   << "\n" << R.Err;
    }
  }
}

} // namespace
