#pragma once
// Pieces the per-level implementations share: the lane tree, scalar fused
// steps for vector-level tails, and the scalar half-precision reference.
#include <cstddef>
#include <cstdint>

#include "simd/intrin.hpp"
#include "simd/level.hpp"

namespace quillet::simd::detail {

inline constexpr std::size_t kLanes = 32;

// Lane j += lane j + w for w = 16, 8, 4, 2, 1; the same at every level.
inline float combine32(float* l) noexcept {
  for (std::size_t w = kLanes / 2; w >= 1; w /= 2)
    for (std::size_t j = 0; j < w; ++j) l[j] += l[j + w];
  return l[0];
}

inline float combine8(float* l) noexcept {
  for (std::size_t w = 4; w >= 1; w /= 2)
    for (std::size_t j = 0; j < w; ++j) l[j] += l[j + w];
  return l[0];
}

#if QL_SIMD_X86
// One fused multiply-add with a single rounding (tails of the vector levels).
QL_SIMD_AVX2 inline float fma1(float a, float b, float c) noexcept {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}
// f16 widening in vectors keeps NaN payloads (the processor's own widening
// would quiet signalling NaNs), so it matches the scalar reference bit for bit.
QL_SIMD_AVX2 inline __m256 widen_f16_avx2(__m128i h) noexcept {
  const __m256i v = _mm256_cvtepu16_epi32(h);
  const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0x8000)), 16);
  const __m256i em = _mm256_and_si256(v, _mm256_set1_epi32(0x7FFF));
  const __m256i rebias = _mm256_set1_epi32(112 << 23);
  const __m256i special = _mm256_cmpgt_epi32(em, _mm256_set1_epi32(0x7BFF));
  const __m256i normal =
      _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(em, 13), rebias), _mm256_and_si256(special, rebias));
  const __m256i small = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x400), em);
  const __m256i sub = _mm256_castps_si256(_mm256_mul_ps(_mm256_cvtepi32_ps(em), _mm256_set1_ps(0x1p-24f)));
  return _mm256_castsi256_ps(_mm256_or_si256(sign, _mm256_blendv_epi8(normal, sub, small)));
}

QL_SIMD_AVX512 inline __m512 widen_f16_avx512(__m256i h) noexcept {
  const __m512i v = _mm512_cvtepu16_epi32(h);
  const __m512i sign = _mm512_slli_epi32(_mm512_and_si512(v, _mm512_set1_epi32(0x8000)), 16);
  const __m512i em = _mm512_and_si512(v, _mm512_set1_epi32(0x7FFF));
  const __m512i rebias = _mm512_set1_epi32(112 << 23);
  const __mmask16 special = _mm512_cmpgt_epi32_mask(em, _mm512_set1_epi32(0x7BFF));
  const __m512i base = _mm512_add_epi32(_mm512_slli_epi32(em, 13), rebias);
  const __m512i normal = _mm512_mask_add_epi32(base, special, base, rebias);
  const __mmask16 small = _mm512_cmplt_epi32_mask(em, _mm512_set1_epi32(0x400));
  const __m512i sub = _mm512_castps_si512(_mm512_mul_ps(_mm512_cvtepi32_ps(em), _mm512_set1_ps(0x1p-24f)));
  return _mm512_castsi512_ps(_mm512_or_si512(sign, _mm512_mask_blend_epi32(small, normal, sub)));
}
#endif

}  // namespace quillet::simd::detail
