// FP8 E4M3 widening (OCP "FN": bias 7, no infinities, S.1111.111 is NaN).
// The vector levels place the 7 exponent-and-mantissa bits under the f32
// exponent field and multiply by 2^120, which is exact for normals and
// subnormals alike; the NaN codes are patched afterwards. The scaled forms
// multiply the exact value by the scale once.
#include <bit>
#include <cmath>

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

void scaled_portable(float* y, const std::uint8_t* x, std::size_t n, float scale) noexcept {
  for (std::size_t i = 0; i < n; ++i) y[i] = e4m3_one(x[i]) * scale;
}

#if QL_SIMD_X86
// Eight codes at x.
QL_SIMD_AVX2 inline __m256 e4m3_8(const std::uint8_t* x) noexcept {
  const __m256i low7 = _mm256_set1_epi32(0x7F), top = _mm256_set1_epi32(0x80);
  const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x)));
  const __m256i em = _mm256_and_si256(v, low7);
  const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(v, top), 24);
  const __m256 mag = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_slli_epi32(em, 20)), _mm256_set1_ps(0x1p120f));
  const __m256i nan = _mm256_cmpeq_epi32(em, low7);
  const __m256i bits = _mm256_blendv_epi8(_mm256_castps_si256(mag), _mm256_set1_epi32(0x7FC00000), nan);
  return _mm256_castsi256_ps(_mm256_or_si256(bits, sign));
}

// Sixteen codes at x.
QL_SIMD_AVX512 inline __m512 e4m3_16(const std::uint8_t* x) noexcept {
  const __m512i low7 = _mm512_set1_epi32(0x7F), top = _mm512_set1_epi32(0x80);
  const __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)));
  const __m512i em = _mm512_and_si512(v, low7);
  const __m512i sign = _mm512_slli_epi32(_mm512_and_si512(v, top), 24);
  const __m512 mag = _mm512_mul_ps(_mm512_castsi512_ps(_mm512_slli_epi32(em, 20)), _mm512_set1_ps(0x1p120f));
  const __mmask16 nan = _mm512_cmpeq_epi32_mask(em, low7);
  const __m512i bits = _mm512_mask_blend_epi32(nan, _mm512_castps_si512(mag), _mm512_set1_epi32(0x7FC00000));
  return _mm512_castsi512_ps(_mm512_or_si512(bits, sign));
}

QL_SIMD_AVX2 void e4m3_avx2(float* y, const std::uint8_t* x, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, e4m3_8(x + i));
  for (; i < n; ++i) y[i] = e4m3_one(x[i]);
}

QL_SIMD_AVX512 void e4m3_avx512(float* y, const std::uint8_t* x, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, e4m3_16(x + i));
  for (; i < n; ++i) y[i] = e4m3_one(x[i]);
}

QL_SIMD_AVX2 void scaled_avx2(float* y, const std::uint8_t* x, std::size_t n, float scale) noexcept {
  const __m256 f = _mm256_set1_ps(scale);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(e4m3_8(x + i), f));
  for (; i < n; ++i) y[i] = e4m3_one(x[i]) * scale;
}

QL_SIMD_AVX512 void scaled_avx512(float* y, const std::uint8_t* x, std::size_t n, float scale) noexcept {
  const __m512 f = _mm512_set1_ps(scale);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, _mm512_mul_ps(e4m3_16(x + i), f));
  for (; i < n; ++i) y[i] = e4m3_one(x[i]) * scale;
}

QL_SIMD_AVX2 void blocks_avx2(float* y, const std::uint8_t* x, const float* scales, std::size_t blocks) noexcept {
  for (std::size_t b = 0; b < blocks; ++b) {
    const __m256 f = _mm256_set1_ps(scales[b]);
    for (std::size_t h = 0; h < 32; h += 8) _mm256_storeu_ps(y + 32 * b + h, _mm256_mul_ps(e4m3_8(x + 32 * b + h), f));
  }
}

QL_SIMD_AVX512 void blocks_avx512(float* y, const std::uint8_t* x, const float* scales, std::size_t blocks) noexcept {
  for (std::size_t b = 0; b < blocks; ++b) {
    const __m512 f = _mm512_set1_ps(scales[b]);
    _mm512_storeu_ps(y + 32 * b, _mm512_mul_ps(e4m3_16(x + 32 * b), f));
    _mm512_storeu_ps(y + 32 * b + 16, _mm512_mul_ps(e4m3_16(x + 32 * b + 16), f));
  }
}

