// Line tables built by hand: the state machine row by row, every header
// version and format, version-5 entry formats, the walk over a section and
// what the parser prints.
#include "TestDwarfBuilder.h"

#include "vorn/dwarf/DWARFContext.h"
#include "vorn/dwarf/DWARFDebugLine.h"
#include "vorn/support/raw_ostream.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::dwarf;
using namespace vorn::dwarf::test;

namespace {

using Row = DWARFDebugLine::Row;

/// Parses every table of Section; collects diagnostics by kind.
struct Walk {
  // Parses the section from its first table to the end and keeps the results for the test to
  // inspect. AddrSize 0 leaves the address size open, so it has to come from the table's header or
  // from a DW_LNE_set_address operand.
  explicit Walk(std::string Section, uint8_t AddrSize = 0, bool Verbose = false,
                bool Print = false) {
    auto Obj = std::make_unique<MemoryDWARFObject>(true, 8);
    Obj->LineBytes = std::move(Section);
    // "/comp" sits at offset 0 and "main.c" at 6, the offsets that the version-5 entry test
    // writes. The explicit length keeps the embedded nulls.
    Obj->LineStrBytes = std::string("/comp\0main.c\0", 13);
    Obj->StrBytes = std::string("hdr.h\0", 6);
    // Taken before the move below, which leaves Obj null; the reference stays good because Ctx
    // owns the object from then on.
    const MemoryDWARFObject &View = *Obj;
    Ctx = std::make_unique<DWARFContext>(std::move(Obj), "", nullptr, nullptr, false);
    DWARFDataExtractor Data(View, View.getLineSection(), true, AddrSize);
    DWARFDebugLine::SectionParser P(Data, *Ctx, Ctx->normal_units());
    raw_string_ostream OS(Listing);
    auto Rec = [this](Error E) { Recoverable.push_back(toString(std::move(E))); };
    auto Unrec = [this](Error E) { Unrecoverable.push_back(toString(std::move(E))); };
    // Stops a parser that does not advance: at 10000 the loop ends and the check after it fails,
    // instead of the test hanging.
    unsigned Guard = 0;
    while (!P.done() && ++Guard < 10000) {
      // Read before parseNext, which moves on to the next table, so Offsets[I] is where Tables[I]
      // starts.
      Offsets.push_back(P.getOffset());
      Tables.push_back(P.parseNext(Rec, Unrec, Print ? &OS : nullptr, Verbose));
    }
    EXPECT_LT(Guard, 10000u) << "the parser did not finish";
  }
  std::unique_ptr<DWARFContext> Ctx;
  std::vector<uint64_t> Offsets;
  std::vector<DWARFDebugLine::LineTable> Tables;
  std::vector<std::string> Recoverable, Unrecoverable;
  std::string Listing;
};

// The members follow the order of the braced rows in the tests. OpIndex is not among them; the
// test with three operations per instruction checks it directly.
struct WantRow {
  uint64_t Address;
  uint32_t Line;
  uint16_t Column;
  uint16_t File;
  uint8_t Isa;
  uint32_t Discriminator;
  bool IsStmt, BasicBlock, EndSequence, PrologueEnd, EpilogueBegin;
};

void expectRows(const std::vector<Row> &Rows, const std::vector<WantRow> &Want) {
  // ASSERT leaves just this function, not the calling test, and keeps the loop from indexing past
  // the shorter vector.
  ASSERT_EQ(Rows.size(), Want.size());
  for (size_t I = 0; I < Rows.size(); ++I) {
    SCOPED_TRACE("row " + std::to_string(I));
    const Row &R = Rows[I];
    const WantRow &W = Want[I];
    EXPECT_EQ(R.Address, W.Address);
    EXPECT_EQ(R.Line, W.Line);
    EXPECT_EQ(R.Column, W.Column);
    EXPECT_EQ(R.File, W.File);
    EXPECT_EQ(R.Isa, W.Isa);
    EXPECT_EQ(R.Discriminator, W.Discriminator);
    EXPECT_EQ(R.IsStmt, W.IsStmt);
    EXPECT_EQ(R.BasicBlock, W.BasicBlock);
    EXPECT_EQ(R.EndSequence, W.EndSequence);
    EXPECT_EQ(R.PrologueEnd, W.PrologueEnd);
    EXPECT_EQ(R.EpilogueBegin, W.EpilogueBegin);
  }
}

/// A program using every standard and extended opcode.
std::string everyOpcode() {
  ByteWriter W;
  setAddress(W, 0x1000);
  W.u8(DW_LNS_advance_line).sleb(9);
  W.u8(DW_LNS_copy);
  W.u8(DW_LNS_set_column).uleb(5);
  W.u8(DW_LNS_set_file).uleb(2);
  W.u8(DW_LNS_negate_stmt);
  W.u8(DW_LNS_set_basic_block);
  W.u8(DW_LNS_set_prologue_end);
  W.u8(DW_LNS_set_epilogue_begin);
  W.u8(DW_LNS_set_isa).uleb(3);
  // An extended opcode is 0, then a length, then the sub-opcode and its operands; the length 2
  // covers the sub-opcode and a one-byte 7.
  W.u8(0).uleb(2).u8(DW_LNE_set_discriminator).uleb(7);
  // With opcode base 13, line range 14 and line base -5, this is opcode 47: 47 - 13 = 34, 34 / 14
  // = 2 operations, and -5 + 34 % 14 = 1 line.
  W.u8(13 + 2 * 14 + 6); // special: 2 operations, line +1
  W.u8(DW_LNS_advance_pc).uleb(3);
  W.u8(DW_LNS_const_add_pc);
  W.u8(DW_LNS_fixed_advance_pc).u16(0x100);
  // Appending the special opcode's row cleared the discriminator, basic_block, prologue_end and
  // epilogue_begin; column, file, isa and the negated is_stmt carry over to this row.
  W.u8(DW_LNS_copy);
  W.u8(DW_LNS_advance_line).sleb(-4);
  endSequence(W);
  setAddress(W, 0x2000);
  W.u8(DW_LNS_copy);
  W.u8(DW_LNS_advance_pc).uleb(1);
  endSequence(W);
  return W.take();
}

TEST(LineTable, EveryOpcodeDrivesTheStateMachine) {
  LineTableOptions O;
  // const_add_pc advances as special opcode 255 would, by (255 - 13) / 14 = 17 operations, here 34
  // bytes. The first sequence therefore runs 0x1000 + 4 + 6 + 34 + 0x100 = 0x112c.
  O.MinInstLength = 2;
  Walk Wk(buildLineTable(O, everyOpcode()));
  ASSERT_EQ(Wk.Tables.size(), 1u);
  EXPECT_TRUE(Wk.Recoverable.empty()) << Wk.Recoverable[0];
  EXPECT_TRUE(Wk.Unrecoverable.empty());
  const DWARFDebugLine::LineTable &LT = Wk.Tables[0];
  // Operation advances scale by the minimum instruction length (2):
  // special +4, advance_pc +6, const_add_pc +34; fixed_advance_pc does not.
  expectRows(LT.Rows, {
                          {0x1000, 10, 0, 1, 0, 0, true, false, false, false, false},
                          {0x1004, 11, 5, 2, 3, 7, false, true, false, true, true},
                          {0x112c, 11, 5, 2, 3, 0, false, false, false, false, false},
                          {0x112c, 7, 5, 2, 3, 0, false, false, true, false, false},
                          {0x2000, 1, 0, 1, 0, 0, true, false, false, false, false},
                          {0x2002, 1, 0, 1, 0, 0, true, false, true, false, false},
                      });
  ASSERT_EQ(LT.Sequences.size(), 2u);
  EXPECT_EQ(LT.Sequences[0].LowPC, 0x1000u);
  EXPECT_EQ(LT.Sequences[0].HighPC, 0x112cu);
  EXPECT_EQ(LT.Sequences[0].FirstRowIndex, 0u);
  // One past the sequence's last row: rows 0 to 3 belong to it, and the next sequence begins at 4.
  EXPECT_EQ(LT.Sequences[0].LastRowIndex, 4u);
  EXPECT_EQ(LT.Sequences[1].FirstRowIndex, 4u);
  EXPECT_EQ(LT.Sequences[1].LastRowIndex, 6u);
}

TEST(LineTable, EveryVersionAndFormat) {
  ByteWriter P;
  setAddress(P, 0x40);
  P.u8(13 + 1 * 14 + 7); // address +1, line +2
  endSequence(P);
  for (uint16_t Version : {2, 3, 4, 5}) {
    for (DwarfFormat F : {DWARF32, DWARF64}) {
      SCOPED_TRACE("v" + std::to_string(Version) + (F == DWARF64 ? " DWARF64" : " DWARF32"));
      LineTableOptions O;
      O.Version = Version;
      O.Format = F;
      O.MaxOpsPerInst = 1;
      O.DefaultIsStmt = 0;
      std::string Table = buildLineTable(O, P.data());
      // Two copies back to back: the second is found only if the first one's unit length, in its
      // 4- or 12-byte form, leads to the right end.
      Walk Wk(Table + Table);
      ASSERT_EQ(Wk.Tables.size(), 2u);
      EXPECT_TRUE(Wk.Recoverable.empty());
      EXPECT_EQ(Wk.Offsets[1], Table.size());
      const DWARFDebugLine::Prologue &H = Wk.Tables[1].Prologue;
      EXPECT_EQ(H.Offset, Table.size());
      EXPECT_EQ(H.getVersion(), Version);
      EXPECT_EQ(H.getFormat(), F);
      // The length counted here includes the unit length field itself, so it equals the size of
      // the whole table.
      EXPECT_EQ(H.getLength(), Table.size());
      EXPECT_EQ(H.getAddressSize(), 8u); // the header's, or taken from set_address
      EXPECT_EQ(H.LineBase, -5);
      EXPECT_EQ(H.LineRange, 14u);
      EXPECT_EQ(H.OpcodeBase, 13u);
      EXPECT_EQ(H.StandardOpcodeLengths.size(), 12u);
      ASSERT_EQ(H.IncludeDirectories.size(), 1u);
      EXPECT_EQ(H.getString(H.IncludeDirectories[0]), "/src");
      ASSERT_EQ(H.FileNames.size(), 2u);
      EXPECT_EQ(H.getString(H.FileNames[1].Name), "b.h");
      EXPECT_EQ(H.FileNames[1].DirIdx, 1u);
      expectRows(Wk.Tables[1].Rows, {{0x41, 3, 0, 1, 0, 0, false, false, false, false, false},
                                     {0x41, 3, 0, 1, 0, 0, false, false, true, false, false}});
    }
  }
}

TEST(LineTable, Version5EntryFormats) {
  LineTableOptions O;
  O.Version = 5;
  // Writes the directory and file lists by hand: a format count, pairs of content type and form,
  // an entry count, then the entries with their fields in the order of the pairs.
  O.V5Entries = [](ByteWriter &W) {
    W.u8(1).uleb(DW_LNCT_path).uleb(DW_FORM_line_strp);
    W.uleb(2).u32(0).u32(6); // "/comp", "main.c" in .debug_line_str
    W.u8(5).uleb(DW_LNCT_path).uleb(DW_FORM_strp);
    W.uleb(DW_LNCT_directory_index).uleb(DW_FORM_data1);
    W.uleb(DW_LNCT_MD5).uleb(DW_FORM_data16);
    W.uleb(DW_LNCT_size).uleb(DW_FORM_udata);
    W.uleb(0x2001).uleb(DW_FORM_block1); // a vendor content type is skipped
    W.uleb(1).u32(0).u8(1).bytes(std::string("\x01\x23\x45\x67\x89\xab\xcd\xef"
                                             "\x01\x23\x45\x67\x89\xab\xcd\xef", 16));
    W.uleb(1234).u8(2).bytes("xy");
  };
  ByteWriter P;
  endSequence(P);
  Walk Wk(buildLineTable(O, P.data()), 0, true, true);
  ASSERT_EQ(Wk.Tables.size(), 1u);
  EXPECT_TRUE(Wk.Recoverable.empty()) << Wk.Recoverable[0];
  const DWARFDebugLine::Prologue &H = Wk.Tables[0].Prologue;
  ASSERT_EQ(H.IncludeDirectories.size(), 2u);
  EXPECT_EQ(H.getString(H.IncludeDirectories[1]), "main.c");
  ASSERT_EQ(H.FileNames.size(), 1u);
  const DWARFDebugLine::FileNameEntry &F = H.FileNames[0];
  EXPECT_EQ(F.Name.getForm(), DW_FORM_strp);
  // The directories come from LineStrBytes and this name from StrBytes, so getString has to pick
  // the section by the value's form.
  EXPECT_EQ(H.getString(F.Name), "hdr.h");
  EXPECT_EQ(F.DirIdx, 1u);
  EXPECT_EQ(F.Length, 1234u);
  ASSERT_TRUE(F.Checksum);
  EXPECT_EQ((*F.Checksum)[15], 0xef);
  EXPECT_TRUE(H.ContentTypes.HasMD5);
  EXPECT_TRUE(H.ContentTypes.HasLength);
  EXPECT_FALSE(H.ContentTypes.HasModTime);
  // The listing shows the formats, the names and the checksum.
  EXPECT_NE(Wk.Listing.find("DW_LNCT_path/DW_FORM_line_strp"), std::string::npos);
  EXPECT_NE(Wk.Listing.find("[0] \"hdr.h\" (DW_FORM_strp 0x0) dir 1 length 1234 md5 "
                            "0123456789abcdef0123456789abcdef"),
            std::string::npos)
      << Wk.Listing;
}

TEST(LineTable, UnknownAndNonStandardOpcodes) {
  // Opcode base 15: opcode 13 takes 2 operands, 14 none; advance_pc is
  // declared with 2 operands, so it is skipped as unknown.
  LineTableOptions O;
  O.OpcodeBase = 15;
  O.OpcodeLengths = {0, 2, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 2, 0};
  ByteWriter P;
  setAddress(P, 0x10);
  // Operands are skipped as ULEB128 numbers, not as bytes: 300 takes two.
  P.u8(13).uleb(300).uleb(1);
  P.u8(14);
  P.u8(DW_LNS_advance_pc).uleb(5).uleb(6);
  P.u8(0).uleb(3).u8(0x80).u16(0xffff); // vendor extended opcode
  P.u8(DW_LNS_copy);
  P.u8(15); // first special opcode: address +0, line -5
  endSequence(P);
  Walk Wk(buildLineTable(O, P.data()));
  ASSERT_EQ(Wk.Tables.size(), 1u);
  EXPECT_TRUE(Wk.Recoverable.empty()) << Wk.Recoverable[0];
  // The address stays 0x10, which shows that the redeclared advance_pc moved nothing. Lines wrap
  // as unsigned numbers: 1 - 5 is stored as uint32_t(-4).
  expectRows(Wk.Tables[0].Rows, {{0x10, 1, 0, 1, 0, 0, true, false, false, false, false},
                                 {0x10, static_cast<uint32_t>(-4), 0, 1, 0, 0, true, false,
                                  false, false, false},
                                 {0x10, static_cast<uint32_t>(-4), 0, 1, 0, 0, true, false,
                                  true, false, false}});

  // A small opcode base makes the later standard opcodes special ones.
  LineTableOptions Small;
  Small.OpcodeBase = 10;
  ByteWriter Q;
  setAddress(Q, 0x10);
  Q.u8(10); // special: adjusted 0, address +0, line -5
  // Under base 13 this would be DW_LNS_set_isa and take the next byte as its operand; here it
  // appends a row.
  Q.u8(12); // special: adjusted 2, line -3
  endSequence(Q);
  Walk W2(buildLineTable(Small, Q.data()));
  ASSERT_EQ(W2.Tables.size(), 1u);
  ASSERT_EQ(W2.Tables[0].Rows.size(), 3u);
  EXPECT_EQ(W2.Tables[0].Rows[1].Line, static_cast<uint32_t>(1 - 5 - 3));
}

TEST(LineTable, VeryLongInstructionWordOperations) {
  LineTableOptions O;
  // An advance is added to the op index; the quotient by 3 moves the address in steps of 4 and the
  // remainder is the new index. So 4 gives 0x104 and index 1, then 1 + 2 = 3 gives 0x108 and index
  // 0.
  O.MaxOpsPerInst = 3;
  O.MinInstLength = 4;
  ByteWriter P;
  setAddress(P, 0x100);
  P.u8(DW_LNS_advance_pc).uleb(4); // 4 operations: 1 instruction, op index 1
  P.u8(DW_LNS_copy);
  P.u8(DW_LNS_advance_pc).uleb(2); // op index 3 -> next instruction, index 0
  P.u8(DW_LNS_copy);
  endSequence(P);
  Walk Wk(buildLineTable(O, P.data()));
  ASSERT_EQ(Wk.Tables.size(), 1u);
  const std::vector<Row> &R = Wk.Tables[0].Rows;
  ASSERT_EQ(R.size(), 3u);
  EXPECT_EQ(R[0].Address, 0x104u);
  EXPECT_EQ(R[0].OpIndex, 1u);
  EXPECT_EQ(R[1].Address, 0x108u);
  EXPECT_EQ(R[1].OpIndex, 0u);
}

TEST(LineTable, SetAddressOperandSize) {
  // No unit and no extractor address size: the operand's size is taken.
  ByteWriter P;
  setAddress(P, 0x1234, 4);
  P.u8(DW_LNS_copy);
  endSequence(P);
  LineTableOptions O;
  Walk Wk(buildLineTable(O, P.data()));
  ASSERT_EQ(Wk.Tables.size(), 1u);
  EXPECT_TRUE(Wk.Recoverable.empty());
  EXPECT_EQ(Wk.Tables[0].Prologue.getAddressSize(), 4u);
  EXPECT_EQ(Wk.Tables[0].Rows[0].Address, 0x1234u);

  // A version-5 header says 8 bytes: a 4-byte operand is reported and used.
  O.Version = 5;
  Walk W5(buildLineTable(O, P.data()));
  ASSERT_EQ(W5.Recoverable.size(), 1u);
  char Want[128];
  // DW_LNE_set_address is the first opcode, so the offset in the message is the start of the
  // program.
  std::snprintf(Want, sizeof(Want),
                "line table at offset 0x0: DW_LNE_set_address at offset 0x%llx has a 4-byte "
                "operand, the address size is 8",
                static_cast<unsigned long long>(W5.Tables[0].Prologue.getProgramOffset()));
  EXPECT_EQ(W5.Recoverable[0], Want);
  EXPECT_EQ(W5.Tables[0].Rows[0].Address, 0x1234u);
}

TEST(LineTable, ExtendedOpcodeLengthMismatchesAreReportedAndSkipped) {
  ByteWriter P;
  setAddress(P, 0x10);
  // Length 4 spans the sub-opcode, the one-byte 3 and the two extra bytes. Parsing resumes at the
  // declared end, and the 3 still takes effect on the next row.
  P.u8(0).uleb(4).u8(DW_LNE_set_discriminator).uleb(3).u16(0xeeee); // 2 extra bytes
  P.u8(0).uleb(0);                                                 // empty extended opcode
  P.u8(DW_LNS_copy);
  // 0x80 asks for another byte, but the declared length ends here. Reading on would swallow the
  // DW_LNS_copy that follows, and one row would be lost.
  P.u8(0).uleb(2).u8(DW_LNE_set_discriminator).u8(0x80);           // operand cut short
  P.u8(DW_LNS_copy);
  endSequence(P);
  LineTableOptions O;
  Walk Wk(buildLineTable(O, P.data()));
  ASSERT_EQ(Wk.Tables.size(), 1u);
  ASSERT_EQ(Wk.Recoverable.size(), 3u);
  EXPECT_NE(Wk.Recoverable[0].find("(DW_LNE_set_discriminator) has length 0x4 but its operands "
                                   "end at"),
            std::string::npos)
      << Wk.Recoverable[0];
  EXPECT_NE(Wk.Recoverable[1].find("has length 0"), std::string::npos) << Wk.Recoverable[1];
  EXPECT_NE(Wk.Recoverable[2].find("malformed uleb128"), std::string::npos) << Wk.Recoverable[2];
  ASSERT_EQ(Wk.Tables[0].Rows.size(), 3u);
  EXPECT_EQ(Wk.Tables[0].Rows[0].Discriminator, 3u);
}

TEST(LineTable, ParsingKeepsTheOpcodesForTheListing) {
  ByteWriter P;
  setAddress(P, 0x2000);
  P.u8(0).uleb(0);                                    // extended opcode of length 0
  // Length 8 is the sub-opcode, four bytes of "x.c" with its null, and three one-byte numbers, of
  // which the first is directory 2.
  P.u8(0).uleb(8).u8(DW_LNE_define_file).str("x.c").uleb(2).uleb(0).uleb(0);
  P.u8(DW_LNS_advance_line).sleb(-1);
  P.u8(DW_LNS_copy);
  endSequence(P);
  const std::string Table = buildLineTable(LineTableOptions(), P.take());

  auto Obj = std::make_unique<MemoryDWARFObject>();
  Obj->LineBytes = Table;
  const MemoryDWARFObject &View = *Obj;
  DWARFContext Ctx(std::move(Obj), "", nullptr, nullptr, false);
  DWARFDataExtractor Data(View, View.getLineSection(), true, 0);
  DWARFDebugLine::LineTable LT;
  std::vector<DWARFDebugLine::Instruction> Program;
  std::vector<std::string> Problems;
  uint64_t Off = 0;
  bool HeaderRead = false;
  // parse is called directly, not through Walk, to receive the opcode list and the header flag.
  Error E = LT.parse(
      Data, &Off, Ctx, nullptr, [&](Error E) { Problems.push_back(toString(std::move(E))); },
      nullptr, &Program, &HeaderRead);
  ASSERT_FALSE(!!E) << toString(std::move(E));
  EXPECT_TRUE(HeaderRead);
  EXPECT_EQ(Off, Table.size());
  ASSERT_EQ(Problems.size(), 1u);
  EXPECT_NE(Problems[0].find("has length 0"), std::string::npos) << Problems[0];

  // Parsing alone keeps what the listing needs: each opcode, its operands and its row.
  using Problem = DWARFDebugLine::Instruction::Problem;
  // Six opcodes were written, and the one of length 0 is kept as an entry too, with its problem
  // recorded.
  ASSERT_EQ(Program.size(), 6u);
  EXPECT_EQ(Program[0].SubOpcode, DW_LNE_set_address);
  EXPECT_EQ(Program[0].Value, 0x2000u);
  EXPECT_EQ(Program[1].Issue, Problem::ZeroLength);
  EXPECT_EQ(Program[2].SubOpcode, DW_LNE_define_file);
  EXPECT_EQ(Program[2].Name, "x.c");
  EXPECT_EQ(Program[2].Value, 2u);
  EXPECT_EQ(Program[3].Delta, -1);
  // Row is the index into LT.Rows of the row that the opcode appended.
  EXPECT_EQ(Program[4].Row, std::optional<size_t>(0));
  EXPECT_EQ(Program[5].Row, std::optional<size_t>(1));
  // The header lists two files; DW_LNE_define_file appends its own as the third.
  ASSERT_EQ(LT.Prologue.FileNames.size(), 3u);
  EXPECT_EQ(LT.Prologue.FileNames[2].Name.getBytes(), "x.c");

  std::string Out;
  raw_string_ostream OS(Out);
  // Program supplies the opcodes to print, so dump takes no extractor and can put a row under the
  // opcode that made it.
  LT.dump(OS, true, Program);
  OS.flush();
  EXPECT_NE(Out.find(": extended opcode of length 0\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find(": DW_LNE_define_file \"x.c\" dir 2\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find(": DW_LNS_advance_line -1\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find(": DW_LNS_copy\n                0x0000000000002000      0"),
            std::string::npos)
      << Out;
}

TEST(LineTable, SectionParserSkipsAndPrints) {
  LineTableOptions O;
  std::string A = buildLineTable(O, everyOpcode());
  O.Version = 5;
  std::string B = buildLineTable(O, everyOpcode());
  auto Obj = std::make_unique<MemoryDWARFObject>();
  Obj->LineBytes = A + B;
  const MemoryDWARFObject &View = *Obj;
  DWARFContext Ctx(std::move(Obj), "", nullptr, nullptr, false);
  DWARFDataExtractor Data(View, View.getLineSection(), true, 0);
  DWARFDebugLine::SectionParser P(Data, Ctx, Ctx.normal_units());
  std::vector<std::string> Problems;
  auto H = [&](Error E) { Problems.push_back(toString(std::move(E))); };
  ASSERT_FALSE(P.done());
  // skip has to find the end of the first table, since the parse below starts from wherever it
  // stops.
  P.skip(H, H);
  EXPECT_EQ(P.getOffset(), A.size());
  std::string Out;
  raw_string_ostream OS(Out);
  DWARFDebugLine::LineTable LT = P.parseNext(H, H, &OS, false);
  EXPECT_TRUE(P.done());
  EXPECT_TRUE(Problems.empty());
  EXPECT_EQ(LT.Prologue.Offset, A.size());
  EXPECT_EQ(LT.Rows.size(), 6u);
  EXPECT_NE(Out.find("Line table at offset 0x" + [&] {
    char Buf[16];
    std::snprintf(Buf, sizeof(Buf), "%08zx", A.size());
    return std::string(Buf);
  }()),
            std::string::npos);
  EXPECT_NE(Out.find("  Version:                  5\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("    [1] \"b.h\" dir 1\n"), std::string::npos) << Out;
  // Operations advance by one byte here, so the addresses differ from the state-machine test:
  // 0x1000 + 2 = 0x1002, then + 3 + 17 + 0x100 = 0x1116. is_stmt is missing from the flags because
  // the program negated it.
  EXPECT_NE(Out.find("    0x0000000000001002     11      5      2   3             7 "
                     "basic_block prologue_end epilogue_begin\n"),
            std::string::npos)
      << Out;
  EXPECT_NE(Out.find("    0x0000000000001116     11      5      2   3             0\n"
                     "    0x0000000000001116      7      5      2   3             0 "
                     "end_sequence\n"),
            std::string::npos)
      << Out;
  // Opcodes appear only in verbose mode.
  EXPECT_EQ(Out.find("Program:"), std::string::npos);

  // A new extractor and parser start over at offset 0, so this prints the first table, which skip
  // passed over above.
  DWARFDataExtractor Again(View, View.getLineSection(), true, 0);
  DWARFDebugLine::SectionParser V(Again, Ctx, Ctx.normal_units());
  std::string Verbose;
  raw_string_ostream VS(Verbose);
  V.parseNext(H, H, &VS, true);
  // 0x1002 + 3 + 17 = 0x1016: the listing gives the address after the advance, not the amount.
  EXPECT_NE(Verbose.find(": DW_LNS_const_add_pc 0x0000000000001016\n"), std::string::npos)
      << Verbose;
  EXPECT_NE(Verbose.find(": DW_LNE_set_address 0x0000000000001000\n"), std::string::npos);
  EXPECT_NE(Verbose.find(": special opcode 47: address 0x0000000000001002, line 1\n"),
            std::string::npos);
  EXPECT_FALSE(V.done());
}

} // namespace
