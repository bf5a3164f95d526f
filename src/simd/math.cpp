// The double-precision exponential at every level. The steps, each rounded on
// its own: clamp x to [-150, 130] (beyond, the float result is 0 or +inf
// anyway), t = x * (1 / ln 2), n = t rounded to nearest even, f = t - n
// (exact), p = Horner's polynomial of 2^f, y = p * 2^n (exact), float(y).
#include "simd/math.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "simd/intrin.hpp"

namespace quillet::simd {

namespace {

constexpr double kInvLn2 = 1.4426950408889634;
// ln(2)^k / k!, k = 9 down to 0.
constexpr double kPoly[] = {1.0178086009239696e-07, 1.3215486790144305e-06, 1.5252733804059838e-05,
                            0.00015403530393381606, 0.0013333558146428441, 0.009618129107628477,
                            0.055504108664821576,   0.2402265069591007,    0.6931471805599453,
                            1.0};
constexpr float kLo = -150.0f, kHi = 130.0f;
constexpr float kGeluK = 0.7978845608028654f;  // sqrt(2 / pi)

float exp_scalar(float x) noexcept {
  if (std::isnan(x)) return x + x;
  const double t = static_cast<double>(std::max(kLo, std::min(kHi, x))) * kInvLn2;
  const double n = std::nearbyint(t);
  const double f = t - n;
  double p = kPoly[0];
  for (int k = 1; k < 10; ++k) p = p * f + kPoly[k];
  const auto bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(n) + 1023) << 52;
  return static_cast<float>(p * std::bit_cast<double>(bits));
}

#if QL_SIMD_X86
QL_SIMD_AVX2 inline __m128 exp4_avx2(__m128 x) noexcept {
  const __m256d t = _mm256_mul_pd(_mm256_cvtps_pd(x), _mm256_set1_pd(kInvLn2));
  const __m256d n = _mm256_round_pd(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d f = _mm256_sub_pd(t, n);
  __m256d p = _mm256_set1_pd(kPoly[0]);
#pragma GCC unroll 9
  for (int k = 1; k < 10; ++k) p = _mm256_add_pd(_mm256_mul_pd(p, f), _mm256_set1_pd(kPoly[k]));
  // n + 1.5 * 2^52 holds n in its low bits; the shift keeps only n + 1023.
  const __m256i k = _mm256_castpd_si256(_mm256_add_pd(n, _mm256_set1_pd(0x1.8p52)));
  const __m256i e = _mm256_slli_epi64(_mm256_add_epi64(k, _mm256_set1_epi64x(1023)), 52);
  return _mm256_cvtpd_ps(_mm256_mul_pd(p, _mm256_castsi256_pd(e)));
}

QL_SIMD_AVX2 inline __m256 exp_avx2(__m256 x) noexcept {
  const __m256 c = _mm256_max_ps(_mm256_min_ps(x, _mm256_set1_ps(kHi)), _mm256_set1_ps(kLo));
  const __m256 y = _mm256_set_m128(exp4_avx2(_mm256_extractf128_ps(c, 1)), exp4_avx2(_mm256_castps256_ps128(c)));
  return _mm256_blendv_ps(y, _mm256_add_ps(x, x), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

QL_SIMD_AVX512 inline __m256 exp8_avx512(__m256 x) noexcept {
  const __m512d t = _mm512_mul_pd(_mm512_cvtps_pd(x), _mm512_set1_pd(kInvLn2));
  const __m512d n = _mm512_roundscale_pd(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512d f = _mm512_sub_pd(t, n);
  __m512d p = _mm512_set1_pd(kPoly[0]);
#pragma GCC unroll 9
  for (int k = 1; k < 10; ++k) p = _mm512_add_pd(_mm512_mul_pd(p, f), _mm512_set1_pd(kPoly[k]));
  const __m512i e = _mm512_slli_epi64(_mm512_add_epi64(_mm512_cvtpd_epi64(n), _mm512_set1_epi64(1023)), 52);
  return _mm512_cvtpd_ps(_mm512_mul_pd(p, _mm512_castsi512_pd(e)));
}

QL_SIMD_AVX512 inline __m512 exp_avx512(__m512 x) noexcept {
  const __m512 c = _mm512_max_ps(_mm512_min_ps(x, _mm512_set1_ps(kHi)), _mm512_set1_ps(kLo));
  const __m512 lo = _mm512_castps256_ps512(exp8_avx512(_mm512_castps512_ps256(c)));
  const __m512 y = _mm512_insertf32x8(lo, exp8_avx512(_mm512_extractf32x8_ps(c, 1)), 1);
  return _mm512_mask_add_ps(y, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), x, x);
}
#endif

// Element formulas over exp, written once for scalars and vectors through
// the operations of `V` (float, or a vector level's wrappers). They are
// always inlined into the per-level loops, so passing vectors through their
// default-target signatures never happens at run time.
#pragma GCC diagnostic ignored "-Wpsabi"
struct Scalar {
  using T = float;
  static T set(float v) { return v; }
  static T add(T a, T b) { return a + b; }
  static T sub(T a, T b) { return a - b; }
  static T mul(T a, T b) { return a * b; }
  static T div(T a, T b) { return a / b; }
  static T exp(T a) { return exp_scalar(a); }
};

#if QL_SIMD_X86
struct V256 {
  using T = __m256;
  QL_SIMD_AVX2 static T set(float v) { return _mm256_set1_ps(v); }
  QL_SIMD_AVX2 static T add(T a, T b) { return _mm256_add_ps(a, b); }
  QL_SIMD_AVX2 static T sub(T a, T b) { return _mm256_sub_ps(a, b); }
  QL_SIMD_AVX2 static T mul(T a, T b) { return _mm256_mul_ps(a, b); }
  QL_SIMD_AVX2 static T div(T a, T b) { return _mm256_div_ps(a, b); }
  QL_SIMD_AVX2 static T exp(T a) { return exp_avx2(a); }
  QL_SIMD_AVX2 static T load(const float* p) { return _mm256_loadu_ps(p); }
  QL_SIMD_AVX2 static void store(float* p, T v) { _mm256_storeu_ps(p, v); }
};

struct V512 {
  using T = __m512;
  QL_SIMD_AVX512 static T set(float v) { return _mm512_set1_ps(v); }
  QL_SIMD_AVX512 static T add(T a, T b) { return _mm512_add_ps(a, b); }
  QL_SIMD_AVX512 static T sub(T a, T b) { return _mm512_sub_ps(a, b); }
  QL_SIMD_AVX512 static T mul(T a, T b) { return _mm512_mul_ps(a, b); }
  QL_SIMD_AVX512 static T div(T a, T b) { return _mm512_div_ps(a, b); }
  QL_SIMD_AVX512 static T exp(T a) { return exp_avx512(a); }
  QL_SIMD_AVX512 static T load(const float* p) { return _mm512_loadu_ps(p); }
  QL_SIMD_AVX512 static void store(float* p, T v) { _mm512_storeu_ps(p, v); }
};
#endif

template <class V>
[[gnu::always_inline]] inline typename V::T sigmoid_of(typename V::T x) {
  const auto one = V::set(1.0f);
  return V::div(one, V::add(one, V::exp(V::sub(V::set(0.0f), x))));
}
template <class V>
[[gnu::always_inline]] inline typename V::T silu_of(typename V::T x) {
  return V::div(x, V::add(V::set(1.0f), V::exp(V::sub(V::set(0.0f), x))));
}
template <class V>
[[gnu::always_inline]] inline typename V::T gelu_of(typename V::T x) {
  const auto cube = V::mul(V::mul(V::mul(V::set(0.044715f), x), x), x);
  const auto t = V::mul(V::set(kGeluK), V::add(x, cube));
  return V::div(x, V::add(V::set(1.0f), V::exp(V::mul(V::set(-2.0f), t))));
}

enum class Op { Exp, Sigmoid, Silu, Gelu };

template <Op K, class V>
[[gnu::always_inline]] inline typename V::T apply(typename V::T x) {
  if constexpr (K == Op::Exp) return V::exp(x);
  if constexpr (K == Op::Sigmoid) return sigmoid_of<V>(x);
  if constexpr (K == Op::Silu) return silu_of<V>(x);
  if constexpr (K == Op::Gelu) return gelu_of<V>(x);
}

// y = f(x), or y = f(x) * u when u is given.
template <Op K>
void rows_portable(float* y, const float* x, const float* u, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const float v = apply<K, Scalar>(x[i]);
    y[i] = u ? v * u[i] : v;
  }
}

#if QL_SIMD_X86
template <Op K>
QL_SIMD_AVX2 void rows_avx2(float* y, const float* x, const float* u, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = apply<K, V256>(V256::load(x + i));
    if (u) v = _mm256_mul_ps(v, V256::load(u + i));
    V256::store(y + i, v);
  }
  rows_portable<K>(y + i, x + i, u ? u + i : nullptr, n - i);
}

template <Op K>
QL_SIMD_AVX512 void rows_avx512(float* y, const float* x, const float* u, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m512 v = apply<K, V512>(V512::load(x + i));
    if (u) v = _mm512_mul_ps(v, V512::load(u + i));
    V512::store(y + i, v);
  }
  rows_portable<K>(y + i, x + i, u ? u + i : nullptr, n - i);
}
#endif

template <Op K>
void rows(float* y, const float* x, const float* u, std::size_t n) noexcept {
#if QL_SIMD_X86
  switch (level()) {
    case Level::Avx512:
      return rows_avx512<K>(y, x, u, n);
    case Level::Avx2:
      return rows_avx2<K>(y, x, u, n);
    case Level::Portable:
      break;
  }
#endif
  rows_portable<K>(y, x, u, n);
}

}  // namespace

