// FP8 E4M3 widening (OCP "FN": bias 7, no infinities, S.1111.111 is NaN).
// The vector levels place the 7 exponent-and-mantissa bits under the f32
// exponent field and multiply by 2^120, which is exact for normals and
// subnormals alike; the NaN codes are patched afterwards.
#include <bit>

#include "simd/detail.hpp"
#include "simd/intrin.hpp"
#include "simd/vec.hpp"

namespace quillet::simd {

namespace {

float e4m3_one(std::uint8_t b) noexcept {
  const std::uint32_t em = b & 0x7Fu;
  if (em == 0x7Fu) return std::bit_cast<float>((static_cast<std::uint32_t>(b & 0x80u) << 24) | 0x7FC00000u);
  const float mag = std::bit_cast<float>(em << 20) * 0x1p120f;
  return (b & 0x80u) ? -mag : mag;
}

#if QL_SIMD_X86
QL_SIMD_AVX2 void e4m3_avx2(float* y, const std::uint8_t* x, std::size_t n) noexcept {
  std::size_t i = 0;
  const __m256i low7 = _mm256_set1_epi32(0x7F), top = _mm256_set1_epi32(0x80);
  const __m256 two120 = _mm256_set1_ps(0x1p120f);
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i)));
    const __m256i em = _mm256_and_si256(v, low7);
    const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(v, top), 24);
    const __m256 mag = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_slli_epi32(em, 20)), two120);
    const __m256i nan = _mm256_cmpeq_epi32(em, low7);
    const __m256i bits = _mm256_blendv_epi8(_mm256_castps_si256(mag), _mm256_set1_epi32(0x7FC00000), nan);
    _mm256_storeu_ps(y + i, _mm256_castsi256_ps(_mm256_or_si256(bits, sign)));
  }
  for (; i < n; ++i) y[i] = e4m3_one(x[i]);
}

QL_SIMD_AVX512 void e4m3_avx512(float* y, const std::uint8_t* x, std::size_t n) noexcept {
  std::size_t i = 0;
  const __m512i low7 = _mm512_set1_epi32(0x7F), top = _mm512_set1_epi32(0x80);
  const __m512 two120 = _mm512_set1_ps(0x1p120f);
  for (; i + 16 <= n; i += 16) {
    const __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
    const __m512i em = _mm512_and_si512(v, low7);
    const __m512i sign = _mm512_slli_epi32(_mm512_and_si512(v, top), 24);
    const __m512 mag = _mm512_mul_ps(_mm512_castsi512_ps(_mm512_slli_epi32(em, 20)), two120);
    const __mmask16 nan = _mm512_cmpeq_epi32_mask(em, low7);
    const __m512i bits = _mm512_mask_blend_epi32(nan, _mm512_castps_si512(mag), _mm512_set1_epi32(0x7FC00000));
    _mm512_storeu_ps(y + i, _mm512_castsi512_ps(_mm512_or_si512(bits, sign)));
  }
  for (; i < n; ++i) y[i] = e4m3_one(x[i]);
}
#endif

}  // namespace

void e4m3_to_f32(float* y, const std::uint8_t* x, std::size_t n) noexcept {
#if QL_SIMD_X86
  switch (level()) {
    case Level::Avx512:
      return e4m3_avx512(y, x, n);
    case Level::Avx2:
      return e4m3_avx2(y, x, n);
    case Level::Portable:
      break;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) y[i] = e4m3_one(x[i]);
}

}  // namespace quillet::simd
