// Reductions over one row with the fixed 32-lane structure of vec.hpp. Each
// reduction is a "term": how one element (or vector of elements) enters its
// lane accumulator; one driver per level applies it.
#include <cstring>
#include <limits>

#include "simd/detail.hpp"
#include "simd/vec.hpp"

namespace quillet::simd {

namespace {

using detail::combine32;
using detail::kLanes;

template <class Term>
float reduce_portable(const Term& t, std::size_t n) noexcept {
  float l[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t j = 0; j < kLanes; ++j) l[j] = t.one(i + j, l[j]);
  for (; i < n; ++i) l[i % kLanes] = t.one(i, l[i % kLanes]);
  return combine32(l);
}

#if QL_SIMD_X86
template <class Term>
QL_SIMD_AVX2 float reduce_avx2(const Term& t, std::size_t n) noexcept {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    s0 = t.v256(i, s0);
    s1 = t.v256(i + 8, s1);
    s2 = t.v256(i + 16, s2);
    s3 = t.v256(i + 24, s3);
  }
  alignas(32) float l[kLanes];
  _mm256_store_ps(l, s0);
  _mm256_store_ps(l + 8, s1);
  _mm256_store_ps(l + 16, s2);
  _mm256_store_ps(l + 24, s3);
  for (; i < n; ++i) l[i % kLanes] = t.fused_one(i, l[i % kLanes]);
  return combine32(l);
}

template <class Term>
QL_SIMD_AVX512 float reduce_avx512(const Term& t, std::size_t n) noexcept {
  __m512 s0 = _mm512_setzero_ps(), s1 = s0;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    s0 = t.v512(i, s0);
    s1 = t.v512(i + 16, s1);
  }
  alignas(64) float l[kLanes];
  _mm512_store_ps(l, s0);
  _mm512_store_ps(l + 16, s1);
  for (; i < n; ++i) l[i % kLanes] = t.fused_one(i, l[i % kLanes]);
  return combine32(l);
}
#endif

template <class Term>
float reduce(const Term& t, std::size_t n) noexcept {
#if QL_SIMD_X86
  switch (level()) {
    case Level::Avx512:
      return reduce_avx512(t, n);
    case Level::Avx2:
      return reduce_avx2(t, n);
    case Level::Portable:
      break;
  }
#endif
  return reduce_portable(t, n);
}

// `one` is the portable step (product rounded, then added); `fused_one` the
// tail step of the vector levels (product fused into the add).
struct Sum {
  const float* x;
  float one(std::size_t i, float acc) const noexcept { return acc + x[i]; }
#if QL_SIMD_X86
  QL_SIMD_AVX2 float fused_one(std::size_t i, float acc) const noexcept { return acc + x[i]; }
  QL_SIMD_AVX2 __m256 v256(std::size_t i, __m256 acc) const noexcept { return _mm256_add_ps(acc, _mm256_loadu_ps(x + i)); }
  QL_SIMD_AVX512 __m512 v512(std::size_t i, __m512 acc) const noexcept {
    return _mm512_add_ps(acc, _mm512_loadu_ps(x + i));
  }
#endif
};

struct SumSquares {
  const float* x;
  float one(std::size_t i, float acc) const noexcept { return acc + x[i] * x[i]; }
#if QL_SIMD_X86
  QL_SIMD_AVX2 float fused_one(std::size_t i, float acc) const noexcept { return detail::fma1(x[i], x[i], acc); }
  QL_SIMD_AVX2 __m256 v256(std::size_t i, __m256 acc) const noexcept {
    const __m256 v = _mm256_loadu_ps(x + i);
    return _mm256_fmadd_ps(v, v, acc);
  }
  QL_SIMD_AVX512 __m512 v512(std::size_t i, __m512 acc) const noexcept {
    const __m512 v = _mm512_loadu_ps(x + i);
    return _mm512_fmadd_ps(v, v, acc);
  }
#endif
};

