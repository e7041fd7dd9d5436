/*
 * Checks how bounds-checked reads decode integers, LEB128 numbers, strings and addresses from a
 * byte buffer, and how they fail. The tests build an extractor over a short literal and read
 * through an offset that moves past the value on success and stays put on failure. Errors arrive
 * in an optional slot or inside a cursor, and in both a stored error blocks later reads. The last
 * tests add DWARF unit lengths and values adjusted by a relocation that a small fake object
 * supplies.
 */
#include "vorn/dwarf/DWARFDataExtractor.h"
#include "vorn/dwarf/DataExtractor.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::dwarf;

namespace {

// Nine bytes let an 8-byte read fit with one byte to spare; the error texts that name 0x9 as the
// end depend on this length.
const std::string Bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9);

TEST(DataExtractor, FixedSizeIntegersInBothByteOrders) {
  struct Case {
    unsigned Size;
    uint64_t LE, BE;
  } Cases[] = {{1, 0x01, 0x01},
               {2, 0x0201, 0x0102},
               {3, 0x030201, 0x010203},
               {4, 0x04030201, 0x01020304},
               {8, 0x0807060504030201ULL, 0x0102030405060708ULL}};
  for (const Case &C : Cases) {
    for (bool LE : {true, false}) {
      DataExtractor D(Bytes, LE, 8);
      uint64_t Off = 0;
      Error Err = Error::success();
      EXPECT_EQ(D.getUnsigned(&Off, C.Size, &Err), LE ? C.LE : C.BE) << C.Size;
      EXPECT_FALSE(!!Err);
      EXPECT_EQ(Off, C.Size);
    }
  }
  const std::string Negative("\xfe\xff", 2);
  DataExtractor D(Negative, true, 8);
  uint64_t Off = 0;
  EXPECT_EQ(D.getSigned(&Off, 2), -2);
}

TEST(DataExtractor, ReadPastTheEndFailsWithTheOffsetAndLeavesTheOffset) {
  DataExtractor D(Bytes, true, 8);
  uint64_t Off = 6;
  Error Err = Error::success();
  EXPECT_EQ(D.getU32(&Off, &Err), 0u);
  EXPECT_EQ(Off, 6u);
  ASSERT_TRUE(!!Err);
  EXPECT_EQ(toString(std::move(Err)),
            "unexpected end of data at offset 0x9 while reading [0x6, 0xa)");

  // The error is sticky: later reads do nothing, even ones that would fit.
  Err = Error::success();
  Off = 8;
  // getU16 needs [8, 10) and fails, while byte 8 alone would satisfy getU8, so the 0 below can
  // come only from the error already in Err.
  D.getU16(&Off, &Err);
  EXPECT_EQ(D.getU8(&Off, &Err), 0u);
  EXPECT_EQ(Off, 8u);
  EXPECT_TRUE(!!Err);
  consumeError(std::move(Err));

  // A read that starts past the end (100 is 0x64) has its own message, without the range that an
  // overrun from inside the data reports.
  Off = 100;
  Err = Error::success();
  D.getU8(&Off, &Err);
  EXPECT_EQ(toString(std::move(Err)), "offset 0x64 is beyond the end of data at 0x9");

  // Without an error slot a failed read still returns 0 and stays put.
  Off = 8;
  EXPECT_EQ(D.getU64(&Off), 0u);
  EXPECT_EQ(Off, 8u);
  Off = 0;
  EXPECT_EQ(D.getBytes(&Off, ~uint64_t(0)), "");
  EXPECT_EQ(Off, 0u);
}

TEST(DataExtractor, LEB128) {
  struct Case {
    std::string In;
    // U and S are two readings of the same bytes. Bit 6 of the last byte is the sign for S, so
    // 0x7f is 127 or -1, and \xc0\xbb\x78 is 0x1e1dc0 or, less 2^21, -123456.
    uint64_t U;
    int64_t S;
    size_t Len;
  } Cases[] = {
      {std::string("\x00", 1), 0, 0, 1},
      {"\x7f", 127, -1, 1},
      {"\x80\x01", 128, 128, 2},
      {"\xe5\x8e\x26", 624485, 624485, 3},
      {"\xc0\xbb\x78", 0x1e1dc0, -123456, 3},
      // Redundant padding bytes are allowed.
      {std::string("\x81\x80\x80\x00", 4), 1, 1, 4},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", ~uint64_t(0), -1, 10},
  };
  for (const Case &C : Cases) {
    DataExtractor D(C.In, true, 8);
    uint64_t Off = 0;
    Error Err = Error::success();
    EXPECT_EQ(D.getULEB128(&Off, &Err), C.U) << C.Len;
    EXPECT_FALSE(!!Err);
    EXPECT_EQ(Off, C.Len);
    Off = 0;
    EXPECT_EQ(D.getSLEB128(&Off, &Err), C.S) << C.Len;
    EXPECT_FALSE(!!Err);
    EXPECT_EQ(Off, C.Len);
  }
}

TEST(DataExtractor, MalformedLEB128) {
  // The tenth byte lands at bit 63, so just its lowest bit fits a uint64_t: a final 0x01 is
  // accepted in the test above, 0x02 is too big here. The messages give the offset where the
  // number starts, not the byte that broke it.
  struct Case {
    std::string In;
    bool Signed;
    std::string Message;
  } Cases[] = {
      {"\x80\x80", false, "malformed uleb128, extends past end at offset 0x0"},
      {"\x80\x80", true, "malformed sleb128, extends past end at offset 0x0"},
      {"", false, "malformed uleb128, extends past end at offset 0x0"},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", false,
       "uleb128 too big for uint64 at offset 0x0"},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", false,
       "uleb128 too big for uint64 at offset 0x0"},
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", true,
       "sleb128 too big for int64 at offset 0x0"},
  };
  for (const Case &C : Cases) {
    DataExtractor D(C.In, true, 8);
    uint64_t Off = 0;
    Error Err = Error::success();
    if (C.Signed)
      D.getSLEB128(&Off, &Err);
    else
      D.getULEB128(&Off, &Err);
    EXPECT_EQ(Off, 0u);
    EXPECT_EQ(toString(std::move(Err)), C.Message);
  }
}

