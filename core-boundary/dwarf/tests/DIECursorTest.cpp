// DIE parsing over hand-built units: every DWARF 5 form, exact byte ranges,
// depths and null entries, the tree form, and the unit header variants.
#include "TestDwarfBuilder.h"

#include "vorn/dwarf/DIECursor.h"
#include "vorn/dwarf/DWARFContext.h"
#include "vorn/dwarf/DWARFUnit.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::dwarf;
using namespace vorn::dwarf::test;

namespace {

// What the cursor should report for one attribute. Form is the form in the abbreviation and
// ValueForm the one the value is stored in; they differ for DW_FORM_indirect. Offset and Size span
// the whole encoding, including a length prefix or an inline form code.
struct ExpectedAttr {
  dwarf::Form Form;
  dwarf::Form ValueForm;
  uint64_t Offset;
  uint64_t Size;
};

/// Writes one value of form F (DW_FORM_indirect: as data2) and records its range.
void writeValue(ByteWriter &W, dwarf::Form F, const FormParams &P,
                std::vector<ExpectedAttr> &Out) {
  // Taken before any write, so that prefixes fall inside the recorded range.
  const size_t Start = W.size();
  dwarf::Form VF = F;
  switch (F) {
  case DW_FORM_addr:
    W.uN(0x1000, P.AddrSize);
    break;
  case DW_FORM_data1:
  case DW_FORM_ref1:
  case DW_FORM_flag:
  case DW_FORM_strx1:
  case DW_FORM_addrx1:
    W.u8(1);
    break;
  case DW_FORM_data2:
  case DW_FORM_ref2:
  case DW_FORM_strx2:
  case DW_FORM_addrx2:
    W.u16(1);
    break;
  case DW_FORM_strx3:
  case DW_FORM_addrx3:
    W.u24(1);
    break;
  case DW_FORM_data4:
  case DW_FORM_ref4:
  case DW_FORM_ref_sup4:
  case DW_FORM_strx4:
  case DW_FORM_addrx4:
    W.u32(1);
    break;
  case DW_FORM_data8:
  case DW_FORM_ref8:
  case DW_FORM_ref_sig8:
  case DW_FORM_ref_sup8:
    W.u64(1);
    break;
  case DW_FORM_data16:
    W.bytes(std::string(16, '\x10'));
    break;
  case DW_FORM_sdata:
    W.sleb(-1000);
    break;
  case DW_FORM_udata:
  case DW_FORM_ref_udata:
  case DW_FORM_strx:
  case DW_FORM_addrx:
  case DW_FORM_loclistx:
  case DW_FORM_rnglistx:
    // 1000 needs two ULEB128 bytes, so a reader that takes one byte for these forms loses its
    // place.
    W.uleb(1000);
    break;
  case DW_FORM_string:
    W.str("inline");
    break;
  case DW_FORM_block1:
    W.u8(3).bytes("abc");
    break;
  case DW_FORM_block2:
    W.u16(2).bytes("ab");
    break;
  case DW_FORM_block4:
    W.u32(1).bytes("a");
    break;
  case DW_FORM_block:
  case DW_FORM_exprloc:
    // The length 130 is itself two ULEB128 bytes, so the range is 132 bytes long. A one-byte
    // length would not show whether the prefix is decoded in full.
    W.uleb(130).bytes(std::string(130, '\x9c'));
    break;
  case DW_FORM_strp:
  case DW_FORM_line_strp:
  case DW_FORM_sec_offset:
  case DW_FORM_strp_sup:
    W.offset(0, P.Format);
    break;
  case DW_FORM_ref_addr:
    // The width comes from the form parameters, since it depends on version, address size and
    // format together.
    W.uN(0x20, P.getRefAddrByteSize());
    break;
  // Neither form stores bytes in the DIE: the flag is true by being present and the constant sits
  // in the abbreviation. Both get a range of size 0, and the next value starts at the same offset.
  case DW_FORM_flag_present:
  case DW_FORM_implicit_const:
    break;
  case DW_FORM_indirect:
    // The real form comes first as a ULEB128, then its value: one byte plus two, so the range has
    // size 3 and ValueForm becomes data2.
    W.uleb(DW_FORM_data2).u16(7);
    VF = DW_FORM_data2;
    break;
  default:
    // Reached when a form is added to AllForms without a writer here. The failure is recorded and
    // the function goes on with an empty range.
    ADD_FAILURE() << "no writer for " << FormEncodingString(F);
  }
  Out.push_back({F, VF, Start, W.size() - Start});
}

// abbrevTable and buildUnit both walk this array, so the order of attributes and of values stays
// the same. DW_FORM_addr has to stay first: the cut-short case in
// DamagedEntriesFailWithTheDIEOffset expects attribute 0x3000 to have that form.
const dwarf::Form AllForms[] = {
    DW_FORM_addr,      DW_FORM_block2,   DW_FORM_block4,     DW_FORM_data2,
    DW_FORM_data4,     DW_FORM_data8,    DW_FORM_string,     DW_FORM_block,
    DW_FORM_block1,    DW_FORM_data1,    DW_FORM_flag,       DW_FORM_sdata,
    DW_FORM_strp,      DW_FORM_udata,    DW_FORM_ref_addr,   DW_FORM_ref1,
    DW_FORM_ref2,      DW_FORM_ref4,     DW_FORM_ref8,       DW_FORM_ref_udata,
    DW_FORM_indirect,  DW_FORM_sec_offset, DW_FORM_exprloc,  DW_FORM_flag_present,
    DW_FORM_strx,      DW_FORM_addrx,    DW_FORM_ref_sup4,   DW_FORM_strp_sup,
    DW_FORM_data16,    DW_FORM_line_strp, DW_FORM_ref_sig8,  DW_FORM_implicit_const,
    DW_FORM_loclistx,  DW_FORM_rnglistx, DW_FORM_ref_sup8,   DW_FORM_strx1,
    DW_FORM_strx2,     DW_FORM_strx3,    DW_FORM_strx4,      DW_FORM_addrx1,
    DW_FORM_addrx2,    DW_FORM_addrx3,   DW_FORM_addrx4,
};

/// Abbreviations: 1 unit DIE with children, 2 a DIE with one attribute of
/// every form, 3 a DIE with children and a name.
std::string abbrevTable(dwarf::Tag UnitTag) {
  ByteWriter W;
  W.uleb(1).uleb(UnitTag).u8(DW_CHILDREN_yes);
  W.uleb(DW_AT_name).uleb(DW_FORM_string).uleb(0).uleb(0);
  W.uleb(2).uleb(DW_TAG_variable).u8(DW_CHILDREN_no);
  unsigned I = 0;
  for (dwarf::Form F : AllForms) {
    // Attribute codes count up from 0x3000 so that they differ from one another. They have no
    // names, and error text shows them as DW_AT_unknown_0x3000 and so on.
    W.uleb(0x3000 + I++).uleb(F);
    if (F == DW_FORM_implicit_const)
      W.sleb(-42);
  }
  W.uleb(0).uleb(0);
  W.uleb(3).uleb(DW_TAG_subprogram).u8(DW_CHILDREN_yes);
  W.uleb(DW_AT_name).uleb(DW_FORM_string).uleb(0).uleb(0);
  W.uleb(0);
  return W.take();
}

// The unit's bytes together with the positions noted while writing them, so that tests compare the
// cursor with what was written and not with numbers worked out by hand.
struct BuiltUnit {
  std::string Info;
  uint64_t HeaderEnd = 0;
  std::vector<ExpectedAttr> Attrs;
  uint64_t VariableOffset = 0, SubprogramOffset = 0, InnerNull = 0, OuterNull = 0,
           Padding = 0;
};

// Writes a unit DIE, a variable with the values of AllForms, a subprogram with an empty child
// list, the null that ends the unit DIE's list, and one spare zero byte inside the unit. It relies
// on the codes 1, 2 and 3 of abbrevTable.
BuiltUnit buildUnit(const UnitOptions &O) {
  BuiltUnit B;
  ByteWriter W;
  // The length is not known yet; Len is kept so that endLength can fill it in once the content is
  // written.
  size_t Len = beginUnit(W, O);
  B.HeaderEnd = W.size();
  W.uleb(1).str("unit");
  B.VariableOffset = W.size();
  W.uleb(2);
  const FormParams P{O.Version, O.AddrSize, O.Format};
  for (dwarf::Form F : AllForms)
    writeValue(W, F, P, B.Attrs);
  B.SubprogramOffset = W.size();
  W.uleb(3).str("f");
  B.InnerNull = W.size();
  W.u8(0);
  B.OuterNull = W.size();
  W.u8(0);
  B.Padding = W.size();
  // The tree is already closed here, so this zero is padding within the unit length and not the
  // end of a child list.
  W.u8(0);
  endLength(W, Len, O.Format);
  B.Info = W.take();
  return B;
}

class EveryForm : public testing::TestWithParam<std::tuple<DwarfFormat, uint8_t>> {};

TEST_P(EveryForm, CursorReportsExactRanges) {
  UnitOptions O;
  O.Format = std::get<0>(GetParam());
  O.AddrSize = std::get<1>(GetParam());
  BuiltUnit B = buildUnit(O);
  std::string Abbrev = abbrevTable(DW_TAG_compile_unit);
  Expected<DWARFAbbreviationDeclarationSet> Set =
      DWARFAbbreviationDeclarationSet::parse(Abbrev, 0);
  ASSERT_TRUE(!!Set) << toString(Set.takeError());
  DWARFDataExtractor Data(B.Info, true, 0);
  uint64_t Off = 0;
  // The header gives the cursor its range and its form parameters, so its two bounds are checked
  // before any DIE is read.
  Expected<DWARFUnitHeader> H = DWARFUnitHeader::extract(Data, &Off);
  ASSERT_TRUE(!!H) << toString(H.takeError());
  EXPECT_EQ(H->getFirstDIEOffset(), B.HeaderEnd);
  EXPECT_EQ(H->getNextUnitOffset(), B.Info.size());

  DIECursor C(Data, *H, *Set);
  struct Entry {
    uint64_t Offset;
    uint64_t Code;
    uint32_t Depth;
    bool EndsChildren;
  };
  std::vector<Entry> Seen;
  // Begins at the first DIE and moves to the end of each entry. Equality at the top of the next
  // step rules out both gaps and overlaps, and the final check against the size of the unit rules
  // out an early stop.
  uint64_t Covered = B.HeaderEnd;
  while (true) {
    Expected<bool> More = C.next();
    ASSERT_TRUE(!!More) << toString(More.takeError());
    if (!*More)
      break;
    const DIEEntry &E = C.entry();
    // Entries tile the unit: each starts where the previous one ended.
    EXPECT_EQ(E.Offset, Covered);
    Covered = E.EndOffset;
    Seen.push_back({E.Offset, E.AbbrevCode, E.Depth, E.endsChildren()});
    // The remaining checks are for the variable, whose abbreviation is code 2; the attribute
    // ranges in B.Attrs belong to it.
    if (E.AbbrevCode != 2)
      continue;
    ASSERT_EQ(C.attributes().size(), B.Attrs.size());
    // Values begin right after the abbreviation code, so Pos skips CodeSize bytes. Adding the
    // sizes must then meet the offset of the next attribute and finally EndOffset, which also
    // proves that zero-size values move nothing.
    uint64_t Pos = E.Offset + E.CodeSize;
    for (size_t I = 0; I < B.Attrs.size(); ++I) {
      const DIEAttributeRef &A = C.attributes()[I];
      SCOPED_TRACE(FormEncodingString(B.Attrs[I].Form));
      EXPECT_EQ(A.Form, B.Attrs[I].Form);
      EXPECT_EQ(A.ValueForm, B.Attrs[I].ValueForm);
      EXPECT_EQ(A.Offset, B.Attrs[I].Offset);
      EXPECT_EQ(A.Size, B.Attrs[I].Size);
      EXPECT_EQ(A.Offset, Pos);
      Pos += A.Size;
      // The value is found in the abbreviation, so the cursor has to carry it along; the DIE bytes
      // do not contain it.
      if (A.Form == DW_FORM_implicit_const) {
        EXPECT_EQ(A.ImplicitConst, -42);
      }
    }
    EXPECT_EQ(Pos, E.EndOffset);
  }
  EXPECT_EQ(Covered, B.Info.size());
  // The six are the unit DIE, the variable, the subprogram, two nulls that end lists, and the
  // padding byte.
  ASSERT_EQ(Seen.size(), 6u);
  EXPECT_EQ(Seen[0].Depth, 0u);
  EXPECT_EQ(Seen[1].Offset, B.VariableOffset);
  EXPECT_EQ(Seen[1].Depth, 1u);
  EXPECT_EQ(Seen[2].Offset, B.SubprogramOffset);
  EXPECT_EQ(Seen[2].Depth, 1u);
  // The empty child list of the subprogram, then the unit DIE's list, then
  // padding that closes nothing.
  EXPECT_EQ(Seen[3].Offset, B.InnerNull);
  EXPECT_EQ(Seen[3].Depth, 2u);
  EXPECT_TRUE(Seen[3].EndsChildren);
  EXPECT_EQ(Seen[4].Offset, B.OuterNull);
  EXPECT_EQ(Seen[4].Depth, 1u);
  EXPECT_TRUE(Seen[4].EndsChildren);
  EXPECT_EQ(Seen[5].Offset, B.Padding);
  EXPECT_EQ(Seen[5].Depth, 0u);
  EXPECT_FALSE(Seen[5].EndsChildren);

  // Stepping without attributes gives the same entries.
  DIECursor Fast(Data, *H, *Set);
  // Without collection the cursor still has to step over the values to find the next entry, so
  // this compares skipping with the full read above.
  Fast.setCollectAttributes(false);
  size_t I = 0;
  while (true) {
    Expected<bool> More = Fast.next();
    ASSERT_TRUE(!!More) << toString(More.takeError());
    if (!*More)
      break;
    // An assertion and not an expectation, because a surplus entry would index Seen past its end.
    ASSERT_LT(I, Seen.size());
    EXPECT_EQ(Fast.entry().Offset, Seen[I++].Offset);
    EXPECT_TRUE(Fast.attributes().empty());
  }
  EXPECT_EQ(I, Seen.size());
}

// Two formats times two address sizes give four runs, so offset-sized and address-sized values are
// seen both equal and different in width.
INSTANTIATE_TEST_SUITE_P(Formats, EveryForm,
                         testing::Combine(testing::Values(DWARF32, DWARF64),
                                          testing::Values(uint8_t(4), uint8_t(8))));

TEST(DIECursor, RefAddrSizeFollowsTheVersion) {
  // ref_addr: address-sized in version 2, offset-sized from version 3.
  for (uint16_t Version : {2, 3, 4}) {
    for (DwarfFormat Format : {DWARF32, DWARF64}) {
      ByteWriter A;
      A.uleb(1).uleb(DW_TAG_compile_unit).u8(0).uleb(DW_AT_type).uleb(DW_FORM_ref_addr);
      A.uleb(DW_AT_low_pc).uleb(DW_FORM_addr).uleb(0).uleb(0).uleb(0);
      Expected<DWARFAbbreviationDeclarationSet> Set =
          DWARFAbbreviationDeclarationSet::parse(A.data(), 0);
      ASSERT_TRUE(!!Set);
      UnitOptions O;
      O.Version = Version;
      O.Format = Format;
      // With two-byte addresses the possible sizes of ref_addr are all different: 2 in version 2,
      // then 4 for DWARF32 and 8 for DWARF64. Larger addresses could hide a mix-up.
      O.AddrSize = 2;
      ByteWriter W;
      size_t Len = beginUnit(W, O);
      uint64_t DIE = W.size();
      const unsigned RefSize = Version == 2 ? 2 : (Format == DWARF64 ? 8 : 4);
      // The low_pc value follows ref_addr directly, so a wrong size for the first would also spoil
      // the end offset checked below.
      W.uleb(1).uN(0x55, RefSize).u16(0x1234);
      endLength(W, Len, Format);
      DWARFDataExtractor Data(W.data(), true, 0);
      uint64_t Off = 0;
      Expected<DWARFUnitHeader> H = DWARFUnitHeader::extract(Data, &Off);
      ASSERT_TRUE(!!H) << toString(H.takeError());
      EXPECT_EQ(H->getFirstDIEOffset(), DIE);
      DIECursor C(Data, *H, *Set);
      Expected<bool> More = C.next();
      ASSERT_TRUE(More && *More);
      ASSERT_EQ(C.attributes().size(), 2u);
      EXPECT_EQ(C.attributes()[0].Size, RefSize) << "v" << Version;
      EXPECT_EQ(C.attributes()[1].Size, 2u);
      EXPECT_EQ(C.entry().EndOffset, W.size());
    }
  }
}

TEST(DIECursor, DamagedEntriesFailWithTheDIEOffset) {
  std::string Abbrev = abbrevTable(DW_TAG_compile_unit);
  Expected<DWARFAbbreviationDeclarationSet> Set =
      DWARFAbbreviationDeclarationSet::parse(Abbrev, 0);
  ASSERT_TRUE(!!Set);
  // These cases have no unit header, so the parameters that would come from it are given here:
  // version 5, eight-byte addresses, DWARF32.
  const FormParams P{5, 8, DWARF32};
  // The messages name the DIE and, once its code is known, the abbreviation and tag, then the
  // attribute. In the last case an eight-byte address starts at 0x1 with two bytes left.
  struct Case {
    const char *What;
    std::string Bytes;
    std::string Message;
  } Cases[] = {
      {"unknown code", "\x09", "DIE at offset 0x0: abbreviation code 9 is not in the "
                               "abbreviation table at offset 0x0"},
      {"unterminated name", std::string("\x01un", 3),
       "DIE at offset 0x0 (abbreviation code 1, DW_TAG_compile_unit): DW_AT_name: "
       "DW_FORM_string value at offset 0x1: no null terminated string at offset 0x1"},
      {"truncated code", "\x81", "DIE at offset 0x0: cannot read the abbreviation code: "
                                 "malformed uleb128, extends past end at offset 0x0"},
      {"fixed value cut short", std::string("\x02\x00\x10", 3),
       "DIE at offset 0x0 (abbreviation code 2, DW_TAG_variable): DW_AT_unknown_0x3000 "
       "(DW_FORM_addr): value at offset 0x1 runs past the end of the data"},
  };
  for (const Case &C : Cases) {
    DataExtractor Data(C.Bytes, true, 8);
    DIECursor Cur(Data, 0, C.Bytes.size(), *Set, P);
    Expected<bool> More = Cur.next();
    ASSERT_FALSE(!!More) << C.What;
    EXPECT_EQ(toString(More.takeError()), C.Message) << C.What;
    // After a failure the cursor stays at its end.
    Expected<bool> Again = Cur.next();
    // The repeated call succeeds and reports no further entry, so a loop that goes on after an
    // error still ends.
    ASSERT_TRUE(!!Again);
    EXPECT_FALSE(*Again);
  }

  // A value that fits the data but not the unit is past the unit's end.
  std::string Bytes("\x01unit\0\x00\x00", 8);
  DataExtractor Data(Bytes, true, 8);
  // The unit is said to end at 4 although the data has eight bytes. The DIE takes one code byte
  // and five for the string with its zero, so it reads well and ends at 0x6; just the comparison
  // with the unit's end can refuse it.
  DIECursor Cur(Data, 0, 4, *Set, P);
  Expected<bool> More = Cur.next();
  ASSERT_FALSE(!!More);
  EXPECT_EQ(toString(More.takeError()),
            "DIE at offset 0x0 (abbreviation code 1, DW_TAG_compile_unit): ends at 0x6, past the "
            "end of the unit at 0x4");
}

/// A context over a memory object; diagnostics are collected.
struct TestContext {
  explicit TestContext(std::unique_ptr<MemoryDWARFObject> Obj) {
    // The handler keeps a pointer to this object, so a TestContext has to stay where it was built
    // while its context is in use.
    auto Collect = [this](Error E) { Diagnostics.push_back(toString(std::move(E))); };
    Ctx = std::make_unique<DWARFContext>(std::move(Obj), "", Collect, Collect, true);
  }
  std::vector<std::string> Diagnostics;
  // Declared after Diagnostics and so destroyed before it, which keeps the vector alive for as
  // long as the context can call the handlers.
  std::unique_ptr<DWARFContext> Ctx;
};

/// The string, or the error's text in angle brackets.
std::string str(Expected<std::string_view> S) {
  if (!S)
    return "<" + toString(S.takeError()) + ">";
  return std::string(*S);
}

TEST(DWARFUnit, TreeFormNavigatesAndResolvesStringsAndAddresses) {
  auto Obj = std::make_unique<MemoryDWARFObject>();
  // .debug_str_offsets (v5 header + 2 entries), .debug_addr (header + 2).
  Obj->StrBytes = std::string("zero\0one\0", 9);
  ByteWriter SO;
  // The length covers the version, the padding and two four-byte entries: 4 + 8. With the length
  // field the header takes 8 bytes, so entries start at 8 and the section ends at 0x10. The
  // entries 0 and 5 are the starts of "zero" and "one".
  SO.u32(4 + 8).u16(5).u16(0).u32(0).u32(5);
  Obj->StrOffsetsBytes = SO.take();
  ByteWriter AD;
  // The same shape with eight-byte addresses: the header again takes 8 bytes, and index 1 is read
  // at 8 + 1 * 8 = 16, which holds 0x2000.
  AD.u32(4 + 16).u16(5).u8(8).u8(0).u64(0x1000).u64(0x2000);
  Obj->AddrBytes = AD.take();
  Obj->LineStrBytes = std::string("dir\0", 4);

  ByteWriter A;
  A.uleb(1).uleb(DW_TAG_compile_unit).u8(1);
  A.uleb(DW_AT_str_offsets_base).uleb(DW_FORM_sec_offset);
  A.uleb(DW_AT_addr_base).uleb(DW_FORM_sec_offset);
  A.uleb(DW_AT_name).uleb(DW_FORM_strx1).uleb(DW_AT_comp_dir).uleb(DW_FORM_line_strp);
  A.uleb(DW_AT_low_pc).uleb(DW_FORM_addrx).uleb(0).uleb(0);
  A.uleb(2).uleb(DW_TAG_subprogram).u8(1).uleb(DW_AT_name).uleb(DW_FORM_strp);
  A.uleb(DW_AT_low_pc).uleb(DW_FORM_addr).uleb(0).uleb(0);
  A.uleb(3).uleb(DW_TAG_variable).u8(0).uleb(DW_AT_name).uleb(DW_FORM_string).uleb(0).uleb(0);
  A.uleb(0);
  Obj->AbbrevBytes = A.take();

  ByteWriter W;
  UnitOptions O;
  size_t Len = beginUnit(W, O);
  // Both bases are 8, just past the section headers. Name index 1 selects string offset 5, "one",
  // and address index 1 selects 0x2000.
  W.uleb(1).u32(8).u32(8).u8(1).u32(0).uleb(1);     // unit: "one", "dir", 0x2000
  W.uleb(2).u32(0).u64(0x1234);                     // subprogram "zero"
  W.uleb(3).str("a").uleb(3).str("b").u8(0);        // two variables, end
  W.uleb(3).str("c");                               // variable under the unit
  W.u8(0);
  endLength(W, Len, O.Format);
  Obj->InfoBytes = W.take();

  TestContext T(std::move(Obj));
  DWARFContext::unit_range Units = T.Ctx->normal_units();
  ASSERT_EQ(Units.size(), 1u);
  const DWARFUnit &U = *Units[0];
  // Bases come from the unit DIE before the DIEs are extracted.
  EXPECT_EQ(U.getStrOffsetsBase(), 8u);
  ASSERT_FALSE(!!T.Ctx->extractDIEs(U));
  // Null entries are counted too: the unit DIE, the subprogram, a, b, a null, c and the last null
  // make 7.
  ASSERT_EQ(U.getNumEntries(), 7u);
  DWARFDie CU = U.getUnitDIE();
  ASSERT_TRUE(CU);
  EXPECT_EQ(str(U.getString(*CU.find(DW_AT_name))), "one");
  EXPECT_EQ(str(U.getString(*CU.find(DW_AT_comp_dir))), "dir");
  Expected<uint64_t> Low = U.getAddress(*CU.find(DW_AT_low_pc));
  ASSERT_TRUE(!!Low);
  EXPECT_EQ(*Low, 0x2000u);

  // Child lists leave out the null entries, so the unit DIE has two children here and the
  // subprogram also has two.
  std::vector<DWARFDie> Kids = CU.children();
  ASSERT_EQ(Kids.size(), 2u);
  EXPECT_EQ(Kids[0].getTag(), DW_TAG_subprogram);
  EXPECT_EQ(Kids[1].getTag(), DW_TAG_variable);
  EXPECT_EQ(Kids[0].getSibling(), Kids[1]);
  EXPECT_EQ(Kids[1].getParent(), CU);
  std::vector<DWARFDie> Vars = Kids[0].children();
  ASSERT_EQ(Vars.size(), 2u);
  EXPECT_EQ(str(U.getString(*Vars[1].find(DW_AT_name))), "b");
  EXPECT_EQ(Vars[1].getParent(), Kids[0]);
  // The null that ends a list comes directly after the last child, which in both lists here has no
  // children of its own.
  EXPECT_EQ(Kids[0].getNullEntryOffset(), Vars[1].getEndOffset());
  EXPECT_EQ(CU.getNullEntryOffset(), U.getNextUnitOffset() - 1);
  EXPECT_EQ(U.getDIEForOffset(Vars[0].getOffset()), Vars[0]);
  // One byte further is inside a DIE. The lookup accepts exact starts and does not round down to
  // the DIE that contains the offset.
  EXPECT_FALSE(U.getDIEForOffset(Vars[0].getOffset() + 1));
  EXPECT_EQ(str(U.getString(*Kids[0].find(DW_AT_name))), "zero");
  EXPECT_EQ(Kids[0].find(DW_AT_low_pc)->getAsAddress(), 0x1234u);
  EXPECT_FALSE(Kids[1].find(DW_AT_low_pc));
  EXPECT_TRUE(T.Diagnostics.empty());

  // Out-of-range indices and offsets are errors, not reads past the end.
  Expected<std::string_view> Bad =
      U.getString(DWARFFormValue::createFromUValue(DW_FORM_strx, 5));
  // Entry 5 would be at 8 + 5 * 4 = 28, or 0x1c, beyond the 16 bytes of the section.
  ASSERT_FALSE(!!Bad);
  EXPECT_EQ(toString(Bad.takeError()),
            "string index 5 in .debug_str_offsets: offset 0x1c is beyond the end of data at "
            "0x10");
  Expected<std::string_view> BadStr =
      U.getString(DWARFFormValue::createFromUValue(DW_FORM_strp, 99));
  // 99 is 0x63, far beyond the nine bytes of .debug_str, and the message gives both numbers in
  // hex.
  ASSERT_FALSE(!!BadStr);
  EXPECT_EQ(toString(BadStr.takeError()),
            "string offset 0x63 is beyond the end of .debug_str (size 0x9)");
}

TEST(DWARFUnitHeader, EveryUnitKind) {
  struct Case {
    uint16_t Version;
    dwarf::UnitType Type;
    bool Types;
    // Up to version 4 a compile unit has a 4-byte length, 2-byte version, 4-byte abbreviation
    // offset and 1-byte address size: 11. Version 5 adds a unit type byte for 12. Type units add
    // an 8-byte signature and a 4-byte type offset; skeleton and split compile units add an 8-byte
    // id.
    uint32_t Size32; // header bytes with DWARF32
  } Cases[] = {
      {2, DW_UT_compile, false, 11}, {3, DW_UT_compile, false, 11},
      {4, DW_UT_compile, false, 11}, {4, DW_UT_type, true, 23},
      {5, DW_UT_compile, false, 12}, {5, DW_UT_partial, false, 12},
      {5, DW_UT_type, false, 24},    {5, DW_UT_split_type, false, 24},
      {5, DW_UT_skeleton, false, 20}, {5, DW_UT_split_compile, false, 20},
  };
  for (const Case &C : Cases) {
    for (DwarfFormat F : {DWARF32, DWARF64}) {
      UnitOptions O;
      O.Version = C.Version;
      O.Type = C.Type;
      O.Format = F;
      O.TypesSection = C.Types;
      // DWARF64 widens the length (by 8) and the abbreviation and type offsets (by 4).
      const bool IsType = C.Types || C.Type == DW_UT_type || C.Type == DW_UT_split_type;
      // A version 5 type unit goes from 24 to 24 + 16 = 40 bytes, and a version 5 compile unit
      // from 12 to 24.
      uint32_t Size = C.Size32 + (F == DWARF64 ? (IsType ? 16 : 12) : 0);
      // The type offset counts from the start of the unit, so this points at the first byte after
      // the header, which lies inside the unit.
      O.TypeOffset = Size;
      ByteWriter W;
      size_t Len = beginUnit(W, O);
      ASSERT_EQ(W.size(), Size) << C.Version << " " << UnitTypeString(C.Type);
      // One byte of content makes the unit longer than its header; without it the header-only
      // checks below would see a complete unit.
      W.u8(0);
      endLength(W, Len, F);
      DWARFDataExtractor Data(W.data(), true, 0);
      uint64_t Off = 0;
      // A version 4 header has no unit type field, so the type unit of that version is told apart
      // by the C.Types argument alone.
      Expected<DWARFUnitHeader> H = DWARFUnitHeader::extract(Data, &Off, C.Types);
      ASSERT_TRUE(!!H) << toString(H.takeError());
      EXPECT_EQ(Off, Size);
      EXPECT_EQ(H->getSize(), Size);
      EXPECT_EQ(H->getUnitType(), C.Type);
      EXPECT_EQ(H->getFormat(), F);
      EXPECT_EQ(H->getVersion(), C.Version);
      EXPECT_EQ(H->getNextUnitOffset(), W.size());
      if (H->isTypeUnit()) {
        EXPECT_EQ(H->getTypeSignature(), O.TypeSignature);
        EXPECT_EQ(H->getTypeOffset(), Size);
      }
      // The id exists just for these two kinds; for the others the result has to be empty and not
      // zero.
      if (C.Type == DW_UT_skeleton || C.Type == DW_UT_split_compile) {
        EXPECT_EQ(H->getDWOId(), O.DWOId);
      } else {
        EXPECT_FALSE(H->getDWOId());
      }
      EXPECT_EQ(H->getTotalSize(), W.size());

      // The header alone: refused as a unit, read as a header when asked to.
      DWARFDataExtractor HeaderOnly(std::string_view(W.data()).substr(0, Size), true, 0);
      Off = 0;
      Expected<DWARFUnitHeader> Whole = DWARFUnitHeader::extract(HeaderOnly, &Off, C.Types);
      ASSERT_FALSE(!!Whole);
      EXPECT_NE(toString(Whole.takeError()).find("runs past the end of the section"),
                std::string::npos);
      Off = 0;
      // The last argument lets the length run past the data, while the header itself must still be
      // complete.
      Expected<DWARFUnitHeader> Part = DWARFUnitHeader::extract(HeaderOnly, &Off, C.Types, false);
      ASSERT_TRUE(!!Part) << toString(Part.takeError());
      EXPECT_EQ(Part->getSize(), Size);
      // The total size comes from the length field, so it is larger than the bytes at hand.
      EXPECT_EQ(Part->getTotalSize(), W.size());
      // Cut inside the header, it is still an error.
      DWARFDataExtractor Short(std::string_view(W.data()).substr(0, Size - 1), true, 0);
      Off = 0;
      Expected<DWARFUnitHeader> Cut = DWARFUnitHeader::extract(Short, &Off, C.Types, false);
      EXPECT_FALSE(!!Cut);
      consumeError(Cut.takeError());
    }
  }
}

} // namespace
