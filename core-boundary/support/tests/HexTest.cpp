/*
 * Checks byte-to-hex encoding, prefixed hex numbers, and decoding into a fixed-size array.
 */
#include "vorn/support/Hex.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace vorn;

namespace {

TEST(HexTest, EncodesLowerCaseHighNibbleFirst) {
  std::vector<uint8_t> Bytes{0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(toHex(Bytes), "000fa5ff10");
  EXPECT_EQ(toHex({}), "");
}

TEST(HexTest, NumbersHaveThePrefixAndNoLeadingZeros) {
  // Zero keeps one digit after the prefix.
  EXPECT_EQ(hexNumber(0), "0x0");
  EXPECT_EQ(hexNumber(0x1f), "0x1f");
  EXPECT_EQ(hexNumber(0x1000), "0x1000");
  EXPECT_EQ(hexNumber(UINT64_MAX), "0xffffffffffffffff");
}

TEST(HexTest, DecodesEitherCaseAndRejectsBadText) {
  // The output below holds four bytes, so valid text has exactly eight hex digits. Seven, nine or
  // no characters fail on length; a 'g' or a space fails even at the right length.
  struct Case {
    std::string_view Text;
    bool Valid;
  };
  const Case Cases[] = {
      {"000fa5ff", true}, {"000FA5FF", true}, {"000fA5Ff", true},
      {"000fa5f", false}, {"000fa5ff0", false}, {"000fa5fg", false},
      {"000fa5 f", false}, {"", false},
  };
  for (const Case &C : Cases) {
    std::array<uint8_t, 4> Out{};
    EXPECT_EQ(decodeHex(C.Text, Out), C.Valid) << C.Text;
    if (C.Valid) {
      EXPECT_EQ(Out, (std::array<uint8_t, 4>{0x00, 0x0f, 0xa5, 0xff})) << C.Text;
    }
  }
}

} // namespace
