// The reference-target search: every variant this processor runs (the vector
// one included) answers as the field-delta coding defines, also with stale
// targets past the ones in use that would otherwise win.
#include "Coding.h"
#include "RefSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace vorn::mccasformats::v1;
using namespace vorn::mccasformats::v1::diecodec;

namespace {

TEST(RefSearchTest, EveryVariantCodesAsTheFieldDeltaDefines) {
  std::mt19937_64 Rng(20261225);
  std::vector<RefSearchVariant> Variants = refSearchVariants();
  ASSERT_EQ(std::string(Variants.front().Name), "portable");
  const unsigned Counts[] = {0, 1, 2, 7, 8, 9, 16, 30, 31};
  for (const RefSearchVariant &Variant : Variants)
    for (unsigned N = 1; N <= 8; ++N)
      for (unsigned Count : Counts)
        for (int Round = 0; Round < 200; ++Round) {
          SCOPED_TRACE(std::string(Variant.Name) + " N=" + std::to_string(N) +
                       " Count=" + std::to_string(Count) + " round " + std::to_string(Round));
          uint64_t Mask = N == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * N)) - 1;
          uint64_t V = Rng() & Mask;
          alignas(64) uint64_t Targets[TargetSlots];
          for (uint64_t &T : Targets) {
            // Near targets (short codes), far ones (too wide at N = 8), V
            // itself, and values above N bytes.
            switch (Rng() % 4) {
            case 0: T = V + (Rng() % 512) - 256; break;
            case 1: T = V; break;
            case 2: T = Rng(); break;
            default: T = Rng() & Mask; break;
            }
          }
          // The slots past Count hold V or a target next to it: a search
          // that looks at them answers wrongly.
          for (unsigned J = std::max(Count, 1u); J < TargetSlots; ++J)
            Targets[J] = (J & 1) ? V : V + 1;
          alignas(64) uint64_t Z[TargetSlots];
          RefSearch S = Variant.Fn(Targets, Count, V, 64 - 8 * N, Z);

          unsigned End = std::max(Count, 1u);
          uint64_t Min = UINT64_MAX;
          for (unsigned J = 0; J < End; ++J) {
            uint64_t Want = coding::zigzag(coding::fieldDelta(V, Targets[J], N));
            ASSERT_EQ(Z[J], Want) << "target " << J;
            if (Want < TooWideCode)
              Min = std::min(Min, Want);
          }
          unsigned At = 0;
          while (At < Count && Targets[At] != V)
            ++At;
          EXPECT_EQ(S.Min, Min);
          EXPECT_EQ(S.At, At);
        }
}

} // namespace