float exp(float x) noexcept { return exp_scalar(x); }
void exp(float* y, const float* x, std::size_t n) noexcept { rows<Op::Exp>(y, x, nullptr, n); }
float sigmoid(float x) noexcept { return apply<Op::Sigmoid, Scalar>(x); }
void sigmoid(float* y, const float* x, std::size_t n) noexcept { rows<Op::Sigmoid>(y, x, nullptr, n); }
void sigmoid_mul(float* y, const float* x, const float* u, std::size_t n) noexcept { rows<Op::Sigmoid>(y, x, u, n); }
float silu(float x) noexcept { return apply<Op::Silu, Scalar>(x); }
void silu(float* y, const float* x, std::size_t n) noexcept { rows<Op::Silu>(y, x, nullptr, n); }
void silu_mul(float* y, const float* g, const float* u, std::size_t n) noexcept { rows<Op::Silu>(y, g, u, n); }
float gelu_tanh(float x) noexcept { return apply<Op::Gelu, Scalar>(x); }
void gelu_tanh(float* y, const float* x, std::size_t n) noexcept { rows<Op::Gelu>(y, x, nullptr, n); }
void gelu_tanh_mul(float* y, const float* g, const float* u, std::size_t n) noexcept { rows<Op::Gelu>(y, g, u, n); }

}  // namespace quillet::simd
