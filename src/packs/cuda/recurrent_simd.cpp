#include "packs/cuda/recurrent_simd.hpp"

#include <cmath>

#include "simd/intrin.hpp"
#include "simd/level.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda::rec {

namespace {

constexpr std::uint32_t kW = 128;

// ---- portable ------------------------------------------------------------------

// 32 lanes, products rounded then added, lanes halved (simd/vec.hpp).
float dot_portable(const float* a, const float* b) {
  float l[32] = {};
  for (std::uint32_t i = 0; i < kW; ++i) l[i % 32] += a[i] * b[i];
  for (std::uint32_t w = 16; w >= 1; w /= 2)
    for (std::uint32_t j = 0; j < w; ++j) l[j] += l[j + w];
  return l[0];
}

void dn_columns_portable(float* s, std::uint32_t c0, std::uint32_t n, const DnTok* toks, std::uint32_t tokens,
                         float scale) {
  for (std::uint32_t c = 0; c < n; ++c) {
    float* sc = s + std::uint64_t{c} * kW;
    for (std::uint32_t t = 0; t < tokens; ++t) {
      const DnTok& x = toks[t];
      const float sk = dot_portable(sc, x.k);
      const float sq = x.q != nullptr ? dot_portable(sc, x.q) : 0.0f;
      const float e = x.beta * (x.v[c0 + c] - x.a * sk);
      for (std::uint32_t i = 0; i < kW; ++i) sc[i] = x.a * sc[i] + e * x.k[i];
      if (x.out != nullptr) x.out[c0 + c] = scale * (x.a * sq + e * x.kq);
    }
  }
}

// Scaled errors E kf of the carry step (len x n).
inline float* es_scratch() {
  thread_local float es[64 * kW];
  return es;
}

void dn_chunk_block_portable(float* st, std::uint32_t c0, std::uint32_t n, const ChunkRows& ch, bool carry, float* E,
                             float* qs) {
  for (std::uint32_t i = 0; i < ch.len; ++i) {
    const float* w = ch.W + std::uint64_t{i} * kW;
    const float* q = ch.Q + i * ch.q_stride;
    for (std::uint32_t j = 0; j < n; ++j) {
      float ae = 0.0f, aq = 0.0f;
      for (std::uint32_t a = 0; a < kW; ++a) {
        ae = std::fma(w[a], st[a * n + j], ae);
        aq = std::fma(q[a], st[a * n + j], aq);
      }
      E[i * n + j] = ch.U[std::uint64_t{i} * kW + c0 + j] - ae;
      qs[i * n + j] = ch.qf[i] * aq;
    }
  }
  if (!carry) return;
  float* es = es_scratch();
  for (std::uint32_t i = 0; i < ch.len; ++i)
    for (std::uint32_t j = 0; j < n; ++j) es[i * n + j] = E[i * n + j] * ch.kf[i];
  for (std::uint32_t a = 0; a < kW; ++a)
    for (std::uint32_t j = 0; j < n; ++j) {
      float acc = ch.decay * st[a * n + j];
      for (std::uint32_t i = 0; i < ch.len; ++i) acc = std::fma(ch.K[i * ch.k_stride + a], es[i * n + j], acc);
      st[a * n + j] = acc;
    }
}

void dn_chunk_outputs_portable(float* out, std::uint64_t out_stride, const float* qs, const float* P, const float* E,
                               std::uint32_t len, std::uint32_t n, float scale, bool with_p) {
  for (std::uint32_t i = 0; i < len; ++i)
    for (std::uint32_t c = 0; c < n; ++c) {
      float acc = qs[i * n + c];
      if (with_p)
        for (std::uint32_t m = 0; m <= i; ++m) acc += P[i * 64 + m] * E[m * n + c];
      out[i * out_stride + c] = scale * acc;
    }
}

void tri_dots_key_major_portable(const float* x, std::uint64_t stride, const float* kt, std::uint32_t rows,
                                 std::uint32_t diag, float* out) {
  for (std::uint32_t i = 0; i < rows; ++i)
    for (std::uint32_t j = 0; j < i + diag; ++j) {
      float acc = 0.0f;
      for (std::uint32_t a = 0; a < kW; ++a) acc = std::fma(x[i * stride + a], kt[a * 64 + j], acc);
      out[i * 64 + j] = acc;
    }
}

void sub_rows128_portable(float* dst, const float* coef, const float* rows, std::uint64_t stride, std::uint32_t count) {
  for (std::uint32_t j = 0; j < count; ++j)
    for (std::uint32_t a = 0; a < kW; ++a) dst[a] -= coef[j] * rows[j * stride + a];
}

void mamba_row_portable(float* row, const float* b, const float* c, const float* x, std::uint64_t pitch,
                        const float* decay, const float* step, float d, float* y, std::uint64_t y_pitch,
                        std::uint32_t tokens) {
  for (std::uint32_t t = 0; t < tokens; ++t) {
    const float xt = x[t * pitch];
    const float coef = step[t] * xt;
    const float* bt = b + t * pitch;
    for (std::uint32_t i = 0; i < kW; ++i) row[i] = decay[t] * row[i] + coef * bt[i];
    y[t * y_pitch] = dot_portable(row, c + t * pitch) + d * xt;
  }
}

#if QL_SIMD_X86

// ---- AVX-512: a 128-value row in eight registers --------------------------------

QL_SIMD_AVX512 inline float tree512(__m512 a0, __m512 a1) {
  const __m512 v = _mm512_add_ps(a0, a1);  // lane j += lane j + 16
  const __m256 w = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(w), _mm256_extractf128_ps(w, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_movehdup_ps(x));
  return _mm_cvtss_f32(x);
}

// r . p with element i in lane i % 32, fused, in index order per lane.
QL_SIMD_AVX512 inline float dot512(const __m512* r, const float* p) {
  __m512 a0 = _mm512_mul_ps(r[0], _mm512_loadu_ps(p));
  __m512 a1 = _mm512_mul_ps(r[1], _mm512_loadu_ps(p + 16));
  a0 = _mm512_fmadd_ps(r[2], _mm512_loadu_ps(p + 32), a0);
  a1 = _mm512_fmadd_ps(r[3], _mm512_loadu_ps(p + 48), a1);
  a0 = _mm512_fmadd_ps(r[4], _mm512_loadu_ps(p + 64), a0);
  a1 = _mm512_fmadd_ps(r[5], _mm512_loadu_ps(p + 80), a1);
  a0 = _mm512_fmadd_ps(r[6], _mm512_loadu_ps(p + 96), a0);
  a1 = _mm512_fmadd_ps(r[7], _mm512_loadu_ps(p + 112), a1);
  return tree512(a0, a1);
}

// The tokens of one call through a column held in r.
QL_SIMD_AVX512 inline void run_column512(__m512* r, std::uint32_t c, const DnTok* toks, std::uint32_t tokens,
                                         float scale) {
  for (std::uint32_t t = 0; t < tokens; ++t) {
    const DnTok& x = toks[t];
    const float sk = dot512(r, x.k);
    const float sq = x.q != nullptr ? dot512(r, x.q) : 0.0f;
    const float e = x.beta * (x.v[c] - x.a * sk);
    const __m512 av = _mm512_set1_ps(x.a), ev = _mm512_set1_ps(e);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) r[j] = _mm512_fmadd_ps(ev, _mm512_loadu_ps(x.k + 16 * j), _mm512_mul_ps(av, r[j]));
    if (x.out != nullptr) x.out[c] = scale * (x.a * sq + e * x.kq);
  }
}

