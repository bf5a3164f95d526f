#include "packs/cuda/gemm_core.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/lane_sums.hpp"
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
      float lanes[kLanes] = {};
      for (std::uint64_t c = k0; c < k1; ++c)
        lanes[(c - k0) % kLanes] = std::fma(load(w, n0 + j, c), load(x, m0 + i, c), lanes[(c - k0) % kLanes]);
      finish(combine_lanes(lanes), y + i * ldy + j, n0 + j, ep);
    }
}

#if QL_SIMD_X86

template <Elem E>
inline const void* row_ptr(const Mat& a, std::uint64_t r) {
  const std::size_t size = E == Elem::F32 ? 4 : 2;
  return static_cast<const std::uint8_t*>(a.p) + r * a.ld * size;
}

// ---- AVX-512: the 16 lanes in one register per pair ---------------------------

// NR weight rows by MR x rows of f32 over `len` values from the row pointers,
// accumulated into `state` (NR x MR registers of 16 lanes), which starts at
// zero when `first`.
template <int NR, int MR>
QL_SIMD_AVX512 void micro512(const float* const* wr, const float* const* xr, std::uint64_t len, float* state,
                             bool first) {
  __m512 acc[NR][MR];
#pragma GCC unroll 8
  for (int ni = 0; ni < NR; ++ni)
#pragma GCC unroll 4
    for (int mi = 0; mi < MR; ++mi)
      acc[ni][mi] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(state + kLanes * (ni * MR + mi));
  std::uint64_t k = 0;
  for (; k + 16 <= len; k += 16) {
    __m512 xv[MR];
#pragma GCC unroll 4
    for (int mi = 0; mi < MR; ++mi) xv[mi] = _mm512_loadu_ps(xr[mi] + k);
#pragma GCC unroll 8
    for (int ni = 0; ni < NR; ++ni) {
      const __m512 wv = _mm512_loadu_ps(wr[ni] + k);
#pragma GCC unroll 4
      for (int mi = 0; mi < MR; ++mi) acc[ni][mi] = _mm512_fmadd_ps(wv, xv[mi], acc[ni][mi]);
    }
  }
  if (k < len) {
    const __mmask16 mask = static_cast<__mmask16>((1u << (len - k)) - 1);
    __m512 xv[MR];
#pragma GCC unroll 4
    for (int mi = 0; mi < MR; ++mi) xv[mi] = _mm512_maskz_loadu_ps(mask, xr[mi] + k);
#pragma GCC unroll 8
    for (int ni = 0; ni < NR; ++ni) {
      const __m512 wv = _mm512_maskz_loadu_ps(mask, wr[ni] + k);
#pragma GCC unroll 4
      for (int mi = 0; mi < MR; ++mi) acc[ni][mi] = _mm512_fmadd_ps(wv, xv[mi], acc[ni][mi]);
    }
  }
#pragma GCC unroll 8
  for (int ni = 0; ni < NR; ++ni)
#pragma GCC unroll 4
    for (int mi = 0; mi < MR; ++mi) _mm512_storeu_ps(state + kLanes * (ni * MR + mi), acc[ni][mi]);
}

// Rows [r0, r0 + rows) of a, values [c0, c1), widened to f32 rows of `ld`.
template <Elem E>
QL_SIMD_AVX512 void widen_rows(const Mat& a, std::uint64_t r0, std::uint32_t rows, std::uint64_t c0,
                               std::uint64_t c1, float* out, std::uint64_t ld) {
  const auto* base = static_cast<const std::uint16_t*>(a.p);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint16_t* src = base + (r0 + r) * a.ld + c0;
    float* dst = out + r * ld;
    for (std::uint64_t k = 0; k < c1 - c0; k += 16) {
      const std::uint64_t left = c1 - c0 - k;
      const __mmask16 mask = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
      const __m256i h = _mm256_maskz_loadu_epi16(mask, src + k);
      __m512 v;
      if constexpr (E == Elem::F16) {
        v = _mm512_cvtph_ps(h);
      } else {
        v = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
      }
      _mm512_mask_storeu_ps(dst + k, mask, v);
    }
  }
}

// One micro tile: NR weight rows from j, MR rows from i.
struct Micro {
  std::uint32_t j, i;
  std::uint8_t nr, mr;
};

// 4 x 4 pairs with the weight quad outer (its rows stay cached while the
// row quads pass), 4 x 1 for the last rows, then single weight rows.
void decompose(std::uint32_t nn, std::uint32_t mm, std::vector<Micro>& out) {
  out.clear();
  const std::uint32_t quads_m = mm / 4 * 4, quads_n = nn / 4 * 4;
  for (std::uint32_t j = 0; j < quads_n; j += 4) {
    for (std::uint32_t i = 0; i < quads_m; i += 4) out.push_back({j, i, 4, 4});
    for (std::uint32_t i = quads_m; i < mm; ++i) out.push_back({j, i, 4, 1});
  }
  for (std::uint32_t j = quads_n; j < nn; ++j) {
    for (std::uint32_t i = 0; i < quads_m; i += 4) out.push_back({j, i, 1, 4});
    for (std::uint32_t i = quads_m; i < mm; ++i) out.push_back({j, i, 1, 1});
  }
}

template <int NR, int MR>
QL_SIMD_AVX512 void finish_micro(const float* state, const Micro& u, std::uint64_t n0, float* y, std::uint64_t ldy,
                                 const Epilogue& ep) {
  for (int mi = 0; mi < MR; ++mi)
    for (int ni = 0; ni < NR; ++ni)
      finish(lanes::combine16(_mm512_loadu_ps(state + kLanes * (ni * MR + mi))), y + (u.i + mi) * ldy + u.j + ni,
             n0 + u.j + ni, ep);
}

