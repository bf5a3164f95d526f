// Softmax weights of a row of logits, vectorised: the exponent arguments and
// the fix-ups of masked and best tokens per level, the exponential itself the
// simd row form (the same bits as the scalar weight()).
#include <limits>

#include "packs/cuda/sampling_math.hpp"
#include "simd/intrin.hpp"
#include "simd/level.hpp"
#include "simd/math.hpp"

namespace quillet::packs::cuda::sampling {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

void args_portable(const float* row, std::uint64_t n, float m, float inv_t, float* w) {
  for (std::uint64_t i = 0; i < n; ++i) w[i] = weight_arg(row[i], m, inv_t);
}
void fix_portable(const float* row, std::uint64_t n, float m, float* w) {
  for (std::uint64_t i = 0; i < n; ++i) {
    const float c = clean(row[i]);
    if (c == kNegInf) w[i] = 0.0f;
    else if (c == m) w[i] = 1.0f;
  }
}

#if QL_SIMD_X86
// Masked (NaN or -inf) gives -inf, the best 0, the rest (x - m) * inv_t.
QL_SIMD_AVX512 void args_avx512(const float* row, std::uint64_t n, float m, float inv_t, float* w) {
  const __m512 mv = _mm512_set1_ps(m), tv = _mm512_set1_ps(inv_t), ninf = _mm512_set1_ps(kNegInf);
  std::uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(row + i);
    const __mmask16 masked = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q) | _mm512_cmp_ps_mask(x, ninf, _CMP_EQ_OQ);
    const __mmask16 best = _mm512_cmp_ps_mask(x, mv, _CMP_EQ_OQ);
    __m512 a = _mm512_mul_ps(_mm512_sub_ps(x, mv), tv);
    a = _mm512_mask_mov_ps(a, best, _mm512_setzero_ps());
    _mm512_storeu_ps(w + i, _mm512_mask_mov_ps(a, masked, ninf));
  }
  args_portable(row + i, n - i, m, inv_t, w + i);
}
QL_SIMD_AVX512 void fix_avx512(const float* row, std::uint64_t n, float m, float* w) {
  const __m512 mv = _mm512_set1_ps(m), ninf = _mm512_set1_ps(kNegInf);
  std::uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(row + i);
    const __mmask16 masked = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q) | _mm512_cmp_ps_mask(x, ninf, _CMP_EQ_OQ);
    const __mmask16 best = _mm512_cmp_ps_mask(x, mv, _CMP_EQ_OQ) & static_cast<__mmask16>(~masked);
    __m512 v = _mm512_loadu_ps(w + i);
    v = _mm512_mask_mov_ps(v, best, _mm512_set1_ps(1.0f));
    _mm512_storeu_ps(w + i, _mm512_mask_mov_ps(v, masked, _mm512_setzero_ps()));
  }
  fix_portable(row + i, n - i, m, w + i);
}

QL_SIMD_AVX2 void args_avx2(const float* row, std::uint64_t n, float m, float inv_t, float* w) {
  const __m256 mv = _mm256_set1_ps(m), tv = _mm256_set1_ps(inv_t), ninf = _mm256_set1_ps(kNegInf);
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(row + i);
    const __m256 masked = _mm256_or_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q), _mm256_cmp_ps(x, ninf, _CMP_EQ_OQ));
    const __m256 best = _mm256_cmp_ps(x, mv, _CMP_EQ_OQ);
    __m256 a = _mm256_mul_ps(_mm256_sub_ps(x, mv), tv);
    a = _mm256_blendv_ps(a, _mm256_setzero_ps(), best);
    _mm256_storeu_ps(w + i, _mm256_blendv_ps(a, ninf, masked));
  }
  args_portable(row + i, n - i, m, inv_t, w + i);
}
QL_SIMD_AVX2 void fix_avx2(const float* row, std::uint64_t n, float m, float* w) {
  const __m256 mv = _mm256_set1_ps(m), ninf = _mm256_set1_ps(kNegInf);
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(row + i);
    const __m256 masked = _mm256_or_ps(_mm256_cmp_ps(x, x, _CMP_UNORD_Q), _mm256_cmp_ps(x, ninf, _CMP_EQ_OQ));
    const __m256 best = _mm256_cmp_ps(x, mv, _CMP_EQ_OQ);
    __m256 v = _mm256_blendv_ps(_mm256_loadu_ps(w + i), _mm256_set1_ps(1.0f), best);
    _mm256_storeu_ps(w + i, _mm256_blendv_ps(v, _mm256_setzero_ps(), masked));
  }
  fix_portable(row + i, n - i, m, w + i);
}
#endif

}  // namespace

void weights(const float* row, std::uint64_t n, float m, float inv_t, float* w) {
  switch (simd::level()) {
#if QL_SIMD_X86
    case simd::Level::Avx512:
      args_avx512(row, n, m, inv_t, w);
      simd::exp(w, w, n);
      fix_avx512(row, n, m, w);
      return;
    case simd::Level::Avx2:
      args_avx2(row, n, m, inv_t, w);
      simd::exp(w, w, n);
      fix_avx2(row, n, m, w);
      return;
#endif
    default:
      args_portable(row, n, m, inv_t, w);
      simd::exp(w, w, n);
      fix_portable(row, n, m, w);
      return;
  }
}

}  // namespace quillet::packs::cuda::sampling