// Fused widen-and-dot: the widened code times its scale (exact for the
// power-of-two scales of the products) meets x in one FMA, no stored row.
// Thirty-two codes at q as their value / 256: the code's 7 exponent-and-
// mantissa bits shifted under the f16 exponent give value * 2^-8 exactly
// (E4M3 subnormals land on f16 subnormals), NaN codes get an all-ones exponent.
QL_SIMD_AVX512 inline void e4m3_32_over256(const std::uint8_t* q, __m512& lo, __m512& hi) noexcept {
  const __m512i v = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)));
  const __m512i t = _mm512_slli_epi16(v, 7);  // sign at bit 14, exponent-mantissa at 13..7
  __m512i h = _mm512_add_epi16(t, _mm512_and_si512(t, _mm512_set1_epi16(0x4000)));  // sign to bit 15
  const __mmask32 nan = _mm512_cmpeq_epi16_mask(_mm512_and_si512(h, _mm512_set1_epi16(0x7FFF)),
                                                _mm512_set1_epi16(0x3F80));
  h = _mm512_mask_blend_epi16(nan, h, _mm512_or_si512(h, _mm512_set1_epi16(0x7C00)));
  lo = _mm512_cvtph_ps(_mm512_castsi512_si256(h));
  hi = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(h, 1));
}

QL_SIMD_AVX2 float dot_scaled_avx2(const std::uint8_t* q, const float* x, std::size_t n, float scale) noexcept {
  const __m256 f = _mm256_set1_ps(scale);
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    a0 = _mm256_fmadd_ps(_mm256_mul_ps(e4m3_8(q + i), f), _mm256_loadu_ps(x + i), a0);
    a1 = _mm256_fmadd_ps(_mm256_mul_ps(e4m3_8(q + i + 8), f), _mm256_loadu_ps(x + i + 8), a1);
  }
  for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(_mm256_mul_ps(e4m3_8(q + i), f), _mm256_loadu_ps(x + i), a0);
  a0 = _mm256_add_ps(a0, a1);
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(a0), _mm256_extractf128_ps(a0, 1));
  const __m128 h2 = _mm_add_ps(h, _mm_movehl_ps(h, h));
  float s = _mm_cvtss_f32(_mm_add_ss(h2, _mm_shuffle_ps(h2, h2, 1)));
  for (; i < n; ++i) s += e4m3_one(q[i]) * scale * x[i];
  return s;
}

QL_SIMD_AVX512 float dot_scaled_avx512(const std::uint8_t* q, const float* x, std::size_t n, float scale) noexcept {
  const __m512 f = _mm512_set1_ps(scale);
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
  std::size_t i = 0;
  if (std::fabs(scale) <= 0x1p100f) {
    const __m512 f8 = _mm512_set1_ps(scale * 0x1p8f);  // exact and finite at this size
    for (; i + 32 <= n; i += 32) {
      __m512 lo, hi;
      e4m3_32_over256(q + i, lo, hi);
      a0 = _mm512_fmadd_ps(_mm512_mul_ps(lo, f8), _mm512_loadu_ps(x + i), a0);
      a1 = _mm512_fmadd_ps(_mm512_mul_ps(hi, f8), _mm512_loadu_ps(x + i + 16), a1);
    }
  }
  for (; i + 32 <= n; i += 32) {
    a0 = _mm512_fmadd_ps(_mm512_mul_ps(e4m3_16(q + i), f), _mm512_loadu_ps(x + i), a0);
    a1 = _mm512_fmadd_ps(_mm512_mul_ps(e4m3_16(q + i + 16), f), _mm512_loadu_ps(x + i + 16), a1);
  }
  for (; i + 16 <= n; i += 16) a0 = _mm512_fmadd_ps(_mm512_mul_ps(e4m3_16(q + i), f), _mm512_loadu_ps(x + i), a0);
  float s = _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
  for (; i < n; ++i) s += e4m3_one(q[i]) * scale * x[i];
  return s;
}

