// Integer dots: exact at every level (integer sums do not depend on order),
// and the Q8_0 block dot built on them.
#include <cstring>

#include "simd/detail.hpp"
#include "simd/vec.hpp"

namespace quillet::simd {

namespace {

std::int32_t dot_i8_portable(const std::int8_t* a, const std::int8_t* b, std::size_t n) noexcept {
  std::int32_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += std::int32_t{a[i]} * std::int32_t{b[i]};
  return s;
}

#if QL_SIMD_X86
// Widened to 16 bits so that -128 * -128 pairs cannot saturate.
QL_SIMD_AVX2 inline __m256i madd16_avx2(const std::int8_t* a, const std::int8_t* b) noexcept {
  const __m256i x = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
  const __m256i y = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  return _mm256_madd_epi16(x, y);
}

QL_SIMD_AVX2 inline std::int32_t hsum_avx2(__m256i v) noexcept {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

QL_SIMD_AVX512 inline __m512i madd16_avx512(const std::int8_t* a, const std::int8_t* b) noexcept {
  const __m512i x = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)));
  const __m512i y = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)));
  return _mm512_madd_epi16(x, y);
}

QL_SIMD_AVX2 std::int32_t dot_i8_avx2(const std::int8_t* a, const std::int8_t* b, std::size_t n) noexcept {
  __m256i s0 = _mm256_setzero_si256(), s1 = s0;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_add_epi32(s0, madd16_avx2(a + i, b + i));
    s1 = _mm256_add_epi32(s1, madd16_avx2(a + i + 16, b + i + 16));
  }
  std::int32_t s = hsum_avx2(_mm256_add_epi32(s0, s1));
  return s + dot_i8_portable(a + i, b + i, n - i);
}

QL_SIMD_AVX512 std::int32_t dot_i8_avx512(const std::int8_t* a, const std::int8_t* b, std::size_t n) noexcept {
  __m512i s0 = _mm512_setzero_si512(), s1 = s0;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    s0 = _mm512_add_epi32(s0, madd16_avx512(a + i, b + i));
    s1 = _mm512_add_epi32(s1, madd16_avx512(a + i + 32, b + i + 32));
  }
  for (; i + 32 <= n; i += 32) s0 = _mm512_add_epi32(s0, madd16_avx512(a + i, b + i));
  std::int32_t s = _mm512_reduce_add_epi32(_mm512_add_epi32(s0, s1));
  return s + dot_i8_portable(a + i, b + i, n - i);
}

QL_SIMD_AVX2 void blocks32_avx2(std::int32_t* out, const std::int8_t* a, std::size_t as, const std::int8_t* b,
                                std::size_t bs, std::size_t blocks) noexcept {
  for (std::size_t k = 0; k < blocks; ++k, a += as, b += bs)
    out[k] = hsum_avx2(_mm256_add_epi32(madd16_avx2(a, b), madd16_avx2(a + 16, b + 16)));
}

QL_SIMD_AVX512 void blocks32_avx512(std::int32_t* out, const std::int8_t* a, std::size_t as, const std::int8_t* b,
                                    std::size_t bs, std::size_t blocks) noexcept {
  for (std::size_t k = 0; k < blocks; ++k, a += as, b += bs) out[k] = _mm512_reduce_add_epi32(madd16_avx512(a, b));
}
#endif

void blocks32(std::int32_t* out, const std::int8_t* a, std::size_t as, const std::int8_t* b, std::size_t bs,
              std::size_t blocks, Level lv) noexcept {
#if QL_SIMD_X86
  if (lv == Level::Avx512) return blocks32_avx512(out, a, as, b, bs, blocks);
  if (lv == Level::Avx2) return blocks32_avx2(out, a, as, b, bs, blocks);
#endif
  (void)lv;
  for (std::size_t k = 0; k < blocks; ++k, a += as, b += bs) out[k] = dot_i8_portable(a, b, 32);
}

constexpr std::size_t kQ8Block = 34;

float q8_scale(const void* base, std::size_t k) noexcept {
  std::uint16_t h;
  std::memcpy(&h, static_cast<const std::uint8_t*>(base) + k * kQ8Block, sizeof h);
  return f16_to_f32(h);
}

}  // namespace

std::int32_t dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n) noexcept {
#if QL_SIMD_X86
  switch (level()) {
    case Level::Avx512:
      return dot_i8_avx512(a, b, n);
    case Level::Avx2:
      return dot_i8_avx2(a, b, n);
    case Level::Portable:
      break;
  }
#endif
  return dot_i8_portable(a, b, n);
}

void dot_i8_blocks32(std::int32_t* out, const std::int8_t* a, std::size_t a_stride, const std::int8_t* b,
                     std::size_t b_stride, std::size_t blocks) noexcept {
  blocks32(out, a, a_stride, b, b_stride, blocks, level());
}

float dot_q8_0(const void* a, const void* b, std::size_t blocks) noexcept {
  const Level lv = level();
  const auto* qa = reinterpret_cast<const std::int8_t*>(a) + 2;
  const auto* qb = reinterpret_cast<const std::int8_t*>(b) + 2;
  float lanes[8] = {};
  // Groups of eight blocks: one block per lane.
  std::int32_t isum[8];
  for (std::size_t k0 = 0; k0 < blocks; k0 += 8) {
    const std::size_t m = blocks - k0 < 8 ? blocks - k0 : 8;
    blocks32(isum, qa + k0 * kQ8Block, kQ8Block, qb + k0 * kQ8Block, kQ8Block, m, lv);
    for (std::size_t j = 0; j < m; ++j) {
      const float p = q8_scale(a, k0 + j) * q8_scale(b, k0 + j);  // exact: 11-bit by 11-bit significands
      const float s = static_cast<float>(isum[j]);                // exact: |isum| < 2^24
#if QL_SIMD_X86
      if (lv != Level::Portable) {
        lanes[j] = detail::fma1(p, s, lanes[j]);
        continue;
      }
#endif
      lanes[j] = lanes[j] + p * s;
    }
  }
  return detail::combine8(lanes);
}

}  // namespace quillet::simd