struct Centered {
  const float* x;
  float m;
  float one(std::size_t i, float acc) const noexcept {
    const float d = x[i] - m;
    return acc + d * d;
  }
#if QL_SIMD_X86
  QL_SIMD_AVX2 float fused_one(std::size_t i, float acc) const noexcept {
    const float d = x[i] - m;
    return detail::fma1(d, d, acc);
  }
  QL_SIMD_AVX2 __m256 v256(std::size_t i, __m256 acc) const noexcept {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(x + i), _mm256_set1_ps(m));
    return _mm256_fmadd_ps(d, d, acc);
  }
  QL_SIMD_AVX512 __m512 v512(std::size_t i, __m512 acc) const noexcept {
    const __m512 d = _mm512_sub_ps(_mm512_loadu_ps(x + i), _mm512_set1_ps(m));
    return _mm512_fmadd_ps(d, d, acc);
  }
#endif
};

struct Dot {
  const float* a;
  const float* b;
  float one(std::size_t i, float acc) const noexcept { return acc + a[i] * b[i]; }
#if QL_SIMD_X86
  QL_SIMD_AVX2 float fused_one(std::size_t i, float acc) const noexcept { return detail::fma1(a[i], b[i], acc); }
  QL_SIMD_AVX2 __m256 v256(std::size_t i, __m256 acc) const noexcept {
    return _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  }
  QL_SIMD_AVX512 __m512 v512(std::size_t i, __m512 acc) const noexcept {
    return _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc);
  }
#endif
};

struct DotF16 {
  const std::uint16_t* a;
  const float* b;
  float one(std::size_t i, float acc) const noexcept { return acc + f16_to_f32(a[i]) * b[i]; }
#if QL_SIMD_X86
  QL_SIMD_AVX2 float fused_one(std::size_t i, float acc) const noexcept {
    return detail::fma1(f16_to_f32(a[i]), b[i], acc);
  }
  QL_SIMD_AVX2 __m256 v256(std::size_t i, __m256 acc) const noexcept {
    const __m256 w = detail::widen_f16_avx2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    return _mm256_fmadd_ps(w, _mm256_loadu_ps(b + i), acc);
  }
  QL_SIMD_AVX512 __m512 v512(std::size_t i, __m512 acc) const noexcept {
    const __m512 w = detail::widen_f16_avx512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)));
    return _mm512_fmadd_ps(w, _mm512_loadu_ps(b + i), acc);
  }
#endif
};

struct DotBf16 {
  const std::uint16_t* a;
  const float* b;
  float one(std::size_t i, float acc) const noexcept { return acc + bf16_to_f32(a[i]) * b[i]; }
#if QL_SIMD_X86
  QL_SIMD_AVX2 float fused_one(std::size_t i, float acc) const noexcept {
    return detail::fma1(bf16_to_f32(a[i]), b[i], acc);
  }
  QL_SIMD_AVX2 __m256 v256(std::size_t i, __m256 acc) const noexcept {
    const __m256i w = _mm256_slli_epi32(
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i))), 16);
    return _mm256_fmadd_ps(_mm256_castsi256_ps(w), _mm256_loadu_ps(b + i), acc);
  }
  QL_SIMD_AVX512 __m512 v512(std::size_t i, __m512 acc) const noexcept {
    const __m512i w = _mm512_slli_epi32(
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i))), 16);
    return _mm512_fmadd_ps(_mm512_castsi512_ps(w), _mm512_loadu_ps(b + i), acc);
  }
#endif
};

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// x > acc ? x : acc, which is what the max instructions compute with x first:
// NaN in x never wins.
inline float max_step(float x, float acc) noexcept { return x > acc ? x : acc; }

float max_portable(const float* x, std::size_t n) noexcept {
  float l[kLanes];
  for (float& v : l) v = kNegInf;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (std::size_t j = 0; j < kLanes; ++j) l[j] = max_step(x[i + j], l[j]);
  for (; i < n; ++i) l[i % kLanes] = max_step(x[i], l[i % kLanes]);
  for (std::size_t w = kLanes / 2; w >= 1; w /= 2)
    for (std::size_t j = 0; j < w; ++j) l[j] = max_step(l[j + w], l[j]);
  return l[0];
}

std::size_t argmax_portable(const float* x, std::size_t n) noexcept {
  std::size_t best = 0;
  float bv = kNegInf;
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] > bv) bv = x[i], best = i;
  return best;
}

