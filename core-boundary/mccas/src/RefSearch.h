// The search of a DIE reference's recent targets for the shortest code: the
// inner loop of the DIE split, with a vector variant picked at run time.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn::mccasformats::v1::diecodec {

/// Slots of a list of recent reference targets: 31 used, one kept zero.
constexpr unsigned TargetSlots = 32;
/// Codes of 58 bits or more leave no room for a target's index.
constexpr uint64_t TooWideCode = uint64_t(1) << 58;

struct RefSearch {
  /// The smallest code below TooWideCode, UINT64_MAX when there is none.
  uint64_t Min;
  /// The first of the Count targets equal to V, or Count.
  unsigned At;
};

/// For reference V against each of Targets (TargetSlots of them, the first
/// Count in use; only the first when Count is 0): Z[j] =
/// zigzag(fieldDelta(V, Targets[j], N)) for N of 1 to 8, Shift being
/// 64 - 8 * N, and what the search needs of them. Z holds TargetSlots
/// entries; past the searched ones its values are unspecified.
using RefSearchFn = RefSearch (*)(const uint64_t *Targets, unsigned Count, uint64_t V,
                                  unsigned Shift, uint64_t *Z);

struct RefSearchVariant {
  const char *Name;
  RefSearchFn Fn;
};

/// The variants this processor runs, the portable one first and the fastest
/// last; every one gives the portable one's answer.
std::vector<RefSearchVariant> refSearchVariants();

/// The search by the fastest variant.
RefSearch refCodes(const uint64_t *Targets, unsigned Count, uint64_t V, unsigned Shift,
                   uint64_t *Z);

} // namespace vorn::mccasformats::v1::diecodec
