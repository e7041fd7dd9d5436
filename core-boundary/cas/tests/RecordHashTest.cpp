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
  for (size_t Size : DataSizes)
    for (size_t Misalign : {0, 1, 7}) {
      std::string Buf = bytes(Misalign + Size, Size * 31 + Misalign);
      const char *D = Buf.data() + Misalign;
      uint64_t Expected = Variants.front().Fn(D, Size);
      for (const RecordHashVariant &V : Variants)
        EXPECT_EQ(V.Fn(D, Size), Expected)
            << V.Name << ", data " << Size << ", misaligned by " << Misalign;
    }
}

TEST(RecordHashTest, ValueIsPinned) {
  // Stores written by any build must pass every other build's check.
  std::string Head = bytes(8, 1), Data = bytes(1024, 2);
  uint64_t DataHash = recordDataHash()(Data.data(), Data.size());
  EXPECT_EQ(DataHash, 1275497477647514676u);
  EXPECT_EQ(recordCheck(0x12345, Head.data(), Head.size(), DataHash), 3224586340u);
  EXPECT_EQ(recordDataHash()(Data.data(), 0), 3244421341483603138u); // XXH3 of nothing
  // Another owner, other data: another value, so a record read for the
  // wrong object fails.
  EXPECT_NE(recordCheck(0x12345, Head.data(), Head.size(), DataHash),
            recordCheck(0x12344, Head.data(), Head.size(), DataHash));
  EXPECT_NE(recordCheck(0x12345, Head.data(), Head.size(), DataHash),
            recordCheck(0x12345, Head.data(), Head.size(), DataHash ^ 1));
}

} // namespace
