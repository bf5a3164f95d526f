#include "packs/cuda/gemm_core.hpp"

#include <cmath>

#include "numeric/float_formats.hpp"
#include "simd/intrin.hpp"
#include "simd/level.hpp"

namespace quillet::packs::cuda::gcore {

namespace {

float load(const Mat& a, std::uint64_t r, std::uint64_t k) {
  const std::uint64_t i = r * a.ld + k;
  switch (a.e) {
    case Elem::F32:
      return static_cast<const float*>(a.p)[i];
    case Elem::F16:
      return numeric::f16_to_f32(static_cast<const std::uint16_t*>(a.p)[i]);
    case Elem::BF16:
      return numeric::bf16_to_f32(static_cast<const std::uint16_t*>(a.p)[i]);
  }
  return 0.0f;
}

void finish(float acc, float* y, std::uint64_t n, const Epilogue& ep) {
  float v = ep.beta == 0.0f ? acc : std::fma(ep.beta, *y, acc);
  if (ep.bias != nullptr) v += ep.bias[n];
  *y = v;
}

void dot_tile_portable(const Mat& w, const Mat& x, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0,
                       std::uint32_t mm, std::uint64_t k0, std::uint64_t k1, float* y, std::uint64_t ldy,
                       const Epilogue& ep) {
  for (std::uint32_t j = 0; j < nn; ++j)
    for (std::uint32_t i = 0; i < mm; ++i) {
      float lanes[32] = {};
      for (std::uint64_t c = k0; c < k1; ++c)
        lanes[(c - k0) % 32] = std::fma(load(w, n0 + j, c), load(x, m0 + i, c), lanes[(c - k0) % 32]);
      for (int width = 16; width >= 1; width /= 2)
        for (int l = 0; l < width; ++l) lanes[l] += lanes[l + width];
      finish(lanes[0], y + i * ldy + j, n0 + j, ep);
    }
}

#if QL_SIMD_X86

// ---- AVX-512: 32 lanes in two registers per pair ------------------------------

// Sixteen values of a row from element k (mask: the ones below the range end).
template <Elem E>
QL_SIMD_AVX512 inline __m512 load16(const void* row, std::uint64_t k, __mmask16 mask) {
  if constexpr (E == Elem::F32) {
    return _mm512_maskz_loadu_ps(mask, static_cast<const float*>(row) + k);
  } else {
    const __m256i h = _mm256_maskz_loadu_epi16(mask, static_cast<const std::uint16_t*>(row) + k);
    if constexpr (E == Elem::F16) {
      return _mm512_cvtph_ps(h);
    } else {
      return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    }
  }
}

template <Elem E>
inline const void* row_ptr(const Mat& a, std::uint64_t r) {
  const std::size_t size = E == Elem::F32 ? 4 : 2;
  return static_cast<const std::uint8_t*>(a.p) + r * a.ld * size;
}

QL_SIMD_AVX512 inline float combine32(__m512 lo, __m512 hi) {
  const __m512 v16 = _mm512_add_ps(lo, hi);
  const __m256 v8 = _mm256_add_ps(_mm512_castps512_ps256(v16), _mm512_extractf32x8_ps(v16, 1));
  const __m128 v4 = _mm_add_ps(_mm256_castps256_ps128(v8), _mm256_extractf128_ps(v8, 1));
  const __m128 v2 = _mm_add_ps(v4, _mm_movehl_ps(v4, v4));
  const __m128 v1 = _mm_add_ss(v2, _mm_shuffle_ps(v2, v2, 1));
  return _mm_cvtss_f32(v1);
}

// NR weight rows by MR x rows over [k0, k1): res[mi * NR + ni].
template <Elem W, Elem X, int NR, int MR>
QL_SIMD_AVX512 void micro512(const void* const* wr, const void* const* xr, std::uint64_t k0, std::uint64_t k1,
                             float* res) {
  __m512 lo[NR][MR], hi[NR][MR];
#pragma GCC unroll 8
  for (int ni = 0; ni < NR; ++ni)
#pragma GCC unroll 4
    for (int mi = 0; mi < MR; ++mi) lo[ni][mi] = hi[ni][mi] = _mm512_setzero_ps();
  for (std::uint64_t k = k0; k < k1; k += 32) {
    const std::uint64_t left = k1 - k;
    const __mmask16 ml = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
    const __mmask16 mh = left >= 32 ? 0xFFFF : left <= 16 ? 0 : static_cast<__mmask16>((1u << (left - 16)) - 1);
    __m512 xl[MR], xh[MR];
#pragma GCC unroll 4
    for (int mi = 0; mi < MR; ++mi) {
      xl[mi] = load16<X>(xr[mi], k, ml);
      xh[mi] = load16<X>(xr[mi], k + 16, mh);
    }
#pragma GCC unroll 8
    for (int ni = 0; ni < NR; ++ni) {
      const __m512 wl = load16<W>(wr[ni], k, ml), wh = load16<W>(wr[ni], k + 16, mh);
#pragma GCC unroll 4
      for (int mi = 0; mi < MR; ++mi) {
        lo[ni][mi] = _mm512_fmadd_ps(wl, xl[mi], lo[ni][mi]);
        hi[ni][mi] = _mm512_fmadd_ps(wh, xh[mi], hi[ni][mi]);
      }
    }
  }
  for (int ni = 0; ni < NR; ++ni)
    for (int mi = 0; mi < MR; ++mi) res[mi * NR + ni] = combine32(lo[ni][mi], hi[ni][mi]);
}

template <Elem W, Elem X, int NR, int MR>
void run512(const Mat& w, const Mat& x, std::uint64_t n, std::uint64_t m, std::uint64_t k0, std::uint64_t k1,
            float* y, std::uint64_t ldy, std::uint32_t j, std::uint32_t i, const Epilogue& ep) {
  const void* wr[NR];
  const void* xr[MR];
  for (int ni = 0; ni < NR; ++ni) wr[ni] = row_ptr<W>(w, n + ni);
  for (int mi = 0; mi < MR; ++mi) xr[mi] = row_ptr<X>(x, m + mi);
  float res[NR * MR];
  micro512<W, X, NR, MR>(wr, xr, k0, k1, res);
  for (int mi = 0; mi < MR; ++mi)
    for (int ni = 0; ni < NR; ++ni) finish(res[mi * NR + ni], y + (i + mi) * ldy + j + ni, n + ni, ep);
}

// The tile in 4 x 2 pairs (8 x 1 for single rows), remainders one row at a time.
template <Elem W, Elem X>
void tile512(const Mat& w, const Mat& x, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0, std::uint32_t mm,
             std::uint64_t k0, std::uint64_t k1, float* y, std::uint64_t ldy, const Epilogue& ep) {
  std::uint32_t i = 0;
  for (; i + 2 <= mm; i += 2) {
    std::uint32_t j = 0;
    for (; j + 4 <= nn; j += 4) run512<W, X, 4, 2>(w, x, n0 + j, m0 + i, k0, k1, y, ldy, j, i, ep);
    for (; j < nn; ++j) run512<W, X, 1, 2>(w, x, n0 + j, m0 + i, k0, k1, y, ldy, j, i, ep);
  }
  for (; i < mm; ++i) {
    std::uint32_t j = 0;
    for (; j + 8 <= nn; j += 8) run512<W, X, 8, 1>(w, x, n0 + j, m0 + i, k0, k1, y, ldy, j, i, ep);
    for (; j < nn; ++j) run512<W, X, 1, 1>(w, x, n0 + j, m0 + i, k0, k1, y, ldy, j, i, ep);
  }
}

// ---- AVX2: 32 lanes in four registers, one pair at a time --------------------

template <Elem E>
QL_SIMD_AVX2 inline __m256 load8(const void* row, std::uint64_t k, std::uint64_t left) {
  if (left >= 8) {
    if constexpr (E == Elem::F32) {
      return _mm256_loadu_ps(static_cast<const float*>(row) + k);
    } else {
      const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const std::uint16_t*>(row) + k));
      if constexpr (E == Elem::F16) {
        return _mm256_cvtph_ps(h);
      } else {
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
      }
    }
  }
  alignas(32) float tmp[8] = {};
  for (std::uint64_t t = 0; t < left; ++t) {
    if constexpr (E == Elem::F32) {
      tmp[t] = static_cast<const float*>(row)[k + t];
    } else if constexpr (E == Elem::F16) {
      tmp[t] = numeric::f16_to_f32(static_cast<const std::uint16_t*>(row)[k + t]);
    } else {
      tmp[t] = numeric::bf16_to_f32(static_cast<const std::uint16_t*>(row)[k + t]);
    }
  }
  return _mm256_load_ps(tmp);
}

