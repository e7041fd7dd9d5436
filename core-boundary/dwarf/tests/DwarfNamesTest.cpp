/*
 * Checks the lookup from DWARF code numbers to their printed names, first with picked values, then
 * with codes that have no name, and last with the entries of the shared definition table.
 */
#include "vorn/dwarf/Dwarf.h"

#include <gtest/gtest.h>

using namespace vorn::dwarf;

namespace {

TEST(DwarfNames, StandardAndGnuNames) {
  EXPECT_EQ(TagString(DW_TAG_compile_unit), "DW_TAG_compile_unit");
  EXPECT_EQ(TagString(DW_TAG_GNU_call_site), "DW_TAG_GNU_call_site");
  // The raw number pins the code itself; a comparison through the enumerator alone would still
  // pass if its value were wrong.
  EXPECT_EQ(TagString(0x4109), "DW_TAG_GNU_call_site");
  EXPECT_EQ(TagString(DW_TAG_immutable_type), "DW_TAG_immutable_type");
  EXPECT_EQ(AttributeString(DW_AT_name), "DW_AT_name");
  EXPECT_EQ(AttributeString(0x2117), "DW_AT_GNU_all_call_sites");
  EXPECT_EQ(AttributeString(0x2137), "DW_AT_GNU_locviews");
  EXPECT_EQ(AttributeString(0x2138), "DW_AT_GNU_entry_view");
  EXPECT_EQ(AttributeString(DW_AT_loclists_base), "DW_AT_loclists_base");
  EXPECT_EQ(FormEncodingString(DW_FORM_strp), "DW_FORM_strp");
  EXPECT_EQ(FormEncodingString(0x2c), "DW_FORM_addrx4");
  EXPECT_EQ(FormEncodingString(0x1f21), "DW_FORM_GNU_strp_alt");
  EXPECT_EQ(LNStandardString(DW_LNS_set_isa), "DW_LNS_set_isa");
  EXPECT_EQ(LNExtendedString(DW_LNE_set_discriminator), "DW_LNE_set_discriminator");
  EXPECT_EQ(UnitTypeString(DW_UT_split_type), "DW_UT_split_type");
  EXPECT_EQ(LanguageString(DW_LANG_C_plus_plus_14), "DW_LANG_C_plus_plus_14");
  EXPECT_EQ(LNCTString(DW_LNCT_MD5), "DW_LNCT_MD5");
}

// The String functions fall back to the prefix, unknown_ and the code in lowercase hex, so 13
// becomes 0xd; getTagName returns an empty string instead.
TEST(DwarfNames, UnknownValuesGetAPlaceholder) {
  EXPECT_EQ(TagString(0x4abc), "DW_TAG_unknown_0x4abc");
  EXPECT_EQ(AttributeString(0x8d), "DW_AT_unknown_0x8d");
  EXPECT_EQ(FormEncodingString(0), "DW_FORM_unknown_0x0");
  EXPECT_EQ(LNStandardString(13), "DW_LNS_unknown_0xd");
  EXPECT_EQ(LNExtendedString(0x80), "DW_LNE_unknown_0x80");
  EXPECT_EQ(UnitTypeString(7), "DW_UT_unknown_0x7");
  EXPECT_EQ(LanguageString(0xffff), "DW_LANG_unknown_0xffff");
  EXPECT_EQ(getTagName(0x4abc), "");
}

TEST(DwarfNames, EveryNamedValueRoundTrips) {
  // Each table entry's name is the enumerator's spelling and has the prefix.
#define VORN_DW_TAG(ID, NAME) EXPECT_EQ(getTagName(DW_TAG_##NAME), "DW_TAG_" #NAME);
// The table is included inside the test body, so each tag, attribute and form entry expands to one
// check. ID is ignored; the value comes from the pasted enumerator.
#define VORN_DW_AT(ID, NAME) EXPECT_EQ(getAttributeName(DW_AT_##NAME), "DW_AT_" #NAME);
#define VORN_DW_FORM(ID, NAME) EXPECT_EQ(getFormName(DW_FORM_##NAME), "DW_FORM_" #NAME);
#include "vorn/dwarf/Dwarf.def"
}

} // namespace