QL_SIMD_AVX512 void dn_columns_avx512(float* s, std::uint32_t c0, std::uint32_t n, const DnTok* toks,
                                      std::uint32_t tokens, float scale) {
  for (std::uint32_t c = 0; c < n; ++c) {
    float* sc = s + std::uint64_t{c} * kW;
    __m512 r[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) r[j] = _mm512_loadu_ps(sc + 16 * j);
    run_column512(r, c0 + c, toks, tokens, scale);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) _mm512_storeu_ps(sc + 16 * j, r[j]);
  }
}

// Rows i0 .. i0 + R - 1 of E and qs on 16 NV columns (st, E, qs at the
// group's first column; col is the group's first value column).
template <int NV, int R>
QL_SIMD_AVX512 inline void eq_rows512(const float* st, std::uint32_t n, const ChunkRows& ch, std::uint32_t i0,
                                      std::uint32_t col, float* E, float* qs) {
  __m512 ae[R][NV], aq[R][NV];
  const float* w[R];
  const float* q[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    w[r] = ch.W + std::uint64_t{i0 + r} * kW;
    q[r] = ch.Q + (i0 + r) * ch.q_stride;
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) ae[r][v] = aq[r][v] = _mm512_setzero_ps();
  }
  for (std::uint32_t a = 0; a < kW; ++a) {
    __m512 s[NV];
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) s[v] = _mm512_loadu_ps(st + a * n + 16 * v);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 bw = _mm512_set1_ps(w[r][a]), bq = _mm512_set1_ps(q[r][a]);
#pragma GCC unroll 2
      for (int v = 0; v < NV; ++v) {
        ae[r][v] = _mm512_fmadd_ps(bw, s[v], ae[r][v]);
        aq[r][v] = _mm512_fmadd_ps(bq, s[v], aq[r][v]);
      }
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const std::uint32_t i = i0 + r;
    const __m512 qf = _mm512_set1_ps(ch.qf[i]);
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) {
      const __m512 u = _mm512_loadu_ps(ch.U + std::uint64_t{i} * kW + col + 16 * v);
      _mm512_storeu_ps(E + i * n + 16 * v, _mm512_sub_ps(u, ae[r][v]));
      _mm512_storeu_ps(qs + i * n + 16 * v, _mm512_mul_ps(qf, aq[r][v]));
    }
  }
}

