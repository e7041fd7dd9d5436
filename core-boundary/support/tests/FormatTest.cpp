/*
 * Checks the three kinds of formatting object, printf-style, padded numbers and justified text, by
 * streaming them into a string and comparing the result.
 */
#include "vorn/support/Format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace vorn;

namespace {

template <typename T> std::string show(const T &V) {
  std::string S;
  raw_string_ostream OS(S);
  OS << V;
  return S;
}

TEST(FormatTest, PrintfObjects) {
  // Precision 8 pads with zeros to eight digits but never cuts: the ten-digit value on the next
  // line comes out whole.
  EXPECT_EQ(show(format("0x%8.8lx: ", 0x1fUL)), "0x0000001f: ");
  EXPECT_EQ(show(format("0x%8.8lx", 0x123456789aUL)), "0x123456789a");
  EXPECT_EQ(show(format("%s=%d", "n", -3)), "n=-3");
  EXPECT_EQ(show(format("plain")), "plain");
  // Longer than the first-try buffer.
  std::string Long(300, 'w');
  EXPECT_EQ(show(format("<%s>", Long.c_str())), "<" + Long + ">");
  // 2.25 is an exact tie and rounds to the even digit, 2.2; the width of 5 is then filled with
  // zeros.
  EXPECT_EQ(format("%05.1f", 2.25).str(), "002.2");
}

TEST(FormatTest, FormattedNumbers) {
  struct Case {
    FormattedNumber N;
    const char *Want;
  };
  // The width given to format_hex includes the "0x", so 10 means eight digits, while
  // format_hex_no_prefix counts digits only. Widths are minimums, and the upper-case flag leaves
  // the "x" small.
  const Case Cases[] = {
      {format_hex(0x2a, 10), "0x0000002a"},
      {format_hex(0x2a, 0), "0x2a"},
      {format_hex(0x2a, 4), "0x2a"},
      {format_hex(255, 6, true), "0x00FF"},
      {format_hex(UINT64_MAX, 18), "0xffffffffffffffff"},
      {format_hex(0, 4), "0x00"},
      {format_hex_no_prefix(0xa, 2), "0a"},
      {format_hex_no_prefix(0xabc, 2), "abc"},
      {format_hex_no_prefix(0xab, 4, true), "00AB"},
      {format_decimal(42, 6), "    42"},
      {format_decimal(-5, 3), " -5"},
      {format_decimal(123456, 2), "123456"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(show(C.N), C.Want);
}

TEST(FormatTest, Justified) {
  EXPECT_EQ(show(left_justify("ab", 5)), "ab   ");
  EXPECT_EQ(show(right_justify("ab", 5)), "   ab");
  EXPECT_EQ(show(center_justify("ab", 6)), "  ab  ");
  EXPECT_EQ(show(left_justify("toolong", 3)), "toolong");
}

} // namespace
