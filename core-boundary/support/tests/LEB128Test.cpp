/*
 * Checks the variable-length integer code that stores seven bits per byte, low bits first, with
 * the top bit set on all but the last byte. One table encodes, measures and decodes values; the
 * other feeds the decoders truncated, padded and oversized input.
 */
#include "vorn/support/LEB128.h"

#include <gtest/gtest.h>

#include <string>

using namespace vorn;

namespace {

const uint8_t *bytes(const std::string &S) { return reinterpret_cast<const uint8_t *>(S.data()); }

TEST(LEB128, EncodingsRoundTrip) {
  // For 624485 the bytes e5 8e 26 carry 101 + 14 * 128 + 38 * 16384. Signed 64 needs two bytes
  // because bit 6 of the last byte is the sign: 0x40 alone would mean -64. Strings with zero bytes
  // are given a length, as a bare literal would end at the first NUL.
  struct Case {
    uint64_t U;
    std::string UBytes;
    int64_t S;
    std::string SBytes;
  } Cases[] = {
      {0, std::string("\0", 1), 0, std::string("\0", 1)},
      {127, "\x7f", -1, "\x7f"},
      {128, "\x80\x01", 63, "\x3f"},
      {624485, "\xe5\x8e\x26", 64, std::string("\xc0\x00", 2)},
      {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", -123456, "\xc0\xbb\x78"},
      {uint64_t(1) << 63, "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", INT64_MIN,
       "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x7f"},
  };
  for (const Case &C : Cases) {
    std::string U, S;
    encodeULEB128(C.U, U);
    encodeSLEB128(C.S, S);
    EXPECT_EQ(U, C.UBytes) << C.U;
    EXPECT_EQ(S, C.SBytes) << C.S;
    // The size functions must agree with what was really written.
    EXPECT_EQ(getULEB128Size(C.U), U.size());
    EXPECT_EQ(getSLEB128Size(C.S), S.size());
    uint64_t UV = 0;
    int64_t SV = 0;
    size_t ULen = 0, SLen = 0;
    ASSERT_EQ(decodeULEB128(bytes(U), bytes(U) + U.size(), UV, ULen), LEB128Status::Ok);
    ASSERT_EQ(decodeSLEB128(bytes(S), bytes(S) + S.size(), SV, SLen), LEB128Status::Ok);
    EXPECT_EQ(UV, C.U);
    EXPECT_EQ(SV, C.S);
    EXPECT_EQ(ULen, U.size());
    EXPECT_EQ(SLen, S.size());
  }
}

TEST(LEB128, DecodingStopsAtTheEndAndAtOverflow) {
  // Nine bytes carry 63 bits, so the tenth has room for only one more unsigned bit: 0x01 fits
  // there, but 0x02 would be bit 64 and is too big.
  struct Case {
    std::string Bytes;
    LEB128Status U, S;
    size_t Length; // when Ok
  } Cases[] = {
      {"", LEB128Status::Truncated, LEB128Status::Truncated, 0},
      {"\x80\x80", LEB128Status::Truncated, LEB128Status::Truncated, 0},
      // Zero padding past 64 bits is allowed; set bits there are not.
      {std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", 11), LEB128Status::Ok,
       LEB128Status::Ok, 11},
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", LEB128Status::TooBig,
       LEB128Status::TooBig, 0},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", LEB128Status::TooBig, LEB128Status::Ok,
       10},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x00", 10), LEB128Status::Ok,
       LEB128Status::Ok, 10},
      // Only the bytes of the number are read.
      {"\x05\x80", LEB128Status::Ok, LEB128Status::Ok, 1},
  };
  for (const Case &C : Cases) {
    // Starting values that no row produces, so a result or length that was never stored cannot
    // pass by chance.
    uint64_t U = 7;
    int64_t S = 7;
    size_t ULen = 99, SLen = 99;
    EXPECT_EQ(decodeULEB128(bytes(C.Bytes), bytes(C.Bytes) + C.Bytes.size(), U, ULen), C.U)
        << C.Bytes.size();
    EXPECT_EQ(decodeSLEB128(bytes(C.Bytes), bytes(C.Bytes) + C.Bytes.size(), S, SLen), C.S)
        << C.Bytes.size();
    if (C.U == LEB128Status::Ok) {
      // The length counts the bytes used, not those available: 05 80 gives 1, and the unfinished
      // second byte causes no error.
      EXPECT_EQ(ULen, C.Length);
    } else {
      EXPECT_EQ(U, 7u); // left alone
    }
    if (C.S == LEB128Status::Ok) {
      EXPECT_EQ(SLen, C.Length);
    }
  }
}

} // namespace