// Keys a0 .. a0 + A - 1 of st on 16 NV columns through the carry step.
template <int NV, int A>
QL_SIMD_AVX512 inline void carry_rows512(float* st, std::uint32_t n, const ChunkRows& ch, std::uint32_t a0,
                                         const float* es) {
  const __m512 dv = _mm512_set1_ps(ch.decay);
  __m512 acc[A][NV];
#pragma GCC unroll 8
  for (int x = 0; x < A; ++x)
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) acc[x][v] = _mm512_mul_ps(dv, _mm512_loadu_ps(st + (a0 + x) * n + 16 * v));
  for (std::uint32_t i = 0; i < ch.len; ++i) {
    const float* k = ch.K + i * ch.k_stride + a0;
    __m512 e[NV];
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) e[v] = _mm512_loadu_ps(es + i * n + 16 * v);
#pragma GCC unroll 8
    for (int x = 0; x < A; ++x) {
      const __m512 b = _mm512_set1_ps(k[x]);
#pragma GCC unroll 2
      for (int v = 0; v < NV; ++v) acc[x][v] = _mm512_fmadd_ps(b, e[v], acc[x][v]);
    }
  }
#pragma GCC unroll 8
  for (int x = 0; x < A; ++x)
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) _mm512_storeu_ps(st + (a0 + x) * n + 16 * v, acc[x][v]);
}

// n a multiple of 16 NV.
template <int NV>
QL_SIMD_AVX512 void dn_chunk_block_avx512(float* st, std::uint32_t c0, std::uint32_t n, const ChunkRows& ch,
                                          bool carry, float* E, float* qs) {
  constexpr std::uint32_t G = 16 * NV;
  for (std::uint32_t g = 0; g < n; g += G) {
    std::uint32_t i = 0;
    for (; i + 4 <= ch.len; i += 4) eq_rows512<NV, 4>(st + g, n, ch, i, c0 + g, E + g, qs + g);
    for (; i < ch.len; ++i) eq_rows512<NV, 1>(st + g, n, ch, i, c0 + g, E + g, qs + g);
  }
  if (!carry) return;
  float* es = es_scratch();
  for (std::uint32_t i = 0; i < ch.len; ++i) {
    const __m512 kf = _mm512_set1_ps(ch.kf[i]);
    for (std::uint32_t j = 0; j < n; j += 16)
      _mm512_storeu_ps(es + i * n + j, _mm512_mul_ps(_mm512_loadu_ps(E + i * n + j), kf));
  }
  for (std::uint32_t g = 0; g < n; g += G)
    for (std::uint32_t a = 0; a < kW; a += 8) carry_rows512<NV, 8>(st + g, n, ch, a, es + g);
}

QL_SIMD_AVX512 void mamba_row_avx512(float* row, const float* b, const float* c, const float* x, std::uint64_t pitch,
                                     const float* decay, const float* step, float d, float* y, std::uint64_t y_pitch,
                                     std::uint32_t tokens) {
  __m512 r[8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) r[j] = _mm512_loadu_ps(row + 16 * j);
  for (std::uint32_t t = 0; t < tokens; ++t) {
    const float xt = x[t * pitch];
    const __m512 dv = _mm512_set1_ps(decay[t]), cv = _mm512_set1_ps(step[t] * xt);
    const float* bt = b + t * pitch;
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) r[j] = _mm512_fmadd_ps(cv, _mm512_loadu_ps(bt + 16 * j), _mm512_mul_ps(dv, r[j]));
    y[t * y_pitch] = dot512(r, c + t * pitch) + d * xt;
  }
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) _mm512_storeu_ps(row + 16 * j, r[j]);
}

