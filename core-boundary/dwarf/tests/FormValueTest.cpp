/*
 * Checks how attribute values are measured and decoded by form: the size known without data, the
 * skip over a value, the extent of its content, and full extraction. A form and a FormParams with
 * version, address size and DWARF format drive them, and the ones that read data also take an
 * extractor and a start offset. The first three tests run tables of cases in which an empty
 * optional or an end of 0 marks the values that have no answer. The last one reads a run of
 * different values through one shared offset.
 */
#include "TestDwarfBuilder.h"

#include "vorn/dwarf/DWARFFormValue.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::dwarf;
using namespace vorn::dwarf::test;

namespace {

TEST(FormSizes, FixedSizesDependOnVersionAddressSizeAndFormat) {
  const FormParams V2{2, 4, DWARF32}, V4{4, 8, DWARF32}, V5_64{5, 8, DWARF64};
  struct Case {
    dwarf::Form F;
    FormParams P;
    // A size of 0 is a real answer, for forms that store nothing in the data (flag_present,
    // implicit_const). nullopt means that the size varies, the form is unknown, or FormParams{}
    // lacks what the size depends on.
    std::optional<uint8_t> Size;
  } Cases[] = {
      {DW_FORM_addr, V2, 4},           {DW_FORM_addr, V4, 8},
      {DW_FORM_addr, FormParams{}, std::nullopt},
      {DW_FORM_ref_addr, V2, 4},       {DW_FORM_ref_addr, V4, 4},
      {DW_FORM_ref_addr, V5_64, 8},    {DW_FORM_ref_addr, FormParams{}, std::nullopt},
      {DW_FORM_strp, V4, 4},           {DW_FORM_strp, V5_64, 8},
      {DW_FORM_sec_offset, V5_64, 8},  {DW_FORM_line_strp, V4, 4},
      {DW_FORM_data1, V4, 1},          {DW_FORM_data16, V4, 16},
      {DW_FORM_strx3, V4, 3},          {DW_FORM_addrx4, V4, 4},
      {DW_FORM_ref_sig8, V4, 8},       {DW_FORM_flag_present, V4, 0},
      {DW_FORM_implicit_const, V4, 0}, {DW_FORM_udata, V4, std::nullopt},
      {DW_FORM_exprloc, V4, std::nullopt}, {DW_FORM_indirect, V4, std::nullopt},
      {dwarf::Form(0x7777), V4, std::nullopt},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(getFixedFormByteSize(C.F, C.P), C.Size)
        << FormEncodingString(C.F) << " v" << C.P.Version;
  }
}

// DW_FORM_indirect stores the real form ahead of the value, and that may be indirect again, so
// \x16\x0b\x05 ends at 3. Length prefixes are held against the data: a block1 length of 3 followed
// by two bytes fails.
TEST(SkipValue, VariableSizesAndBounds) {
  const FormParams P{5, 8, DWARF32};
  struct Case {
    dwarf::Form F;
    std::string Bytes;
    uint64_t End; // 0: the skip fails
  } Cases[] = {
      {DW_FORM_block1, std::string("\x02\xaa\xbb", 3), 3},
      {DW_FORM_block1, std::string("\x03\xaa\xbb", 3), 0},
      {DW_FORM_block2, std::string("\x01\x00\xaa", 3), 3},
      {DW_FORM_block4, std::string("\x00\x00\x00\x00", 4), 4},
      {DW_FORM_block4, std::string("\xff\xff\xff\xff", 4), 0},
      {DW_FORM_exprloc, std::string("\x01\x9c", 2), 2},
      {DW_FORM_block, std::string("\x80\x01", 2), 0},
      {DW_FORM_string, std::string("ab\0", 3), 3},
      {DW_FORM_string, std::string("ab", 2), 0},
      {DW_FORM_sdata, std::string("\x7f", 1), 1},
      {DW_FORM_strx, std::string("\x80\x80\x01", 3), 3},
      {DW_FORM_strx, std::string("\x80\x80", 2), 0},
      {DW_FORM_data8, std::string(7, '\0'), 0},
      {DW_FORM_indirect, std::string("\x0b\x05", 2), 2},
      {DW_FORM_indirect, std::string("\x16\x0b\x05", 3), 3},
      {DW_FORM_indirect, std::string("\x21", 1), 0},
      {DW_FORM_indirect, std::string("\x0b", 1), 0},
      {dwarf::Form(0x7777), std::string("\x00", 1), 0},
  };
  for (const Case &C : Cases) {
    DataExtractor D(C.Bytes, true, 8);
    uint64_t Off = 0;
    Error E = skipValue(C.F, D, &Off, P);
    if (C.End) {
      // gtest evaluates the streamed text only when the check fails, so E is moved from here only
      // if it holds an error.
      EXPECT_FALSE(!!E) << FormEncodingString(C.F) << ": " << toString(std::move(E));
      EXPECT_EQ(Off, C.End) << FormEncodingString(C.F);
    } else {
      EXPECT_TRUE(!!E) << FormEncodingString(C.F);
      consumeError(std::move(E));
    }
  }
  const std::string One("\x05", 1);
  DataExtractor D(One, true, 8);
  uint64_t Off = 0;
  // An unknown form is reported by number; a known form that runs short puts its name and start
  // offset ahead of the extractor's own message.
  EXPECT_EQ(toString(skipValue(dwarf::Form(0x7777), D, &Off, P)),
            "unsupported form 0x7777 at offset 0x0");
  Off = 0;
  EXPECT_EQ(toString(skipValue(DW_FORM_data2, D, &Off, P)),
            "DW_FORM_data2 value at offset 0x0: unexpected end of data at offset 0x1 while "
            "reading [0x0, 0x2)");
}

TEST(FormValueExtent, ContentAndEndOfEachKind) {
  const FormParams P{5, 8, DWARF32};
  struct Case {
    dwarf::Form F;
    // Starting at 1 shows that Content and End are offsets into the data, not relative to the
    // value. For exprloc, \x81\x00 is a padded length of 1, so the content starts at 3 and ends at
    // 4.
    std::string Bytes; // the value starts at offset 1
    uint64_t Content, End; // End 0: refused
  } Cases[] = {
      {DW_FORM_block1, std::string("\xee\x02\xaa\xbb\xcc", 5), 2, 4},
      {DW_FORM_exprloc, std::string("\xee\x81\x00\x9c", 4), 3, 4},
      {DW_FORM_block2, std::string("\xee\x01\x00\xaa", 4), 3, 4},
      {DW_FORM_block4, std::string("\xee\x01\x00\x00\x00\xaa", 6), 5, 6},
      {DW_FORM_block, std::string("\xee\x02\xaa", 3), 0, 0},
      {DW_FORM_string, std::string("\xee" "ab\0", 4), 1, 4},
      {DW_FORM_udata, std::string("\xee\x80\x01", 3), 1, 3},
      {DW_FORM_data4, std::string("\xee\x01\x02\x03\x04", 5), 1, 5},
      {DW_FORM_flag_present, std::string("\xee", 1), 1, 1},
      {DW_FORM_indirect, std::string("\xee\x0b\x05", 3), 0, 0},
  };
  for (const Case &C : Cases) {
    DataExtractor D(C.Bytes, true, 8);
    // An indirect form is refused here, though skipValue accepts the same \x0b\x05.
    Expected<FormValueExtent> X = getFormValueExtent(C.F, D, 1, P);
    if (!C.End) {
      EXPECT_FALSE(!!X) << FormEncodingString(C.F);
      consumeError(X.takeError());
      continue;
    }
    ASSERT_TRUE(!!X) << FormEncodingString(C.F) << ": " << toString(X.takeError());
    EXPECT_EQ(X->ContentOffset, C.Content) << FormEncodingString(C.F);
    EXPECT_EQ(X->End, C.End) << FormEncodingString(C.F);
  }
}

TEST(FormValue, ExtractDecodesEachKind) {
  ByteWriter W;
  W.u8(0xfe)                      // data1
      .sleb(-3)                   // sdata
      .u64(0x1122334455667788ULL) // addr
      .u8(2).bytes("\x01\x02")    // block1
      .str("text")                // string
      .u32(0x40)                  // strp
      .uleb(DW_FORM_udata).uleb(300) // indirect udata
      .bytes(std::string(16, '\x5a')); // data16
  DWARFDataExtractor D(W.data(), true, 8);
  const FormParams P{5, 8, DWARF32};
  uint64_t Off = 0;
  // Each successful call moves Off to the next value, so the calls must follow the order of the
  // writes above. A failed read returns a default value, which lets the test go on.
  auto next = [&](dwarf::Form F) {
    Expected<DWARFFormValue> V = DWARFFormValue::extract(F, D, &Off, P);
    EXPECT_TRUE(!!V) << FormEncodingString(F);
    return V ? *V : DWARFFormValue();
  };
  DWARFFormValue V = next(DW_FORM_data1);
  EXPECT_EQ(V.getAsUnsignedConstant(), 0xfeu);
  // The same byte 0xfe reads as -2 once sign-extended from its width of 8 bits.
  EXPECT_EQ(V.getAsSignedConstant(), -2);
  EXPECT_EQ(next(DW_FORM_sdata).getAsSignedConstant(), -3);
  EXPECT_EQ(next(DW_FORM_addr).getAsAddress(), 0x1122334455667788ULL);
  EXPECT_EQ(next(DW_FORM_block1).getBytes(), "\x01\x02");
  EXPECT_EQ(next(DW_FORM_string).getBytes(), "text");
  V = next(DW_FORM_strp);
  EXPECT_EQ(V.getAsSectionOffset(), 0x40u);
  EXPECT_TRUE(V.isFormClass(DWARFFormValue::FC_String));
  V = next(DW_FORM_indirect);
  // The value reports the form it was resolved to, not DW_FORM_indirect.
  EXPECT_EQ(V.getForm(), DW_FORM_udata);
  EXPECT_EQ(V.getAsUnsignedConstant(), 300u);
  EXPECT_EQ(next(DW_FORM_data16).getBytes(), std::string(16, '\x5a'));
  EXPECT_EQ(Off, W.size());

  Off = 0;
  // The value comes from the last argument, so no bytes are read and Off stays 0.
  Expected<DWARFFormValue> C = DWARFFormValue::extract(DW_FORM_implicit_const, D, &Off, P, -7);
  ASSERT_TRUE(!!C);
  EXPECT_EQ(C->getAsSignedConstant(), -7);
  EXPECT_EQ(Off, 0u);

  // The writes add up to 41 bytes (0x29), so this starts at 0x25 with four bytes left for an
  // eight-byte read.
  Off = W.size() - 4;
  Expected<DWARFFormValue> Bad = DWARFFormValue::extract(DW_FORM_data8, D, &Off, P);
  ASSERT_FALSE(!!Bad);
  EXPECT_EQ(toString(Bad.takeError()),
            "DW_FORM_data8 value at offset 0x25: unexpected end of data at offset 0x29 while "
            "reading [0x25, 0x2d)");
}

} // namespace