TEST(DataExtractor, StringsAndBytes) {
  std::string S("ab\0\0cd", 6);
  DataExtractor D(S, true, 8);
  uint64_t Off = 0;
  EXPECT_EQ(D.getCStrRef(&Off), "ab");
  EXPECT_EQ(Off, 3u);
  // The empty string at offset 3 succeeds and consumes its terminator. The unterminated "cd" also
  // yields "", so it takes the error or the unmoved offset to tell the two apart.
  EXPECT_EQ(D.getCStrRef(&Off), "");
  EXPECT_EQ(Off, 4u);
  Error Err = Error::success();
  EXPECT_EQ(D.getCStrRef(&Off, &Err), "");
  EXPECT_EQ(Off, 4u);
  EXPECT_EQ(toString(std::move(Err)), "no null terminated string at offset 0x4");
  Off = 4;
  EXPECT_EQ(D.getBytes(&Off, 2), "cd");
  EXPECT_EQ(Off, 6u);
}

TEST(DataExtractor, CursorKeepsTheFirstError) {
  DataExtractor D(Bytes, true, 4);
  DataExtractor::Cursor C(0);
  EXPECT_EQ(D.getAddress(C), 0x04030201u);
  EXPECT_EQ(D.getU32(C), 0x08070605u);
  // A cursor tests true while it holds no error, the opposite of Error, which tests true on
  // failure.
  EXPECT_TRUE(!!C);
  EXPECT_EQ(D.getU16(C), 0u);
  EXPECT_FALSE(!!C);
  EXPECT_EQ(C.tell(), 8u);
  EXPECT_EQ(D.getU8(C), 0u);
  EXPECT_EQ(C.tell(), 8u);
  EXPECT_EQ(toString(C.takeError()),
            "unexpected end of data at offset 0x9 while reading [0x8, 0xa)");
  EXPECT_TRUE(!!C);
}

// A first word of 0xffffffff announces DWARF64 and an 8-byte length after it, 12 bytes in all. If
// that length is cut short, the offset goes back to 0 although the first word was readable.
TEST(DWARFDataExtractor, InitialLength) {
  struct Case {
    std::string In;
    uint64_t Length;
    DwarfFormat Format;
    uint64_t End;
    std::string Error;
  } Cases[] = {
      {std::string("\x10\x00\x00\x00", 4), 0x10, DWARF32, 4, ""},
      {std::string("\xff\xff\xff\xff\x20\x00\x00\x00\x00\x00\x00\x00", 12), 0x20, DWARF64, 12,
       ""},
      {"\xf0\xff\xff\xff", 0, DWARF32, 0,
       "unsupported reserved unit length of value 0xfffffff0 at offset 0x0"},
      {std::string("\xff\xff\xff\xff\x20\x00", 6), 0, DWARF32, 0,
       "unexpected end of data at offset 0x6 while reading [0x4, 0xc)"},
      {std::string("\x10\x00", 2), 0, DWARF32, 0,
       "unexpected end of data at offset 0x2 while reading [0x0, 0x4)"},
  };
  for (const Case &C : Cases) {
    DWARFDataExtractor D(C.In, true, 8);
    uint64_t Off = 0;
    Error Err = Error::success();
    auto [Length, Format] = D.getInitialLength(&Off, &Err);
    EXPECT_EQ(Length, C.Length);
    EXPECT_EQ(Format, C.Format);
    EXPECT_EQ(Off, C.End);
    // A success turns into an empty string, so this one comparison covers good and bad rows.
    EXPECT_EQ(toString(std::move(Err)), C.Error);
  }
}

class OneRelocation : public DWARFObject {
public:
  bool isLittleEndian() const override { return true; }
  // Matches the section by its address, not its content, so a relocation is found only through
  // this object's own Sec, and there only at offset 4.
  std::optional<RelocAddrEntry> find(const DWARFSection &S, uint64_t Pos) const override {
    if (&S == &Sec && Pos == 4)
      return RelocAddrEntry{3, 0x1000};
    return std::nullopt;
  }
  DWARFSection Sec;
};

TEST(DWARFDataExtractor, RelocatedValuesAddTheRelocation) {
  OneRelocation Obj;
  std::string Data("\x01\x00\x00\x00\x02\x00\x00\x00", 8);
  Obj.Sec.Data = Data;
  DWARFDataExtractor D(Obj, Obj.Sec, true, 4);
  uint64_t Off = 0, Index = 0;
  EXPECT_EQ(D.getRelocatedValue(4, &Off, &Index), 1u);
  EXPECT_EQ(Index, ~uint64_t(0));
  // The stored 2 plus the relocation's 0x1000 gives 0x1002, and Index receives the entry's 3. The
  // field at 0 had no entry, which set Index to ~0.
  EXPECT_EQ(D.getRelocatedAddress(&Off, &Index), 0x1002u);
  EXPECT_EQ(Index, 3u);
  // A truncated view keeps the section identity, so relocations still apply.
  DWARFDataExtractor T = D.getTruncated(8);
  Off = 4;
  EXPECT_EQ(T.getRelocatedValue(4, &Off), 0x1002u);
}

} // namespace