// 16-bit columns: widened on load, narrowed on store (nearest even).
QL_SIMD_AVX512 inline __m512 load16(const std::uint16_t* p, bool bf16) {
  const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  if (bf16) return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  return _mm512_cvtph_ps(h);
}
QL_SIMD_AVX512 inline void store16(std::uint16_t* p, __m512 v, bool bf16) {
  __m256i h;
  if (bf16) {
    const __m512i x = _mm512_castps_si512(v);
    const __mmask16 nan =
        _mm512_cmpgt_epi32_mask(_mm512_and_si512(x, _mm512_set1_epi32(0x7FFFFFFF)), _mm512_set1_epi32(0x7F800000));
    const __m512i odd = _mm512_and_si512(_mm512_srli_epi32(x, 16), _mm512_set1_epi32(1));
    const __m512i rounded = _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(x, _mm512_set1_epi32(0x7FFF)), odd), 16);
    const __m512i quiet = _mm512_or_si512(_mm512_srli_epi32(x, 16), _mm512_set1_epi32(0x40));
    h = _mm512_cvtepi32_epi16(_mm512_mask_blend_epi32(nan, rounded, quiet));
  } else {
    h = _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), h);
}

QL_SIMD_AVX512 void dn_columns16_avx512(std::uint16_t* s, std::uint32_t c0, std::uint32_t n, const DnTok* toks,
                                        std::uint32_t tokens, float scale, bool bf16) {
  for (std::uint32_t c = 0; c < n; ++c) {
    std::uint16_t* sc = s + std::uint64_t{c} * kW;
    __m512 r[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) r[j] = load16(sc + 16 * j, bf16);
    run_column512(r, c0 + c, toks, tokens, scale);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) store16(sc + 16 * j, r[j], bf16);
  }
}

// ---- AVX2: the same arithmetic, the row in memory --------------------------------

QL_SIMD_AVX2 inline float tree256(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
  const __m256 w = _mm256_add_ps(_mm256_add_ps(a0, a2), _mm256_add_ps(a1, a3));
  __m128 x = _mm_add_ps(_mm256_castps256_ps128(w), _mm256_extractf128_ps(w, 1));
  x = _mm_add_ps(x, _mm_movehl_ps(x, x));
  x = _mm_add_ss(x, _mm_movehdup_ps(x));
  return _mm_cvtss_f32(x);
}

QL_SIMD_AVX2 inline float dot256(const float* s, const float* p) {
  __m256 a[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) a[j] = _mm256_mul_ps(_mm256_loadu_ps(s + 8 * j), _mm256_loadu_ps(p + 8 * j));
#pragma GCC unroll 12
  for (int j = 4; j < 16; ++j) a[j % 4] = _mm256_fmadd_ps(_mm256_loadu_ps(s + 8 * j), _mm256_loadu_ps(p + 8 * j), a[j % 4]);
  return tree256(a[0], a[1], a[2], a[3]);
}

QL_SIMD_AVX2 void dn_columns_avx2(float* s, std::uint32_t c0, std::uint32_t n, const DnTok* toks,
                                  std::uint32_t tokens, float scale) {
  for (std::uint32_t c = 0; c < n; ++c) {
    float* sc = s + std::uint64_t{c} * kW;
    for (std::uint32_t t = 0; t < tokens; ++t) {
      const DnTok& x = toks[t];
      const float sk = dot256(sc, x.k);
      const float sq = x.q != nullptr ? dot256(sc, x.q) : 0.0f;
      const float e = x.beta * (x.v[c0 + c] - x.a * sk);
      const __m256 av = _mm256_set1_ps(x.a), ev = _mm256_set1_ps(e);
#pragma GCC unroll 16
      for (int j = 0; j < 16; ++j)
        _mm256_storeu_ps(sc + 8 * j,
                         _mm256_fmadd_ps(ev, _mm256_loadu_ps(x.k + 8 * j), _mm256_mul_ps(av, _mm256_loadu_ps(sc + 8 * j))));
      if (x.out != nullptr) x.out[c0 + c] = scale * (x.a * sq + e * x.kq);
    }
  }
}

QL_SIMD_AVX2 void mamba_row_avx2(float* row, const float* b, const float* c, const float* x, std::uint64_t pitch,
                                 const float* decay, const float* step, float d, float* y, std::uint64_t y_pitch,
                                 std::uint32_t tokens) {
  for (std::uint32_t t = 0; t < tokens; ++t) {
    const float xt = x[t * pitch];
    const __m256 dv = _mm256_set1_ps(decay[t]), cv = _mm256_set1_ps(step[t] * xt);
    const float* bt = b + t * pitch;
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j)
      _mm256_storeu_ps(row + 8 * j,
                       _mm256_fmadd_ps(cv, _mm256_loadu_ps(bt + 8 * j), _mm256_mul_ps(dv, _mm256_loadu_ps(row + 8 * j))));
    y[t * y_pitch] = dot256(row, c + t * pitch) + d * xt;
  }
}