QL_SIMD_AVX2 inline float combine32(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
  const __m256 v8 = _mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3));
  const __m128 v4 = _mm_add_ps(_mm256_castps256_ps128(v8), _mm256_extractf128_ps(v8, 1));
  const __m128 v2 = _mm_add_ps(v4, _mm_movehl_ps(v4, v4));
  const __m128 v1 = _mm_add_ss(v2, _mm_shuffle_ps(v2, v2, 1));
  return _mm_cvtss_f32(v1);
}

template <Elem W, Elem X>
QL_SIMD_AVX2 float dot256(const void* wr, const void* xr, std::uint64_t k0, std::uint64_t k1) {
  __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
  for (std::uint64_t k = k0; k < k1; k += 32) {
#pragma GCC unroll 4
    for (int h = 0; h < 4; ++h) {
      const std::uint64_t at = k + 8 * h;
      if (at >= k1) break;
      acc[h] = _mm256_fmadd_ps(load8<W>(wr, at, k1 - at), load8<X>(xr, at, k1 - at), acc[h]);
    }
  }
  return combine32(acc[0], acc[1], acc[2], acc[3]);
}

template <Elem W, Elem X>
void tile256(const Mat& w, const Mat& x, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0, std::uint32_t mm,
             std::uint64_t k0, std::uint64_t k1, float* y, std::uint64_t ldy, const Epilogue& ep) {
  for (std::uint32_t i = 0; i < mm; ++i)
    for (std::uint32_t j = 0; j < nn; ++j)
      finish(dot256<W, X>(row_ptr<W>(w, n0 + j), row_ptr<X>(x, m0 + i), k0, k1), y + i * ldy + j, n0 + j, ep);
}


