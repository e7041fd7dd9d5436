// The hash behind data records' checksums: every vector width the processor
// runs gives the portable value, at every length the hash treats apart, and
// the value itself is part of the store format.
#include "RecordHash.h"

#include <gtest/gtest.h>

#include <string>

using namespace vorn::cas::ondisk;

namespace {

std::string bytes(size_t N, uint64_t Seed) {
  std::string S(N, '\0');
  for (char &C : S) {
    Seed ^= Seed << 13;
    Seed ^= Seed >> 7;
    Seed ^= Seed << 17;
    C = static_cast<char>(Seed);
  }
  return S;
}

TEST(RecordHashTest, EveryVariantGivesThePortableValue) {
  std::vector<RecordHashVariant> Variants = recordHashVariants();
  ASSERT_EQ(Variants.front().Name, "portable");
  // The hash takes different paths up to 16, 128 and 240 bytes, then by
  // stripes of 64 and blocks of 1 KiB.
  const size_t DataSizes[] = {0,   1,   3,    4,    8,    9,    16,   17,   128,    129,
                              240, 241, 255,  256,  1023, 1024, 1025, 1040, 4103, 65539};
  const size_t HeadSizes[] = {4, 12, 4 + 4 * 100};
  for (size_t Head : HeadSizes)
    for (size_t Size : DataSizes)
      for (size_t Misalign : {0, 1, 7}) {
        std::string Buf = bytes(Misalign + Head + Size, Head * 31 + Size);
        const char *H = Buf.data() + Misalign;
        uint32_t Owner = uint32_t(Size * 2654435761u);
        uint32_t Expected = Variants.front().Fn(Owner, H, Head, H + Head, Size);
        for (const RecordHashVariant &V : Variants)
          EXPECT_EQ(V.Fn(Owner, H, Head, H + Head, Size), Expected)
              << V.Name << ", head " << Head << ", data " << Size << ", misaligned by "
              << Misalign;
      }
}

TEST(RecordHashTest, ValueIsPinned) {
  // Stores written by any build must pass every other build's check.
  // The owner seeds the hash; seed 0 is the unseeded hash.
  std::string Head = bytes(8, 1), Data = bytes(1024, 2);
  EXPECT_EQ(recordHash()(0, Head.data(), Head.size(), Data.data(), Data.size()), 3265612938u);
  std::string Empty;
  EXPECT_EQ(recordHash()(0, Head.data(), Head.size(), Empty.data(), 0), 3622932490u);
  EXPECT_EQ(recordHash()(0x12345, Head.data(), Head.size(), Data.data(), Data.size()), 2875400936u);
  // Another owner, another value: a record read for the wrong object fails.
  EXPECT_NE(recordHash()(0x12345, Head.data(), Head.size(), Data.data(), Data.size()),
            recordHash()(0x12344, Head.data(), Head.size(), Data.data(), Data.size()));
}

} // namespace