// Rows i0 .. i0 + R - 1 against the first 16 NV key-major rows.
template <int NV, int R>
QL_SIMD_AVX512 inline void tri_rows512(const float* x, std::uint64_t stride, const float* kt, std::uint32_t i0,
                                       float* out) {
  __m512 acc[R][NV];
  const float* xr[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    xr[r] = x + (i0 + r) * stride;
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_setzero_ps();
  }
  for (std::uint32_t a = 0; a < kW; ++a) {
    __m512 k[NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) k[v] = _mm512_loadu_ps(kt + a * 64 + 16 * v);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m512 b = _mm512_set1_ps(xr[r][a]);
#pragma GCC unroll 4
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(b, k[v], acc[r][v]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) _mm512_storeu_ps(out + (i0 + r) * 64 + 16 * v, acc[r][v]);
}

template <int R>
QL_SIMD_AVX512 inline void tri_block512(const float* x, std::uint64_t stride, const float* kt, std::uint32_t i0,
                                        std::uint32_t cols, float* out) {
  switch ((cols + 15) / 16) {
    case 0: return;
    case 1: return tri_rows512<1, R>(x, stride, kt, i0, out);
    case 2: return tri_rows512<2, R>(x, stride, kt, i0, out);
    case 3: return tri_rows512<3, R>(x, stride, kt, i0, out);
    default: return tri_rows512<4, R>(x, stride, kt, i0, out);
  }
}

QL_SIMD_AVX512 void tri_dots_key_major_avx512(const float* x, std::uint64_t stride, const float* kt,
                                              std::uint32_t rows, std::uint32_t diag, float* out) {
  std::uint32_t i = 0;
  for (; i + 4 <= rows; i += 4) tri_block512<4>(x, stride, kt, i, i + 3 + diag, out);
  for (; i < rows; ++i) tri_block512<1>(x, stride, kt, i, i + diag, out);
}

// Both destinations at once, each row's coefficient broadcast once.
QL_SIMD_AVX512 void sub_rows128_pair_avx512(float* dst_a, float* dst_b, const float* coef, const float* rows_a,
                                            const float* rows_b, std::uint64_t stride, std::uint32_t count) {
  __m512 ra[8], rb[8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    ra[j] = _mm512_loadu_ps(dst_a + 16 * j);
    rb[j] = _mm512_loadu_ps(dst_b + 16 * j);
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const __m512 c = _mm512_set1_ps(coef[i]);
    const float* a = rows_a + i * stride;
    const float* b = rows_b + i * stride;
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      ra[j] = _mm512_fnmadd_ps(c, _mm512_loadu_ps(a + 16 * j), ra[j]);
      rb[j] = _mm512_fnmadd_ps(c, _mm512_loadu_ps(b + 16 * j), rb[j]);
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    _mm512_storeu_ps(dst_a + 16 * j, ra[j]);
    _mm512_storeu_ps(dst_b + 16 * j, rb[j]);
  }
}

QL_SIMD_AVX512 void sub_rows128_avx512(float* dst, const float* coef, const float* rows, std::uint64_t stride,
                                       std::uint32_t count) {
  __m512 r[8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) r[j] = _mm512_loadu_ps(dst + 16 * j);
  for (std::uint32_t i = 0; i < count; ++i) {
    const __m512 c = _mm512_set1_ps(coef[i]);
    const float* row = rows + i * stride;
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) r[j] = _mm512_fnmadd_ps(c, _mm512_loadu_ps(row + 16 * j), r[j]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) _mm512_storeu_ps(dst + 16 * j, r[j]);
}

// Output rows i0 .. i0 + R - 1 on 16 NV columns; every row sums its P E
// terms in order m = 0 .. i.
template <int NV, int R>
QL_SIMD_AVX512 inline void out_rows512(float* out, std::uint64_t out_stride, const float* qs, const float* P,
                                       const float* E, std::uint32_t i0, std::uint32_t n, __m512 sv, bool with_p) {
  __m512 acc[R][NV];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_loadu_ps(qs + (i0 + r) * n + 16 * v);
  if (with_p) {
    for (std::uint32_t m = 0; m < i0 + R; ++m) {
      __m512 e[NV];
#pragma GCC unroll 2
      for (int v = 0; v < NV; ++v) e[v] = _mm512_loadu_ps(E + m * n + 16 * v);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        if (m > i0 + r) continue;
        const __m512 p = _mm512_set1_ps(P[(i0 + r) * 64 + m]);
#pragma GCC unroll 2
        for (int v = 0; v < NV; ++v) acc[r][v] = _mm512_fmadd_ps(p, e[v], acc[r][v]);
      }
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 2
    for (int v = 0; v < NV; ++v) _mm512_storeu_ps(out + (i0 + r) * out_stride + 16 * v, _mm512_mul_ps(sv, acc[r][v]));
}

// n a multiple of 16 NV.
template <int NV>
QL_SIMD_AVX512 void dn_chunk_outputs_avx512(float* out, std::uint64_t out_stride, const float* qs, const float* P,
                                            const float* E, std::uint32_t len, std::uint32_t n, float scale,
                                            bool with_p) {
  const __m512 sv = _mm512_set1_ps(scale);
  for (std::uint32_t g = 0; g < n; g += 16 * NV) {
    std::uint32_t i = 0;
    for (; i + 4 <= len; i += 4) out_rows512<NV, 4>(out + g, out_stride, qs + g, P, E + g, i, n, sv, with_p);
    for (; i < len; ++i) out_rows512<NV, 1>(out + g, out_stride, qs + g, P, E + g, i, n, sv, with_p);
  }
}

// Rows i0, i0 + 1 against the first 8 nv key-major rows (nv <= 8).
QL_SIMD_AVX2 inline void tri_rows256(const float* x, std::uint64_t stride, const float* kt, std::uint32_t i0,
                                     std::uint32_t nv, std::uint32_t nrows, float* out) {
  __m256 acc[2][8];
  for (std::uint32_t r = 0; r < 2; ++r)
    for (std::uint32_t v = 0; v < 8; ++v) acc[r][v] = _mm256_setzero_ps();
  const float* x0 = x + i0 * stride;
  const float* x1 = nrows > 1 ? x0 + stride : x0;
  for (std::uint32_t a = 0; a < kW; ++a) {
    const __m256 b0 = _mm256_set1_ps(x0[a]), b1 = _mm256_set1_ps(x1[a]);
    for (std::uint32_t v = 0; v < nv; ++v) {
      const __m256 k = _mm256_loadu_ps(kt + a * 64 + 8 * v);
      acc[0][v] = _mm256_fmadd_ps(b0, k, acc[0][v]);
      acc[1][v] = _mm256_fmadd_ps(b1, k, acc[1][v]);
    }
  }
  for (std::uint32_t r = 0; r < nrows; ++r)
    for (std::uint32_t v = 0; v < nv; ++v) _mm256_storeu_ps(out + (i0 + r) * 64 + 8 * v, acc[r][v]);
}

QL_SIMD_AVX2 void tri_dots_key_major_avx2(const float* x, std::uint64_t stride, const float* kt, std::uint32_t rows,
                                          std::uint32_t diag, float* out) {
  for (std::uint32_t i = 0; i < rows; i += 2) {
    const std::uint32_t nrows = rows - i >= 2 ? 2 : 1;
    tri_rows256(x, stride, kt, i, (i + nrows - 1 + diag + 7) / 8, nrows, out);
  }
}

QL_SIMD_AVX2 void sub_rows128_avx2(float* dst, const float* coef, const float* rows, std::uint64_t stride,
                                   std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const __m256 c = _mm256_set1_ps(coef[i]);
    const float* row = rows + i * stride;
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j)
      _mm256_storeu_ps(dst + 8 * j, _mm256_fnmadd_ps(c, _mm256_loadu_ps(row + 8 * j), _mm256_loadu_ps(dst + 8 * j)));
  }
}

