// Damaged sections: truncated at every byte, bad lengths, versions, unit
// types, address sizes and forms. Each must give errors or warnings that name
// an offset, and must never read out of bounds (run under ASan) or hang.
#include "TestDwarfBuilder.h"

#include "vorn/dwarf/DWARFContext.h"
#include "vorn/dwarf/DWARFDebugLine.h"
#include "vorn/dwarf/DWARFUnit.h"
#include "vorn/support/raw_ostream.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::dwarf;
using namespace vorn::dwarf::test;

namespace {

// What one walk over a line section gave: tables and rows parsed, and error texts kept apart by
// the handler that received them. Finished tells whether the parser reached its end or the loop
// limit stopped it.
struct LineResult {
  size_t Tables = 0;
  size_t Rows = 0;
  std::vector<std::string> Recoverable, Unrecoverable;
  bool Finished = false;
};

LineResult walkLines(const std::string &Section) {
  LineResult R;
  auto Obj = std::make_unique<MemoryDWARFObject>();
  Obj->LineBytes = Section;
  // The context takes ownership on the next line. Moving the unique_ptr leaves the object in
  // place, so this reference stays valid for as long as Ctx lives.
  const MemoryDWARFObject &View = *Obj;
  DWARFContext Ctx(std::move(Obj), "", nullptr, nullptr, false);
  DWARFDataExtractor Data(View, View.getLineSection(), true, 0);
  DWARFDebugLine::SectionParser P(Data, Ctx, Ctx.normal_units());
  auto Rec = [&](Error E) { R.Recoverable.push_back(toString(std::move(E))); };
  auto Unrec = [&](Error E) { R.Unrecoverable.push_back(toString(std::move(E))); };
  std::string Listing;
  raw_string_ostream OS(Listing);
  // The limit of 1000 tables turns a parser that makes no progress into a failed Finished check
  // and not a hanging test.
  for (unsigned Guard = 0; Guard < 1000 && !P.done(); ++Guard) {
    // The listing goes into a string that is dropped, so the printing code runs over the damaged
    // bytes as well.
    DWARFDebugLine::LineTable LT = P.parseNext(Rec, Unrec, &OS, true);
    ++R.Tables;
    R.Rows += LT.Rows.size();
  }
  R.Finished = P.done();
  return R;
}

// Gives three rows: one from the copy, one from the special opcode 33 and one from the end of the
// sequence. The row counts in the tests below depend on this.
std::string program() {
  ByteWriter P;
  setAddress(P, 0x400);
  P.u8(DW_LNS_advance_line).sleb(4);
  P.u8(DW_LNS_copy);
  P.u8(DW_LNS_fixed_advance_pc).u16(8);
  P.u8(13 + 20);
  endSequence(P);
  return P.take();
}

TEST(DamagedLineSection, EveryTruncationIsReportedWithAnOffset) {
  for (uint16_t Version : {2, 4, 5}) {
    for (DwarfFormat F : {DWARF32, DWARF64}) {
      LineTableOptions O;
      O.Version = Version;
      O.Format = F;
      const std::string Table = buildLineTable(O, program());
      // Starts at 1 because an empty section holds no table and would give no error to check.
      for (size_t Len = 1; Len < Table.size(); ++Len) {
        SCOPED_TRACE("v" + std::to_string(Version) + " cut at " + std::to_string(Len));
        LineResult R = walkLines(Table.substr(0, Len));
        EXPECT_TRUE(R.Finished);
        // A cut may hit the length field or the body, so the error can reach either handler. The
        // two lists are joined and just the wording at the front is checked.
        std::vector<std::string> All = R.Recoverable;
        All.insert(All.end(), R.Unrecoverable.begin(), R.Unrecoverable.end());
        ASSERT_FALSE(All.empty());
        EXPECT_EQ(All.front().rfind("line table at offset 0x0: ", 0), 0u) << All.front();
      }
      // Cut inside the table, with the length saying so: every header field,
      // operand and opcode boundary in turn.
      const size_t LengthField = F == DWARF64 ? 12 : 4;
      for (size_t Len = LengthField; Len < Table.size(); ++Len) {
        SCOPED_TRACE("v" + std::to_string(Version) + " shortened to " + std::to_string(Len));
        std::string Cut = Table.substr(0, Len);
        // The length does not count its own field. A cut right after the field therefore gives
        // length 0, a table without even a version.
        uint64_t Length = Len - LengthField;
        // Stores the length in little-endian order: four bytes at 0 for DWARF32, or eight bytes at
        // 4 for DWARF64, behind its four-byte escape value.
        for (unsigned I = 0; I < LengthField - (F == DWARF64 ? 4 : 0); ++I)
          Cut[(F == DWARF64 ? 4 : 0) + I] = static_cast<char>((Length >> (8 * I)) & 0xff);
        LineResult R = walkLines(Cut + Table);
        EXPECT_TRUE(R.Finished);
        // A whole header with no program is a valid, empty table.
        if (Len == Table.size() - program().size()) {
          EXPECT_TRUE(R.Recoverable.empty());
          continue;
        }
        // The length is true to the shortened table, so the parser knows where the next one
        // begins. That makes the damage recoverable, and nothing may reach the other handler.
        ASSERT_FALSE(R.Recoverable.empty());
        EXPECT_TRUE(R.Unrecoverable.empty()) << R.Unrecoverable[0];
        EXPECT_EQ(R.Recoverable.front().rfind("line table at offset 0x0: ", 0), 0u)
            << R.Recoverable.front();
        // The table after the damaged one is read whole.
        EXPECT_EQ(R.Tables, 2u);
        // The intact table gives three rows; the damaged one may add rows that it finished before
        // the cut.
        EXPECT_GE(R.Rows, 3u);
      }
      LineResult Whole = walkLines(Table);
      EXPECT_TRUE(Whole.Recoverable.empty());
      EXPECT_EQ(Whole.Rows, 3u);
    }
  }
}

TEST(DamagedLineSection, TableOfDamage) {
  LineTableOptions O;
  const std::string Good = buildLineTable(O, program());
  // Both patch helpers change a copy at a fixed position, so the positions below hold for the
  // default version 4 DWARF32 layout and must move with it.
  auto withByte = [&](size_t Pos, uint8_t V) {
    std::string S = Good;
    S[Pos] = static_cast<char>(V);
    return S;
  };
  auto withU32 = [&](size_t Pos, uint32_t V) {
    std::string S = Good;
    for (int I = 0; I < 4; ++I)
      S[Pos + I] = static_cast<char>((V >> (8 * I)) & 0xff);
    return S;
  };
  // Header of a v4 DWARF32 table: length 0, version 4, header length 6,
  // min_inst 10, max_ops 11, default_is_stmt 12, line_base 13, line_range 14,
  // opcode_base 15, opcode lengths 16...
  const size_t ProgramStart = Good.size() - program().size();
  struct Case {
    const char *What;
    std::string Section;
    // Selects which of the two lists is searched for the message. A bad length hides where the
    // next table starts, so those two cases stop after one table; the rest go on to the good one.
    bool Unrecoverable;
    std::string Message;
    size_t TablesAfter; // tables parsed, the damaged one included
  } Cases[] = {
      {"length past the end", withU32(0, 0x1000), true,
       "line table at offset 0x0: unit length 0x1000 runs past the end of the section (size " +
           ("0x" + [&] {
             char B[16];
             // The size is doubled because the loop appends a second copy of Good, and the message
             // reports the size of the whole section.
             std::snprintf(B, sizeof(B), "%zx", Good.size() * 2);
             return std::string(B);
           }()) + ")",
       1},
      {"reserved length", withU32(0, 0xfffffff3), true,
       "line table at offset 0x0: cannot read the unit length: unsupported reserved unit length "
       "of value 0xfffffff3 at offset 0x0",
       1},
      {"version 1", withByte(4, 1), false, "line table at offset 0x0: unsupported version 1", 2},
      {"version 6", withByte(4, 6), false, "line table at offset 0x0: unsupported version 6", 2},
      {"header length past the table", withU32(6, 0x7000), false,
       "line table at offset 0x0: header length 0x7000 runs past the end of the table at ", 2},
      {"opcode base 0", withByte(15, 0), false, "line table at offset 0x0: opcode base is 0", 2},
      {"line range 0", withByte(14, 0), false,
       "line table at offset 0x0: opcode at offset ", 2},
      {"extended opcode past the end", withByte(ProgramStart + 1, 0x70), false,
       "line table at offset 0x0: opcode at offset ", 2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // A good table follows; recoverable damage must not hide it.
    LineResult R = walkLines(C.Section + Good);
    EXPECT_TRUE(R.Finished);
    const std::vector<std::string> &Got = C.Unrecoverable ? R.Unrecoverable : R.Recoverable;
    ASSERT_FALSE(Got.empty());
    // Compares just the prefix, as several expected texts end before a value that depends on the
    // layout.
    EXPECT_EQ(Got.front().substr(0, C.Message.size()), C.Message) << Got.front();
    EXPECT_EQ(R.Tables, C.TablesAfter);
    if (!C.Unrecoverable) {
      EXPECT_GE(R.Rows, 3u);
    }
  }
}

TEST(DamagedLineSection, AnOperandRunningOutStopsTheTable) {
  ByteWriter P;
  setAddress(P, 0x10);
  P.u8(DW_LNS_copy);
  // The program ends at this opcode. The operand must be looked for within this table's length and
  // not taken from the bytes of the table that follows.
  P.u8(DW_LNS_advance_pc); // its operand is missing
  LineTableOptions O;
  LineTableOptions Next;
  LineResult R = walkLines(buildLineTable(O, P.data()) + buildLineTable(Next, program()));
  ASSERT_EQ(R.Recoverable.size(), 1u);
  EXPECT_NE(R.Recoverable[0].find("DW_LNS_advance_pc: malformed uleb128"), std::string::npos)
      << R.Recoverable[0];
  EXPECT_EQ(R.Tables, 2u);
  // One row from the copy before the fault is kept, and three come from the intact second table.
  EXPECT_EQ(R.Rows, 1u + 3u);
}

TEST(DamagedLineSection, ZeroPaddingEndsCleanly) {
  LineTableOptions O;
  LineResult R = walkLines(buildLineTable(O, program()) + std::string(3, '\0'));
  EXPECT_TRUE(R.Finished);
  EXPECT_EQ(R.Rows, 3u);
  // Three zero bytes are too few for a four-byte length, so the padding gives one error and
  // parsing ends.
  ASSERT_EQ(R.Unrecoverable.size(), 1u);
  EXPECT_NE(R.Unrecoverable[0].find("cannot read the unit length"), std::string::npos);
}

/// A unit with a child, its abbreviations, and a context over it.
struct InfoCase {
  std::string Info, Abbrev;
};

// The smallest unit that has a child list: a unit DIE, one variable and a closing null, three
// entries. The string offset follows the format, while the address stays eight bytes wide.
InfoCase goodUnit(uint16_t Version, DwarfFormat F) {
  ByteWriter A;
  A.uleb(1).uleb(DW_TAG_compile_unit).u8(1).uleb(DW_AT_name).uleb(DW_FORM_string);
  A.uleb(DW_AT_low_pc).uleb(DW_FORM_addr).uleb(0).uleb(0);
  A.uleb(2).uleb(DW_TAG_variable).u8(0).uleb(DW_AT_name).uleb(DW_FORM_strp);
  A.uleb(DW_AT_location).uleb(DW_FORM_block1).uleb(0).uleb(0).uleb(0);
  ByteWriter W;
  UnitOptions O;
  O.Version = Version;
  O.Format = F;
  size_t Len = beginUnit(W, O);
  W.uleb(1).str("cu").u64(0x1000);
  W.uleb(2).offset(0, F).u8(2).u8(0x91).u8(0x7c);
  W.u8(0);
  endLength(W, Len, F);
  return {W.take(), A.take()};
}

struct InfoResult {
  std::vector<std::string> Diagnostics;
  std::vector<std::string> DIEErrors;
  size_t Units = 0, Entries = 0;
};

InfoResult readInfo(const InfoCase &C) {
  InfoResult R;
  auto Obj = std::make_unique<MemoryDWARFObject>();
  Obj->InfoBytes = C.Info;
  Obj->AbbrevBytes = C.Abbrev;
  Obj->StrBytes = std::string("v\0", 2);
  // Problems with headers and abbreviations arrive through these handlers while units are
  // collected. Problems inside DIEs come back from extractDIEs, so the two kinds end up in
  // separate lists.
  auto Collect = [&R](Error E) { R.Diagnostics.push_back(toString(std::move(E))); };
  DWARFContext Ctx(std::move(Obj), "", Collect, Collect, false);
  for (const std::unique_ptr<DWARFUnit> &U : Ctx.normal_units()) {
    ++R.Units;
    if (Error E = Ctx.extractDIEs(*U))
      R.DIEErrors.push_back(toString(std::move(E)));
    // Counted after a failure as well, so the total includes whatever entries the unit still
    // reports.
    R.Entries += U->getNumEntries();
  }
  return R;
}

TEST(DamagedInfoSection, EveryTruncationIsReported) {
  for (uint16_t Version : {2, 4, 5}) {
    for (DwarfFormat F : {DWARF32, DWARF64}) {
      InfoCase Good = goodUnit(Version, F);
      InfoResult Whole = readInfo(Good);
      ASSERT_TRUE(Whole.Diagnostics.empty()) << Whole.Diagnostics[0];
      ASSERT_TRUE(Whole.DIEErrors.empty()) << Whole.DIEErrors[0];
      EXPECT_EQ(Whole.Entries, 3u);
      for (size_t Len = 1; Len < Good.Info.size(); ++Len) {
        SCOPED_TRACE("v" + std::to_string(Version) + " cut at " + std::to_string(Len));
        InfoCase Cut = Good;
        Cut.Info.resize(Len);
        InfoResult R = readInfo(Cut);
        // The length now overruns the section: the header is refused.
        ASSERT_EQ(R.Diagnostics.size(), 1u);
        EXPECT_EQ(R.Diagnostics[0].rfind("unit at offset 0x0: ", 0), 0u) << R.Diagnostics[0];
        EXPECT_EQ(R.Units, 0u);
      }
      // A unit length that stops short of its DIEs' bytes.
      for (size_t Short = 1; Short < Good.Info.size() - 4; ++Short) {
        SCOPED_TRACE("v" + std::to_string(Version) + " length less " + std::to_string(Short));
        InfoCase Cut = Good;
        size_t LenPos = F == DWARF64 ? 4 : 0;
        // The true length minus Short, so the unit now ends inside its own DIEs or header while
        // the section keeps its full size.
        uint64_t Length = Cut.Info.size() - (F == DWARF64 ? 12 : 4) - Short;
        for (unsigned I = 0; I < (F == DWARF64 ? 8u : 4u); ++I)
          Cut.Info[LenPos + I] = static_cast<char>((Length >> (8 * I)) & 0xff);
        InfoResult R = readInfo(Cut);
        // The fault may show in the DIEs that are cut off or in the leftover bytes, which are read
        // as the next unit's header. One report from either side is enough.
        EXPECT_FALSE(R.Diagnostics.empty() && R.DIEErrors.empty());
        for (const std::string &M : R.Diagnostics) {
          EXPECT_NE(M.find("offset 0x"), std::string::npos) << M;
        }
        for (const std::string &M : R.DIEErrors) {
          EXPECT_NE(M.find("offset 0x"), std::string::npos) << M;
        }
      }
    }
  }
}

TEST(DamagedInfoSection, TableOfDamage) {
  InfoCase Good = goodUnit(5, DWARF32);
  // Positions in a version 5 DWARF32 header: version at 4, unit type at 6, address size at 7,
  // abbreviation offset at 8, and the first DIE at 12, or 0xc.
  auto patch = [&](size_t Pos, uint8_t V) {
    InfoCase C = Good;
    C.Info[Pos] = static_cast<char>(V);
    return C;
  };
  InfoCase UnknownForm = Good;
  // Index 4 follows the code, tag, children flag and attribute, one byte each. The value 0x7f
  // still fits one ULEB128 byte, so the rest of the table keeps its place.
  UnknownForm.Abbrev[4] = 0x7f; // DW_AT_name's form
  InfoCase BadAbbrevOffset = patch(8, 0x40);
  InfoCase NoAbbrevs = Good;
  NoAbbrevs.Abbrev.clear();
  struct Case {
    const char *What;
    InfoCase Input;
    std::string Message;
    // True when the unit is accepted and the error appears while its DIEs are extracted, which
    // selects the list to check.
    bool AtDIEs;
  } Cases[] = {
      {"version 1", patch(4, 1), "unit at offset 0x0: unsupported version 1", false},
      {"version 6", patch(4, 6), "unit at offset 0x0: unsupported version 6", false},
      {"unit type 9", patch(6, 9), "unit at offset 0x0: unsupported unit type 0x9", false},
      {"address size 3", patch(7, 3), "unit at offset 0x0: unsupported address size 3", false},
      {"reserved length", [&] {
         InfoCase C = Good;
         C.Info.replace(0, 4, "\xf3\xff\xff\xff");
         return C;
       }(),
       "unit at offset 0x0: cannot read the unit length: unsupported reserved unit length", false},
      {"abbreviation offset past the end", BadAbbrevOffset,
       "unit at offset 0x0: cannot read its abbreviations\nabbreviation table offset 0x40 is "
       "beyond the end of .debug_abbrev",
       false},
      {"no abbreviations", NoAbbrevs, "unit at offset 0x0: cannot read its abbreviations", false},
      {"unknown form", UnknownForm,
       "DIE at offset 0xc (abbreviation code 1, DW_TAG_compile_unit): DW_AT_name: unsupported "
       "form 0x7f at offset 0xd",
       true},
      {"unknown abbreviation code", patch(12, 9),
       "DIE at offset 0xc: abbreviation code 9 is not in the abbreviation table at offset 0x0",
       true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    InfoResult R = readInfo(C.Input);
    const std::vector<std::string> &Got = C.AtDIEs ? R.DIEErrors : R.Diagnostics;
    // Exactly one message is wanted, so a fault must not set off further reports from later steps.
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_EQ(Got[0].substr(0, C.Message.size()), C.Message) << Got[0];
  }
}

TEST(DamagedInfoSection, DeepNestingNeitherRecursesNorOverflows) {
  // 200000 nested DIEs, each with children; no null entries at all.
  ByteWriter A;
  A.uleb(1).uleb(DW_TAG_lexical_block).u8(1).uleb(0).uleb(0).uleb(0);
  ByteWriter W;
  UnitOptions O;
  size_t Len = beginUnit(W, O);
  // A one-byte code and no attributes make each 0x01 a complete DIE, one level below the one
  // before it. A reader that called itself once per level would need 200000 stack frames.
  W.bytes(std::string(200000, '\x01'));
  endLength(W, Len, O.Format);
  InfoResult R = readInfo({W.take(), A.take()});
  EXPECT_TRUE(R.Diagnostics.empty());
  // The unit ends with its child lists still open, and that is accepted without an error.
  EXPECT_TRUE(R.DIEErrors.empty());
  EXPECT_EQ(R.Entries, 200000u);
}

} // namespace
