/*
 * Tests Config on its own, without a store or child processes: its byte layout, the reduction of
 * random bytes to the iteration ranges, the defaults and narrowing of the gen-data options, and
 * the arguments passed to a child. The two table tests compare the line written by print, so one
 * string covers all fields, and a change to that format means changing the tables too.
 */
#include "MakeConfig.h"

#include "vorn/stress/Config.h"

#include "vorn/support/raw_ostream.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace vorn;
using namespace vorn::stress;
using vorn::stress::testing::makeConfig;

namespace {

// Uses the overload of print that takes a stream, since the one without arguments writes to
// stderr.
std::string printed(const Config &C) {
  std::string S;
  raw_string_ostream OS(S);
  C.print(OS);
  return S;
}

TEST(StressConfig, RecordLayoutMatchesTheRandomDraw) {
  // The draw fills the record's bytes: bit 0 and 1 of byte 0, then the
  // counts, then two little-endian 16-bit values.
  Config C = makeConfig(true, false, 7, 12, 3, 2048, 40);
  uint8_t Bytes[8];
  std::memcpy(Bytes, &C, sizeof(Bytes));
  // The mask keeps the two flag bits: Fork set and Kill clear give 1. The other six bits are not
  // checked.
  EXPECT_EQ(Bytes[0] & 3, 1);
  EXPECT_EQ(Bytes[1], 7);
  EXPECT_EQ(Bytes[2], 12);
  EXPECT_EQ(Bytes[3], 3);
  // 2048 is 0x0800, so byte 4 must hold 0 and byte 5 must hold 8.
  EXPECT_EQ(Bytes[4] | (Bytes[5] << 8), 2048);
  EXPECT_EQ(Bytes[6] | (Bytes[7] << 8), 40);
}

TEST(StressConfig, RandomBytesAreReducedToIterationRanges) {
  // The rows sit on both sides of the limits: 19 shards stay 19 while 20 become 0, and 32 children
  // or depth 8 are masked to 0. In the last row byte 0 is zero, so Fork and Kill come from
  // ForceKill alone.
  struct Case {
    std::array<uint8_t, 8> Bytes;
    bool ForceKill;
    std::string Line;
  } Cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false,
       // 255 % 20, 255 & 31, 255 & 7, 0xFFFF & 0xFFF, 65535 % 100
       "## Configuration: Fork: 1 Kill: 1 NumShards: 15 TreeDepth: 7 NumChildren: 31 "
       "DataLength: 4095 PrecentFile: 35\n"},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, false,
       "## Configuration: Fork: 0 Kill: 0 NumShards: 0 TreeDepth: 0 NumChildren: 0 "
       "DataLength: 0 PrecentFile: 0\n"},
      // Bits 2..7 of byte 0 mean nothing; Kill alone is kept as drawn.
      {{0xFE, 19, 32, 8, 0x00, 0x10, 100, 0}, false,
       "## Configuration: Fork: 0 Kill: 1 NumShards: 19 TreeDepth: 0 NumChildren: 0 "
       "DataLength: 0 PrecentFile: 0\n"},
      {{0x01, 20, 63, 15, 0xFF, 0x0F, 99, 0}, false,
       "## Configuration: Fork: 1 Kill: 0 NumShards: 0 TreeDepth: 7 NumChildren: 31 "
       "DataLength: 4095 PrecentFile: 99\n"},
      {{0x00, 39, 1, 1, 0x34, 0x12, 0x10, 0x27}, true,
       // 0x1234 & 0xFFF = 0x234; 10000 % 100 = 0
       "## Configuration: Fork: 1 Kill: 1 NumShards: 19 TreeDepth: 1 NumChildren: 1 "
       "DataLength: 564 PrecentFile: 0\n"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(printed(Config::fromRandomBytes(C.Bytes, C.ForceKill)), C.Line);
}

TEST(StressConfig, DrawsStayInRangeAndForceKillForks) {
  for (int I = 0; I != 200; ++I) {
    // Odd rounds force the kill and even rounds keep the flags as drawn. The bounds hold for any
    // bytes, so the result does not depend on the draw.
    Config C = Config::random(I % 2 == 1);
    EXPECT_LT(C.NumShards, 20);
    EXPECT_LT(C.NumChildren, 32);
    EXPECT_LT(C.TreeDepth, 8);
    EXPECT_LT(C.DataLength, 4096);
    EXPECT_LT(C.PrecentFile, 100);
    if (I % 2 == 1) {
      EXPECT_EQ(C.Fork, 1);
      EXPECT_EQ(C.Kill, 1);
    }
  }
}

TEST(StressConfig, GenDataValuesTakeDefaultsThenNarrow) {
  // Narrowing keeps the low bits: 257 shards become 1, 300 children become 300 - 256 = 44 and
  // 65537 bytes become 1. A percentage of 150 stays, because only the random draw reduces it to
  // below 100.
  struct Case {
    uint32_t Shards, Children, Depth, Length, Precent;
    std::string Line;
  } Cases[] = {
      {0, 0, 0, 0, 0,
       "## Configuration: Fork: 0 Kill: 0 NumShards: 20 TreeDepth: 8 NumChildren: 32 "
       "DataLength: 4096 PrecentFile: 0\n"},
      // The default applies to a zero option only; narrowing comes after.
      {256, 256, 512, 65536, 65536,
       "## Configuration: Fork: 0 Kill: 0 NumShards: 0 TreeDepth: 0 NumChildren: 0 "
       "DataLength: 0 PrecentFile: 0\n"},
      {257, 300, 9, 65537, 150,
       "## Configuration: Fork: 0 Kill: 0 NumShards: 1 TreeDepth: 9 NumChildren: 44 "
       "DataLength: 1 PrecentFile: 150\n"},
      {7, 12, 3, 2048, 40,
       "## Configuration: Fork: 0 Kill: 0 NumShards: 7 TreeDepth: 3 NumChildren: 12 "
       "DataLength: 2048 PrecentFile: 40\n"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(printed(Config::fromValues(C.Shards, C.Children, C.Depth, C.Length, C.Precent)),
              C.Line);
}

TEST(StressConfig, ArgumentsAreTheFiveGenDataOptions) {
  // Fork and Kill are set here to show that they are not passed on. "prog" must stay in front, as
  // appendArgs adds to what the vector already holds.
  Config C = makeConfig(true, true, 7, 12, 3, 2048, 40);
  std::vector<std::string> Args{"prog"};
  C.appendArgs(Args);
  EXPECT_EQ(Args, (std::vector<std::string>{"prog", "--num-shards=7", "--num-children=12",
                                            "--tree-depth=3", "--data-length=2048",
                                            "--precent-file=40"}));

  // Zeros are written out like other values, not left off.
  std::vector<std::string> Zero;
  Config().appendArgs(Zero);
  EXPECT_EQ(Zero, (std::vector<std::string>{"--num-shards=0", "--num-children=0",
                                            "--tree-depth=0", "--data-length=0",
                                            "--precent-file=0"}));
}

} // namespace