template <int R>
QL_SIMD_AVX2 inline void eq_rows256(const float* st, std::uint32_t n, const ChunkRows& ch, std::uint32_t i0,
                                    std::uint32_t col, float* E, float* qs) {
  __m256 ae[R], aq[R];
  const float* w[R];
  const float* q[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    w[r] = ch.W + std::uint64_t{i0 + r} * kW;
    q[r] = ch.Q + (i0 + r) * ch.q_stride;
    ae[r] = aq[r] = _mm256_setzero_ps();
  }
  for (std::uint32_t a = 0; a < kW; ++a) {
    const __m256 s = _mm256_loadu_ps(st + a * n);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      ae[r] = _mm256_fmadd_ps(_mm256_set1_ps(w[r][a]), s, ae[r]);
      aq[r] = _mm256_fmadd_ps(_mm256_set1_ps(q[r][a]), s, aq[r]);
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    const std::uint32_t i = i0 + r;
    _mm256_storeu_ps(E + i * n, _mm256_sub_ps(_mm256_loadu_ps(ch.U + std::uint64_t{i} * kW + col), ae[r]));
    _mm256_storeu_ps(qs + i * n, _mm256_mul_ps(_mm256_set1_ps(ch.qf[i]), aq[r]));
  }
}

QL_SIMD_AVX2 inline void carry_rows256(float* st, std::uint32_t n, const ChunkRows& ch, std::uint32_t a0,
                                       const float* es) {
  const __m256 dv = _mm256_set1_ps(ch.decay);
  __m256 acc[8];
#pragma GCC unroll 8
  for (int x = 0; x < 8; ++x) acc[x] = _mm256_mul_ps(dv, _mm256_loadu_ps(st + (a0 + x) * n));
  for (std::uint32_t i = 0; i < ch.len; ++i) {
    const float* k = ch.K + i * ch.k_stride + a0;
    const __m256 e = _mm256_loadu_ps(es + i * n);
#pragma GCC unroll 8
    for (int x = 0; x < 8; ++x) acc[x] = _mm256_fmadd_ps(_mm256_set1_ps(k[x]), e, acc[x]);
  }
#pragma GCC unroll 8
  for (int x = 0; x < 8; ++x) _mm256_storeu_ps(st + (a0 + x) * n, acc[x]);
}