#endif  // QL_SIMD_X86

}  // namespace

void dot_tile(const Mat& w, const Mat& x, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0, std::uint32_t mm,
              std::uint64_t k0, std::uint64_t k1, float* y, std::uint64_t ldy, const Epilogue& ep) {
  if (nn == 0 || mm == 0) return;
#if QL_SIMD_X86
  const simd::Level level = simd::level();
  if (level != simd::Level::Portable) {
    const bool wide = level == simd::Level::Avx512;
#define QL_GEMM_CASE(WE, XE)                                                          \
  if (w.e == Elem::WE && x.e == Elem::XE) {                                           \
    if (wide) return tile512<Elem::WE, Elem::XE>(w, x, n0, nn, m0, mm, k0, k1, y, ldy, ep); \
    return tile256<Elem::WE, Elem::XE>(w, x, n0, nn, m0, mm, k0, k1, y, ldy, ep);     \
  }
    QL_GEMM_CASE(F32, F32)
    QL_GEMM_CASE(F16, F16)
    QL_GEMM_CASE(BF16, F32)
    QL_GEMM_CASE(F16, F32)
#undef QL_GEMM_CASE
  }
#endif
  dot_tile_portable(w, x, n0, nn, m0, mm, k0, k1, y, ldy, ep);
}

}  // namespace quillet::packs::cuda::gcore
