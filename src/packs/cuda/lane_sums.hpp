#pragma once
// The halving combine of the 16 lanes of the float products (gemm_core.hpp)
// in vector registers: lanes j + j + 8, then + 4, + 2, + 1, the same adds as
// gcore::combine_lanes. Include only in per-level bodies.
#include "simd/intrin.hpp"

namespace quillet::packs::cuda::lanes {

#if QL_SIMD_X86
QL_SIMD_AVX2 inline float combine_low8(__m256 v8) {
  const __m128 v4 = _mm_add_ps(_mm256_castps256_ps128(v8), _mm256_extractf128_ps(v8, 1));
  const __m128 v2 = _mm_add_ps(v4, _mm_movehl_ps(v4, v4));
  const __m128 v1 = _mm_add_ss(v2, _mm_shuffle_ps(v2, v2, 1));
  return _mm_cvtss_f32(v1);
}
// Lanes 0..7 in a0, 8..15 in a1.
QL_SIMD_AVX2 inline float combine16(__m256 a0, __m256 a1) { return combine_low8(_mm256_add_ps(a0, a1)); }
QL_SIMD_AVX512 inline float combine16(__m512 v16) {
  return combine_low8(_mm256_add_ps(_mm512_castps512_ps256(v16), _mm512_extractf32x8_ps(v16, 1)));
}
#endif

}  // namespace quillet::packs::cuda::lanes
