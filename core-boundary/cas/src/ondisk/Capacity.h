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

/// Root tables: 2^16 slots (256 KiB) keep a million objects a few small
/// sub-tables deep; action caches hold far fewer entries.
inline constexpr uint32_t IndexRootBits = 16;
inline constexpr uint32_t ActionRootBits = 12;

} // namespace vorn::cas::ondisk