template <int NR, int MR>
void run_micro(const Micro& u, const float* wbase, std::uint64_t wld, const float* xbase, std::uint64_t xld,
               std::uint64_t len, float* state, bool first, bool last, std::uint64_t n0, float* y, std::uint64_t ldy,
               const Epilogue& ep) {
  const float* wr[NR];
  const float* xr[MR];
  for (int ni = 0; ni < NR; ++ni) wr[ni] = wbase + (u.j + ni) * wld;
  for (int mi = 0; mi < MR; ++mi) xr[mi] = xbase + (u.i + mi) * xld;
  micro512<NR, MR>(wr, xr, len, state, first);
  if (last) finish_micro<NR, MR>(state, u, n0, y, ldy, ep);
}

// K in chunks of 512 (a chunk's operand rows stay in the first cache
// levels); f16 and bf16 rows are widened once per chunk into f32 rows.
template <Elem W, Elem X>
void tile512(const Mat& w, const Mat& x, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0, std::uint32_t mm,
             std::uint64_t k0, std::uint64_t k1, float* y, std::uint64_t ldy, const Epilogue& ep) {
  constexpr std::uint64_t kc = 512;
  thread_local std::vector<Micro> micros;
  thread_local std::vector<float> states;  // 16 pairs of 16 lanes per micro tile
  thread_local std::vector<float> wbuf, xbuf;
  decompose(nn, mm, micros);
  if (states.size() < micros.size() * 256) states.resize(micros.size() * 256);
  if constexpr (W != Elem::F32)
    if (wbuf.size() < std::uint64_t{nn} * kc) wbuf.resize(std::uint64_t{nn} * kc);
  if constexpr (X != Elem::F32)
    if (xbuf.size() < std::uint64_t{mm} * kc) xbuf.resize(std::uint64_t{mm} * kc);
  std::uint64_t c0 = k0;
  for (;;) {
    const std::uint64_t c1 = std::min(k1, c0 + kc), len = c1 - c0;
    const float* wb;
    const float* xb;
    std::uint64_t wld, xld;
    if constexpr (W == Elem::F32) {
      wb = static_cast<const float*>(w.p) + n0 * w.ld + c0;
      wld = w.ld;
    } else {
      widen_rows<W>(w, n0, nn, c0, c1, wbuf.data(), kc);
      wb = wbuf.data();
      wld = kc;
    }
    if constexpr (X == Elem::F32) {
      xb = static_cast<const float*>(x.p) + m0 * x.ld + c0;
      xld = x.ld;
    } else {
      widen_rows<X>(x, m0, mm, c0, c1, xbuf.data(), kc);
      xb = xbuf.data();
      xld = kc;
    }
    const bool first = c0 == k0, last = c1 >= k1;
    for (std::size_t t = 0; t < micros.size(); ++t) {
      const Micro& u = micros[t];
      float* st = states.data() + 256 * t;
      if (u.nr == 4 && u.mr == 4) {
        run_micro<4, 4>(u, wb, wld, xb, xld, len, st, first, last, n0, y, ldy, ep);
      } else if (u.nr == 4) {
        run_micro<4, 1>(u, wb, wld, xb, xld, len, st, first, last, n0, y, ldy, ep);
      } else if (u.mr == 4) {
        run_micro<1, 4>(u, wb, wld, xb, xld, len, st, first, last, n0, y, ldy, ep);
      } else {
        run_micro<1, 1>(u, wb, wld, xb, xld, len, st, first, last, n0, y, ldy, ep);
      }
    }
    if (last) break;
    c0 = c1;
  }
}

// ---- AVX2: the 16 lanes in two registers, one pair at a time ------------------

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

template <Elem W, Elem X>
QL_SIMD_AVX2 float dot256(const void* wr, const void* xr, std::uint64_t k0, std::uint64_t k1) {
  __m256 acc[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  for (std::uint64_t k = k0; k < k1; k += 16) {
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const std::uint64_t at = k + 8 * h;
      if (at >= k1) break;
      acc[h] = _mm256_fmadd_ps(load8<W>(wr, at, k1 - at), load8<X>(xr, at, k1 - at), acc[h]);
    }
  }
  return lanes::combine16(acc[0], acc[1]);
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

float combine_lanes(float* lanes) {
  for (int width = kLanes / 2; width >= 1; width /= 2)
    for (int l = 0; l < width; ++l) lanes[l] += lanes[l + width];
  return lanes[0];
}

void dot_tile(const Mat& w, const Mat& x, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0, std::uint32_t mm,
              std::uint64_t k0, std::uint64_t k1, float* y, std::uint64_t ldy, const Epilogue& ep) {
  if (nn == 0 || mm == 0) return;
#if QL_SIMD_X86
  const simd::Level level = simd::level();
  if (level != simd::Level::Portable) {
    const bool wide = level == simd::Level::Avx512;
#define QL_GEMM_CASE(WE, XE)                                                                \
  if (w.e == Elem::WE && x.e == Elem::XE) {                                                 \
    if (wide) return tile512<Elem::WE, Elem::XE>(w, x, n0, nn, m0, mm, k0, k1, y, ldy, ep); \
    return tile256<Elem::WE, Elem::XE>(w, x, n0, nn, m0, mm, k0, k1, y, ldy, ep);           \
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