// n a multiple of 8.
QL_SIMD_AVX2 void dn_chunk_block_avx2(float* st, std::uint32_t c0, std::uint32_t n, const ChunkRows& ch, bool carry,
                                      float* E, float* qs) {
  for (std::uint32_t g = 0; g < n; g += 8) {
    std::uint32_t i = 0;
    for (; i + 4 <= ch.len; i += 4) eq_rows256<4>(st + g, n, ch, i, c0 + g, E + g, qs + g);
    for (; i < ch.len; ++i) eq_rows256<1>(st + g, n, ch, i, c0 + g, E + g, qs + g);
  }
  if (!carry) return;
  float* es = es_scratch();
  for (std::uint32_t i = 0; i < ch.len; ++i) {
    const __m256 kf = _mm256_set1_ps(ch.kf[i]);
    for (std::uint32_t j = 0; j < n; j += 8)
      _mm256_storeu_ps(es + i * n + j, _mm256_mul_ps(_mm256_loadu_ps(E + i * n + j), kf));
  }
  for (std::uint32_t g = 0; g < n; g += 8)
    for (std::uint32_t a = 0; a < kW; a += 8) carry_rows256(st + g, n, ch, a, es + g);
}

// n a multiple of 8.
QL_SIMD_AVX2 void dn_chunk_outputs_avx2(float* out, std::uint64_t out_stride, const float* qs, const float* P,
                                        const float* E, std::uint32_t len, std::uint32_t n, float scale, bool with_p) {
  const __m256 sv = _mm256_set1_ps(scale);
  for (std::uint32_t i = 0; i < len; ++i)
    for (std::uint32_t c = 0; c < n; c += 8) {
      __m256 acc = _mm256_loadu_ps(qs + i * n + c);
      if (with_p)
        for (std::uint32_t m = 0; m <= i; ++m)
          acc = _mm256_fmadd_ps(_mm256_set1_ps(P[i * 64 + m]), _mm256_loadu_ps(E + m * n + c), acc);
      _mm256_storeu_ps(out + i * out_stride + c, _mm256_mul_ps(sv, acc));
    }
}

#endif

}  // namespace

void tri_dots_key_major(const float* x, std::uint64_t stride, const float* kt, std::uint32_t rows, std::uint32_t diag,
                        float* out) {
#if QL_SIMD_X86
  switch (simd::level()) {
    case simd::Level::Avx512: return tri_dots_key_major_avx512(x, stride, kt, rows, diag, out);
    case simd::Level::Avx2: return tri_dots_key_major_avx2(x, stride, kt, rows, diag, out);
    case simd::Level::Portable: break;
  }
#endif
  tri_dots_key_major_portable(x, stride, kt, rows, diag, out);
}

void sub_rows128_pair(float* dst_a, float* dst_b, const float* coef, const float* rows_a, const float* rows_b,
                      std::uint64_t stride, std::uint32_t count) {
#if QL_SIMD_X86
  if (simd::level() == simd::Level::Avx512)
    return sub_rows128_pair_avx512(dst_a, dst_b, coef, rows_a, rows_b, stride, count);
#endif
  sub_rows128(dst_a, coef, rows_a, stride, count);
  sub_rows128(dst_b, coef, rows_b, stride, count);
}

void sub_rows128(float* dst, const float* coef, const float* rows, std::uint64_t stride, std::uint32_t count) {
#if QL_SIMD_X86
  switch (simd::level()) {
    case simd::Level::Avx512: return sub_rows128_avx512(dst, coef, rows, stride, count);
    case simd::Level::Avx2: return sub_rows128_avx2(dst, coef, rows, stride, count);
    case simd::Level::Portable: break;
  }
#endif
  sub_rows128_portable(dst, coef, rows, stride, count);
}

void dn_chunk_outputs(float* out, std::uint64_t out_stride, const float* qs, const float* P, const float* E,
                      std::uint32_t len, std::uint32_t n, float scale, bool with_p) {
#if QL_SIMD_X86
  switch (simd::level()) {
    case simd::Level::Avx512:
      if (n % 32 == 0) return dn_chunk_outputs_avx512<2>(out, out_stride, qs, P, E, len, n, scale, with_p);
      if (n % 16 == 0) return dn_chunk_outputs_avx512<1>(out, out_stride, qs, P, E, len, n, scale, with_p);
      [[fallthrough]];
    case simd::Level::Avx2:
      if (n % 8 == 0) return dn_chunk_outputs_avx2(out, out_stride, qs, P, E, len, n, scale, with_p);
      break;
    case simd::Level::Portable: break;
  }
#endif
  dn_chunk_outputs_portable(out, out_stride, qs, P, E, len, n, scale, with_p);
}

