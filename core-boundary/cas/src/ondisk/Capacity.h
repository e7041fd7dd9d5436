// Sizes of the store files.
//
// Address space reserved per mapped store file. The mapping never moves, so
// a file can grow up to this size while every pointer into it stays valid.
// The thread sanitizer only tolerates mappings inside its smaller
// application range, so its builds reserve less. Tests may set smaller
// capacities (vorn/cas/ondisk/StoreFaults.h).
#pragma once

#include "vorn/cas/ondisk/StoreFaults.h"

#include <cstdint>

namespace vorn::cas::ondisk {

#if defined(__SANITIZE_THREAD__)
inline constexpr uint64_t DefaultIndexFileCapacity = 1ull << 30;
inline constexpr uint64_t DefaultDataFileCapacity = 4ull << 30;
inline constexpr uint64_t DefaultActionFileCapacity = 256ull << 20;
#else
inline constexpr uint64_t DefaultIndexFileCapacity = 16ull << 30;
// Index values hold data offsets / 8 in 32 bits: at most 32 GiB of data.
inline constexpr uint64_t DefaultDataFileCapacity = 32ull << 30;
inline constexpr uint64_t DefaultActionFileCapacity = 4ull << 30;
#endif

/// Root tables. The index's 2^18 slots (1 MiB) put a lookup among 200,000
/// objects 0.8 sub-tables deep on average (1.7 with 2^16) for the same bytes
/// per object: the sub-tables a smaller root needs take as much room. The
/// action cache holds far fewer entries.
inline constexpr uint32_t IndexRootBits = 18;
inline constexpr uint32_t ActionRootBits = 12;

} // namespace vorn::cas::ondisk