// Per-lane best value and first index reaching it, then the lowest index of
// the best lanes; tail elements come after every vector index.
std::size_t finish_argmax(const float* v, const std::uint32_t* idx, std::size_t lanes, const float* x, std::size_t i,
                          std::size_t n) noexcept {
  float bv = v[0];
  std::size_t best = idx[0];
  for (std::size_t j = 1; j < lanes; ++j)
    if (v[j] > bv || (v[j] == bv && idx[j] < best)) bv = v[j], best = idx[j];
  if (bv == kNegInf) best = 0;
  for (; i < n; ++i)
    if (x[i] > bv) bv = x[i], best = i;
  return best;
}

#if QL_SIMD_X86
QL_SIMD_AVX2 float max_avx2(const float* x, std::size_t n) noexcept {
  __m256 m[4];
  for (auto& v : m) v = _mm256_set1_ps(kNegInf);
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) m[k] = _mm256_max_ps(_mm256_loadu_ps(x + i + 8 * k), m[k]);
  alignas(32) float l[kLanes];
  for (int k = 0; k < 4; ++k) _mm256_store_ps(l + 8 * k, m[k]);
  for (; i < n; ++i) l[i % kLanes] = max_step(x[i], l[i % kLanes]);
  for (std::size_t w = kLanes / 2; w >= 1; w /= 2)
    for (std::size_t j = 0; j < w; ++j) l[j] = max_step(l[j + w], l[j]);
  return l[0];
}

QL_SIMD_AVX512 float max_avx512(const float* x, std::size_t n) noexcept {
  __m512 m0 = _mm512_set1_ps(kNegInf), m1 = m0;
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    m0 = _mm512_max_ps(_mm512_loadu_ps(x + i), m0);
    m1 = _mm512_max_ps(_mm512_loadu_ps(x + i + 16), m1);
  }
  alignas(64) float l[kLanes];
  _mm512_store_ps(l, m0);
  _mm512_store_ps(l + 16, m1);
  for (; i < n; ++i) l[i % kLanes] = max_step(x[i], l[i % kLanes]);
  for (std::size_t w = kLanes / 2; w >= 1; w /= 2)
    for (std::size_t j = 0; j < w; ++j) l[j] = max_step(l[j + w], l[j]);
  return l[0];
}

QL_SIMD_AVX2 std::size_t argmax_avx2(const float* x, std::size_t n) noexcept {
  __m256 bv[4];
  __m256i bi[4], cur[4];
  for (int k = 0; k < 4; ++k) {
    bv[k] = _mm256_set1_ps(kNegInf);
    bi[k] = _mm256_setzero_si256();
    cur[k] = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(8 * k));
  }
  const __m256i step = _mm256_set1_epi32(static_cast<int>(kLanes));
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m256 v = _mm256_loadu_ps(x + i + 8 * k);
      const __m256 gt = _mm256_cmp_ps(v, bv[k], _CMP_GT_OQ);
      bv[k] = _mm256_blendv_ps(bv[k], v, gt);
      bi[k] = _mm256_blendv_epi8(bi[k], cur[k], _mm256_castps_si256(gt));
      cur[k] = _mm256_add_epi32(cur[k], step);
    }
  }
  alignas(32) float v[kLanes];
  alignas(32) std::uint32_t idx[kLanes];
  for (int k = 0; k < 4; ++k) {
    _mm256_store_ps(v + 8 * k, bv[k]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(idx + 8 * k), bi[k]);
  }
  return finish_argmax(v, idx, kLanes, x, i, n);
}