void dn_columns(float* s, std::uint32_t c0, std::uint32_t n, const DnTok* toks, std::uint32_t tokens, float scale) {
#if QL_SIMD_X86
  switch (simd::level()) {
    case simd::Level::Avx512: return dn_columns_avx512(s, c0, n, toks, tokens, scale);
    case simd::Level::Avx2: return dn_columns_avx2(s, c0, n, toks, tokens, scale);
    case simd::Level::Portable: break;
  }
#endif
  dn_columns_portable(s, c0, n, toks, tokens, scale);
}

namespace {
// Other levels: through a scratch copy of the columns.
void dn_columns16_scratch(std::uint16_t* s, std::uint32_t c0, std::uint32_t n, const DnTok* toks, std::uint32_t tokens,
                          float scale, bool bf16) {
  thread_local float buf[kW * kW];
  const std::size_t count = std::size_t{n} * kW;
  if (bf16)
    simd::bf16_to_f32(buf, s, count);
  else
    simd::f16_to_f32(buf, s, count);
  dn_columns(buf, c0, n, toks, tokens, scale);
  if (bf16)
    simd::f32_to_bf16(s, buf, count);
  else
    simd::f32_to_f16(s, buf, count);
}
}  // namespace

void dn_columns_f16(std::uint16_t* s, std::uint32_t c0, std::uint32_t n, const DnTok* toks, std::uint32_t tokens,
                    float scale) {
#if QL_SIMD_X86
  if (simd::level() == simd::Level::Avx512) return dn_columns16_avx512(s, c0, n, toks, tokens, scale, false);
#endif
  dn_columns16_scratch(s, c0, n, toks, tokens, scale, false);
}

void dn_columns_bf16(std::uint16_t* s, std::uint32_t c0, std::uint32_t n, const DnTok* toks, std::uint32_t tokens,
                     float scale) {
#if QL_SIMD_X86
  if (simd::level() == simd::Level::Avx512) return dn_columns16_avx512(s, c0, n, toks, tokens, scale, true);
#endif
  dn_columns16_scratch(s, c0, n, toks, tokens, scale, true);
}

void dn_chunk_block(float* st, std::uint32_t c0, std::uint32_t n, const ChunkRows& ch, bool carry, float* E,
                    float* qs) {
#if QL_SIMD_X86
  switch (simd::level()) {
    case simd::Level::Avx512:
      if (n % 32 == 0) return dn_chunk_block_avx512<2>(st, c0, n, ch, carry, E, qs);
      if (n % 16 == 0) return dn_chunk_block_avx512<1>(st, c0, n, ch, carry, E, qs);
      [[fallthrough]];
    case simd::Level::Avx2:
      if (n % 8 == 0) return dn_chunk_block_avx2(st, c0, n, ch, carry, E, qs);
      break;
    case simd::Level::Portable: break;
  }
#endif
  dn_chunk_block_portable(st, c0, n, ch, carry, E, qs);
}

void cols_to_key_major(const float* vm, float* km, std::uint32_t n) {
  for (std::uint32_t j = 0; j < n; ++j)
    for (std::uint32_t a = 0; a < kW; ++a) km[a * n + j] = vm[std::uint64_t{j} * kW + a];
}

void cols_to_value_major(const float* km, float* vm, std::uint32_t n) {
  for (std::uint32_t j = 0; j < n; ++j)
    for (std::uint32_t a = 0; a < kW; ++a) vm[std::uint64_t{j} * kW + a] = km[a * n + j];
}

void mamba_row(float* row, const float* b, const float* c, const float* x, std::uint64_t pitch, const float* decay,
               const float* step, float d, float* y, std::uint64_t y_pitch, std::uint32_t tokens) {
#if QL_SIMD_X86
  switch (simd::level()) {
    case simd::Level::Avx512: return mamba_row_avx512(row, b, c, x, pitch, decay, step, d, y, y_pitch, tokens);
    case simd::Level::Avx2: return mamba_row_avx2(row, b, c, x, pitch, decay, step, d, y, y_pitch, tokens);
    case simd::Level::Portable: break;
  }
#endif
  mamba_row_portable(row, b, c, x, pitch, decay, step, d, y, y_pitch, tokens);
}

}  // namespace quillet::packs::cuda::rec