QL_SIMD_AVX2 float blocks_dot_avx2(const std::uint8_t* q, const float* scales, const float* x,
                                   std::size_t blocks) noexcept {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  for (std::size_t b = 0; b < blocks; ++b, q += 32, x += 32) {
    const __m256 f = _mm256_set1_ps(scales[b]);
    a0 = _mm256_fmadd_ps(_mm256_mul_ps(e4m3_8(q), f), _mm256_loadu_ps(x), a0);
    a1 = _mm256_fmadd_ps(_mm256_mul_ps(e4m3_8(q + 8), f), _mm256_loadu_ps(x + 8), a1);
    a0 = _mm256_fmadd_ps(_mm256_mul_ps(e4m3_8(q + 16), f), _mm256_loadu_ps(x + 16), a0);
    a1 = _mm256_fmadd_ps(_mm256_mul_ps(e4m3_8(q + 24), f), _mm256_loadu_ps(x + 24), a1);
  }
  a0 = _mm256_add_ps(a0, a1);
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(a0), _mm256_extractf128_ps(a0, 1));
  const __m128 h2 = _mm_add_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_add_ss(h2, _mm_shuffle_ps(h2, h2, 1)));
}

QL_SIMD_AVX512 float blocks_dot_avx512(const std::uint8_t* q, const float* scales, const float* x,
                                       std::size_t blocks) noexcept {
  __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
  for (std::size_t b = 0; b < blocks; ++b, q += 32, x += 32) {
    __m512 lo, hi;
    __m512 f;
    if (std::fabs(scales[b]) <= 0x1p100f) {  // the 2^8 step stays exact and finite
      e4m3_32_over256(q, lo, hi);
      f = _mm512_set1_ps(scales[b] * 0x1p8f);
    } else {
      lo = e4m3_16(q);
      hi = e4m3_16(q + 16);
      f = _mm512_set1_ps(scales[b]);
    }
    a0 = _mm512_fmadd_ps(_mm512_mul_ps(lo, f), _mm512_loadu_ps(x), a0);
    a1 = _mm512_fmadd_ps(_mm512_mul_ps(hi, f), _mm512_loadu_ps(x + 16), a1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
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

void e4m3_to_f32_scaled(float* y, const std::uint8_t* x, std::size_t n, float scale) noexcept {
#if QL_SIMD_X86
  switch (level()) {
    case Level::Avx512:
      return scaled_avx512(y, x, n, scale);
    case Level::Avx2:
      return scaled_avx2(y, x, n, scale);
    case Level::Portable:
      break;
  }
#endif
  scaled_portable(y, x, n, scale);
}

void e4m3_blocks_to_f32(float* y, const std::uint8_t* x, const float* scales, std::size_t blocks) noexcept {
#if QL_SIMD_X86
  switch (level()) {
    case Level::Avx512:
      return blocks_avx512(y, x, scales, blocks);
    case Level::Avx2:
      return blocks_avx2(y, x, scales, blocks);
    case Level::Portable:
      break;
  }
#endif
  for (std::size_t b = 0; b < blocks; ++b) scaled_portable(y + 32 * b, x + 32 * b, 32, scales[b]);
}

float e4m3_dot_scaled(const std::uint8_t* q, const float* x, std::size_t n, float scale) noexcept {
#if QL_SIMD_X86
  switch (level()) {
    case Level::Avx512:
      return dot_scaled_avx512(q, x, n, scale);
    case Level::Avx2:
      return dot_scaled_avx2(q, x, n, scale);
    case Level::Portable:
      break;
  }
#endif
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += e4m3_one(q[i]) * scale * x[i];
  return s;
}

float e4m3_blocks_dot(const std::uint8_t* q, const float* scales, const float* x, std::size_t blocks) noexcept {
#if QL_SIMD_X86
  switch (level()) {
    case Level::Avx512:
      return blocks_dot_avx512(q, scales, x, blocks);
    case Level::Avx2:
      return blocks_dot_avx2(q, scales, x, blocks);
    case Level::Portable:
      break;
  }
#endif
  float s = 0.0f;
  for (std::size_t i = 0; i < 32 * blocks; ++i) s += e4m3_one(q[i]) * scales[i / 32] * x[i];
  return s;
}

}  // namespace quillet::simd
