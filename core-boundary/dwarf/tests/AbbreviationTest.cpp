/*
 * Checks the reading of abbreviation tables from bytes the tests assemble themselves, mostly with
 * a ByteWriter. The first two tests read whole sets, one through extract, which advances an
 * offset, and one through parse, then look declarations up by code. The third reads one
 * declaration with its code and then its body alone, and compares the extents the two ways report.
 * The last feeds damaged tables to the set reader and, where the fault lies inside a declaration,
 * also to extractBody and skipBody. Expected offsets count from the start of the bytes given to
 * the reader, so adding a byte shifts the numbers after it.
 */
#include "TestDwarfBuilder.h"

#include "vorn/dwarf/DWARFAbbreviationDeclaration.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::dwarf;
using namespace vorn::dwarf::test;

namespace {


// The three declarations differ in what fixes their size: code 1 depends on format and address
// size, code 2 also on the version, and code 3 holds an inline string and so has no fixed size.
TEST(Abbreviations, ParsesDeclarationsAndLooksThemUp) {
  ByteWriter W;
  W.u8(0xee); // another table's byte before ours
  W.uleb(1).uleb(DW_TAG_compile_unit).u8(DW_CHILDREN_yes);
  W.uleb(DW_AT_name).uleb(DW_FORM_strp).uleb(DW_AT_low_pc).uleb(DW_FORM_addr);
  W.uleb(DW_AT_stmt_list).uleb(DW_FORM_sec_offset).uleb(0).uleb(0);
  W.uleb(2).uleb(DW_TAG_member).u8(DW_CHILDREN_no);
  W.uleb(DW_AT_decl_file).uleb(DW_FORM_implicit_const).sleb(-5);
  W.uleb(DW_AT_type).uleb(DW_FORM_ref_addr).uleb(0).uleb(0);
  W.uleb(3).uleb(DW_TAG_base_type).u8(DW_CHILDREN_no);
  W.uleb(DW_AT_name).uleb(DW_FORM_string).uleb(0).uleb(0);
  W.uleb(0);
  const size_t End = W.size();
  W.u8(0x77);

  // Starting at 1 steps over the 0xee byte, so the set and its first declaration both report
  // offset 1. Reading stops just after the zero code at byte 29, which leaves Off at 30 and the
  // trailing 0x77 unread.
  uint64_t Off = 1;
  DataExtractor D(W.data(), true, 0);
  Expected<DWARFAbbreviationDeclarationSet> Set = DWARFAbbreviationDeclarationSet::extract(D, &Off);
  ASSERT_TRUE(!!Set) << toString(Set.takeError());
  EXPECT_EQ(Off, End);
  EXPECT_EQ(Set->getOffset(), 1u);
  ASSERT_EQ(Set->declarations().size(), 3u);
  const DWARFAbbreviationDeclaration *CU = Set->getAbbreviationDeclaration(1);
  ASSERT_NE(CU, nullptr);
  EXPECT_EQ(CU->getTag(), DW_TAG_compile_unit);
  EXPECT_TRUE(CU->hasChildren());
  EXPECT_EQ(CU->getOffset(), 1u);
  EXPECT_EQ(CU->findAttributeIndex(DW_AT_low_pc), 1u);
  // strp + addr + sec_offset: offset sizes follow the format, addresses the unit.
  EXPECT_EQ(CU->getFixedAttributesByteSize({5, 8, DWARF32}), 16u);
  // DWARF64 makes strp and sec_offset eight bytes each, so with a four-byte address the sum is 8 +
  // 4 + 8 = 20.
  EXPECT_EQ(CU->getFixedAttributesByteSize({5, 4, DWARF64}), 20u);
  // An address size of 0 leaves the width of low_pc unknown, so no fixed size can be given.
  EXPECT_EQ(CU->getFixedAttributesByteSize({5, 0, DWARF32}), std::nullopt);

  const DWARFAbbreviationDeclaration *M = Set->getAbbreviationDeclaration(2);
  ASSERT_NE(M, nullptr);
  ASSERT_EQ(M->attributes().size(), 2u);
  // The constant is stored in the abbreviation and takes no bytes in a DIE, so the sizes expected
  // below are those of ref_addr alone.
  EXPECT_TRUE(M->attributes()[0].isImplicitConst());
  EXPECT_EQ(M->attributes()[0].ImplicitConst, -5);
  // ref_addr is address-sized in version 2 only.
  EXPECT_EQ(M->getFixedAttributesByteSize({2, 8, DWARF32}), 8u);
  EXPECT_EQ(M->getFixedAttributesByteSize({3, 8, DWARF32}), 4u);
  EXPECT_EQ(Set->getAbbreviationDeclaration(3)->getFixedAttributesByteSize({5, 8, DWARF32}),
            std::nullopt);
  // Code 0 ends a table and cannot name a declaration; 4 is one past the last code present.
  EXPECT_EQ(Set->getAbbreviationDeclaration(0), nullptr);
  EXPECT_EQ(Set->getAbbreviationDeclaration(4), nullptr);
}

TEST(Abbreviations, NonContiguousCodes) {
  ByteWriter W;
  // The codes are out of order and have gaps, so a lookup that treats the code as an index from
  // the first declaration would fail. 1000 also needs two ULEB128 bytes.
  for (uint64_t Code : {7u, 3u, 1000u})
    W.uleb(Code).uleb(DW_TAG_variable).u8(0).uleb(0).uleb(0);
  W.uleb(0);
  Expected<DWARFAbbreviationDeclarationSet> Set =
      DWARFAbbreviationDeclarationSet::parse(W.data(), 0);
  ASSERT_TRUE(!!Set) << toString(Set.takeError());
  for (uint64_t Code : {7u, 3u, 1000u}) {
    ASSERT_NE(Set->getAbbreviationDeclaration(Code), nullptr);
    EXPECT_EQ(Set->getAbbreviationDeclaration(Code)->getCode(), Code);
  }
  // 4 lies between the present codes 3 and 7, so a plain range check would wrongly accept it.
  EXPECT_EQ(Set->getAbbreviationDeclaration(4), nullptr);
}

TEST(Abbreviations, BodiesHaveExactExtents) {
  ByteWriter W;
  // 300 encodes as 0xac 0x02, so the body starts at 2; a reader that assumed one-byte codes would
  // report a wrong body offset.
  W.uleb(300); // a two-byte code
  size_t BodyStart = W.size();
  W.uleb(DW_TAG_variable).u8(DW_CHILDREN_no);
  W.uleb(DW_AT_name).uleb(DW_FORM_string);
  W.uleb(DW_AT_const_value).uleb(DW_FORM_implicit_const).sleb(-1000);
  W.uleb(0).uleb(0);
  size_t End = W.size();
  W.u8(0x55); // whatever follows is not read
  DataExtractor Data(W.data(), true, 0);
  uint64_t Off = 0;
  Expected<DWARFAbbreviationDeclaration> D = DWARFAbbreviationDeclaration::extract(Data, &Off);
  ASSERT_TRUE(!!D) << toString(D.takeError());
  EXPECT_EQ(D->getCode(), 300u);
  EXPECT_EQ(D->getOffset(), 0u);
  EXPECT_EQ(D->getBodyOffset(), BodyStart);
  EXPECT_EQ(D->getEndOffset(), End);
  EXPECT_EQ(Off, End);
  ASSERT_EQ(D->getNumAttributes(), 2u);
  EXPECT_EQ(D->attributes()[1].ImplicitConst, -1000);

  // The body on its own: the same declaration, and skipping it ends alike.
  DataExtractor Body(std::string_view(W.data()).substr(BodyStart), true, 0);
  // These offsets count from the tag, so the end is 10 where the whole declaration ended at 12.
  // The 0x55 byte is still in view, so the stop comes from the closing pair of zeros and not from
  // the end of the data.
  Off = 0;
  Expected<DWARFAbbreviationDeclaration> B =
      DWARFAbbreviationDeclaration::extractBody(Body, &Off, 300);
  ASSERT_TRUE(!!B) << toString(B.takeError());
  EXPECT_EQ(B->getCode(), 300u);
  EXPECT_EQ(B->getTag(), DW_TAG_variable);
  EXPECT_EQ(B->getEndOffset(), End - BodyStart);
  Off = 0;
  // An Error tests true on failure, the reverse of Expected, so this line demands success.
  EXPECT_FALSE(!!DWARFAbbreviationDeclaration::skipBody(Body, &Off, 300));
  EXPECT_EQ(Off, End - BodyStart);
}

TEST(Abbreviations, DamagedTablesFailWithTheOffset) {
  // Writes seven bytes when the code is below 128. The next item therefore starts at 0x7, the
  // offset named in the missing terminator and duplicate code messages.
  auto decl = [](ByteWriter &W, uint64_t Code) {
    W.uleb(Code).uleb(DW_TAG_variable).u8(0).uleb(DW_AT_name).uleb(DW_FORM_string);
    W.uleb(0).uleb(0);
  };
  // Byte strings that contain zeros are built with an explicit length, because a std::string made
  // from a bare literal would end at the first zero.
  struct Case {
    const char *What;
    std::string Bytes;
    std::string Message;
  } Cases[] = {
      {"empty", "", ""},
      {"no terminator",
       [&] {
         ByteWriter W;
         decl(W, 1);
         return W.take();
       }(),
       "abbreviation table at offset 0x0: abbreviation at offset 0x7: malformed uleb128, "
       "extends past end at offset 0x7"},
      {"duplicate code",
       [&] {
         ByteWriter W;
         decl(W, 1);
         decl(W, 1);
         W.uleb(0);
         return W.take();
       }(),
       "abbreviation table at offset 0x0: duplicate abbreviation code 1 at offset 0x7"},
      {"tag 0", std::string("\x01\x00\x00\x00\x00\x00", 6),
       "abbreviation table at offset 0x0: abbreviation code 1 at offset 0x0: invalid tag 0x0"},
      {"children flag 2", std::string("\x01\x34\x02\x00\x00\x00", 6),
       "abbreviation table at offset 0x0: abbreviation code 1 at offset 0x0: invalid children "
       "flag 0x2"},
      {"attribute with form 0", std::string("\x01\x34\x00\x03\x00\x00\x00\x00", 8),
       "abbreviation table at offset 0x0: abbreviation code 1 at offset 0x0: invalid attribute "
       "0x3 / form 0x0 at offset 0x3"},
      {"truncated implicit constant", std::string("\x01\x34\x00\x3a\x21\x80", 6),
       "abbreviation table at offset 0x0: abbreviation code 1 at offset 0x0: implicit constant: "
       "malformed sleb128, extends past end at offset 0x5"},
      {"truncated after the tag", std::string("\x01\x34", 2),
       "abbreviation table at offset 0x0: abbreviation code 1 at offset 0x0: unexpected end of "
       "data at offset 0x2 while reading [0x2, 0x3)"},
  };
  for (const Case &C : Cases) {
    Expected<DWARFAbbreviationDeclarationSet> Set =
        DWARFAbbreviationDeclarationSet::parse(C.Bytes, 0);
    ASSERT_FALSE(!!Set) << C.What;
    // A body kept apart from its code is refused alike, by both readers.
    if (C.Message.find("abbreviation code 1 at offset 0x0") != std::string::npos) {
      // Dropping one byte removes the code, which is then passed as the argument 1. Faults of the
      // table itself (empty, no terminator, duplicate code) are left out by the condition, since a
      // lone body cannot show them.
      DataExtractor Body(std::string_view(C.Bytes).substr(1), true, 0);
      uint64_t Off = 0;
      Expected<DWARFAbbreviationDeclaration> D =
          DWARFAbbreviationDeclaration::extractBody(Body, &Off, 1);
      EXPECT_FALSE(!!D) << C.What;
      consumeError(D.takeError());
      // extractBody may have moved the offset before it failed, so it is reset to give skipBody
      // the same start.
      Off = 0;
      Error Skip = DWARFAbbreviationDeclaration::skipBody(Body, &Off, 1);
      EXPECT_TRUE(!!Skip) << C.What;
      consumeError(std::move(Skip));
    }
    std::string Msg = toString(Set.takeError());
    // Offset 0 in an empty section already counts as beyond the end. The text has no table prefix,
    // so it is spelled out here and the case's own Message stays empty.
    if (C.Bytes.empty()) {
      EXPECT_EQ(Msg, "abbreviation table offset 0x0 is beyond the end of .debug_abbrev (size "
                     "0x0)");
    } else {
      EXPECT_EQ(Msg, C.Message) << C.What;
    }
  }
}

} // namespace
