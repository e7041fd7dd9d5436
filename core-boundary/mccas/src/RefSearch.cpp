/*
 * Codes one reference value against a list of 32 target slots: each distance becomes a zig-zag
 * number, the smallest one that is not too wide is kept, and so is the place of the first target
 * equal to the value. One body does this slot by slot, another eight slots at a time with the same
 * results. refSearchVariants lists the bodies the processor can run, and refCodes passes its
 * arguments to the last of them.
 */
#include "RefSearch.h"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vorn::mccasformats::v1::diecodec {

namespace {

// With Shift 56 (one byte), V 5 and a target of 7, the delta -2 becomes 0xfe in the top byte and
// comes back down as code 3.
RefSearch refCodesPortable(const uint64_t *Targets, unsigned Count, uint64_t V, unsigned Shift,
                           uint64_t *Z) {
  // With Count 0, slot 0 is still coded and can set Min, while At stays 0, which is Count.
  unsigned End = std::max<unsigned>(Count, 1);
  RefSearch S{UINT64_MAX, 0};
  for (unsigned J = 0; J < End; ++J) {
    // The delta moved to the top bits: its zig-zag there, moved back down,
    // is the zig-zag of the delta sign-extended from N bytes.
    uint64_t Y = (V - Targets[J]) << Shift;
    Z[J] = ((Y << 1) ^ static_cast<uint64_t>(static_cast<int64_t>(Y) >> 63)) >> Shift;
    S.Min = std::min(S.Min, Z[J] < TooWideCode ? Z[J] : UINT64_MAX);
  }
  while (S.At < Count && Targets[S.At] != V)
    ++S.At;
  return S;
}

#if defined(__x86_64__)
// GCC 12's AVX-512 intrinsics start from an undefined vector it then warns of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::target("avx512f")]] RefSearch refCodesAvx512(const uint64_t *Targets, unsigned Count,
                                                    uint64_t V, unsigned Shift, uint64_t *Z) {
  const __m512i Value = _mm512_set1_epi64(static_cast<int64_t>(V));
  const __m128i By = _mm_cvtsi32_si128(static_cast<int>(Shift));
  const __m512i TooWide = _mm512_set1_epi64(static_cast<int64_t>(TooWideCode));
  const __m512i End = _mm512_set1_epi64(std::max<unsigned>(Count, 1));
  const __m512i Used = _mm512_set1_epi64(Count);
  __m512i Index = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  __m512i Min = _mm512_set1_epi64(-1), At = _mm512_set1_epi64(Count);
  // All TargetSlots entries are loaded and stored whatever Count is, so both arrays must be that
  // long; the index masks keep unused lanes out of Min and At.
  for (unsigned J = 0; J < TargetSlots; J += 8) {
    __m512i T = _mm512_loadu_si512(Targets + J);
    __m512i Y = _mm512_sll_epi64(_mm512_sub_epi64(Value, T), By);
    __m512i C =
        _mm512_srl_epi64(_mm512_xor_si512(_mm512_add_epi64(Y, Y), _mm512_srai_epi64(Y, 63)), By);
    _mm512_storeu_si512(Z + J, C);
    __mmask8 Candidate = _mm512_cmplt_epu64_mask(C, TooWide) & _mm512_cmplt_epu64_mask(Index, End);
    Min = _mm512_mask_min_epu64(Min, Candidate, Min, C);
    __mmask8 Equal = _mm512_cmpeq_epu64_mask(T, Value) & _mm512_cmplt_epu64_mask(Index, Used);
    // At starts as Count and takes the lowest matching index, so the first of several equal
    // targets wins.
    At = _mm512_mask_min_epu64(At, Equal, At, Index);
    Index = _mm512_add_epi64(Index, _mm512_set1_epi64(8));
  }
  return {_mm512_reduce_min_epu64(Min), static_cast<unsigned>(_mm512_reduce_min_epu64(At))};
}
#pragma GCC diagnostic pop
#endif

} // namespace

std::vector<RefSearchVariant> refSearchVariants() {
  std::vector<RefSearchVariant> V{{"portable", refCodesPortable}};
#if defined(__x86_64__)
  // The check includes that the system saves the wider registers.
  if (__builtin_cpu_supports("avx512f"))
    V.push_back({"avx512", refCodesAvx512});
#endif
  return V;
}

RefSearch refCodes(const uint64_t *Targets, unsigned Count, uint64_t V, unsigned Shift,
                   uint64_t *Z) {
  // Chosen once, on the first call; the list is never empty, as the portable body is always in it.
  static const RefSearchFn Fastest = refSearchVariants().back().Fn;
  return Fastest(Targets, Count, V, Shift, Z);
}

} // namespace vorn::mccasformats::v1::diecodec