QL_SIMD_AVX512 std::size_t argmax_avx512(const float* x, std::size_t n) noexcept {
  __m512 bv0 = _mm512_set1_ps(kNegInf), bv1 = bv0;
  __m512i bi0 = _mm512_setzero_si512(), bi1 = bi0;
  __m512i c0 = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m512i c1 = _mm512_add_epi32(c0, _mm512_set1_epi32(16));
  const __m512i step = _mm512_set1_epi32(static_cast<int>(kLanes));
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const __m512 v0 = _mm512_loadu_ps(x + i), v1 = _mm512_loadu_ps(x + i + 16);
    const __mmask16 g0 = _mm512_cmp_ps_mask(v0, bv0, _CMP_GT_OQ);
    const __mmask16 g1 = _mm512_cmp_ps_mask(v1, bv1, _CMP_GT_OQ);
    bv0 = _mm512_mask_mov_ps(bv0, g0, v0);
    bv1 = _mm512_mask_mov_ps(bv1, g1, v1);
    bi0 = _mm512_mask_mov_epi32(bi0, g0, c0);
    bi1 = _mm512_mask_mov_epi32(bi1, g1, c1);
    c0 = _mm512_add_epi32(c0, step);
    c1 = _mm512_add_epi32(c1, step);
  }
  alignas(64) float v[kLanes];
  alignas(64) std::uint32_t idx[kLanes];
  _mm512_store_ps(v, bv0);
  _mm512_store_ps(v + 16, bv1);
  _mm512_store_si512(idx, bi0);
  _mm512_store_si512(idx + 16, bi1);
  return finish_argmax(v, idx, kLanes, x, i, n);
}
#endif

std::size_t find_greater_portable(const float* x, std::size_t n, float t) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (x[i] > t) return i;
  return n;
}

#if QL_SIMD_X86
QL_SIMD_AVX2 std::size_t find_greater_avx2(const float* x, std::size_t n, float t) noexcept {
  const __m256 tv = _mm256_set1_ps(t);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const int m0 = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), tv, _CMP_GT_OQ));
    const int m1 = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i + 8), tv, _CMP_GT_OQ));
    if ((m0 | m1) != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(m0 | (m1 << 8))));
  }
  return i + find_greater_portable(x + i, n - i, t);
}

QL_SIMD_AVX512 std::size_t find_greater_avx512(const float* x, std::size_t n, float t) noexcept {
  const __m512 tv = _mm512_set1_ps(t);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const unsigned m0 = _mm512_cmp_ps_mask(_mm512_loadu_ps(x + i), tv, _CMP_GT_OQ);
    const unsigned m1 = _mm512_cmp_ps_mask(_mm512_loadu_ps(x + i + 16), tv, _CMP_GT_OQ);
    if ((m0 | m1) != 0) return i + static_cast<std::size_t>(__builtin_ctz(m0 | (m1 << 16)));
  }
  return i + find_greater_portable(x + i, n - i, t);
}
#endif

}  // namespace

std::size_t find_greater(const float* x, std::size_t n, float t) noexcept {
#if QL_SIMD_X86
  switch (level()) {
    case Level::Avx512:
      return find_greater_avx512(x, n, t);
    case Level::Avx2:
      return find_greater_avx2(x, n, t);
    case Level::Portable:
      break;
  }
#endif
  return find_greater_portable(x, n, t);
}

float sum(const float* x, std::size_t n) noexcept { return reduce(Sum{x}, n); }
float sum_squares(const float* x, std::size_t n) noexcept { return reduce(SumSquares{x}, n); }
float sum_squares_centered(const float* x, float mean, std::size_t n) noexcept { return reduce(Centered{x, mean}, n); }
float dot(const float* a, const float* b, std::size_t n) noexcept { return reduce(Dot{a, b}, n); }
float dot_f16(const std::uint16_t* a, const float* b, std::size_t n) noexcept { return reduce(DotF16{a, b}, n); }
float dot_bf16(const std::uint16_t* a, const float* b, std::size_t n) noexcept { return reduce(DotBf16{a, b}, n); }

float max(const float* x, std::size_t n) noexcept {
#if QL_SIMD_X86
  switch (level()) {
    case Level::Avx512:
      return max_avx512(x, n);
    case Level::Avx2:
      return max_avx2(x, n);
    case Level::Portable:
      break;
  }
#endif
  return max_portable(x, n);
}

std::size_t argmax(const float* x, std::size_t n) noexcept {
#if QL_SIMD_X86
  switch (level()) {
    case Level::Avx512:
      return argmax_avx512(x, n);
    case Level::Avx2:
      return argmax_avx2(x, n);
    case Level::Portable:
      break;
  }
#endif
  return argmax_portable(x, n);
}

}  // namespace quillet::simd
