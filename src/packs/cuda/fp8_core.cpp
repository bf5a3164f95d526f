#include "packs/cuda/fp8_core.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/fp8_encode.hpp"
#include "packs/cuda/fp8_layout.hpp"
#include "packs/cuda/gemm_core.hpp"
#include "simd/intrin.hpp"
#include "simd/math.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda::f8core {

namespace {

constexpr std::uint64_t kChunk = 256;  // K positions decoded at a time (two tiles)

// ---- decoding: 32 E4M3 bytes times one factor ---------------------------------

float e4m3_one(std::uint8_t b) { return numeric::e4m3_to_f32(b); }

void decode_run_portable(float* y, const std::uint8_t* q, std::uint64_t n, float f) {
  for (std::uint64_t i = 0; i < n; ++i) y[i] = e4m3_one(q[i]) * f;
}

#if QL_SIMD_X86
// The E4M3 bits go under the f32 exponent field and 2^120 rebias them
// (exact for normals and subnormals); NaN codes are patched.
QL_SIMD_AVX512 void decode_run_avx512(float* y, const std::uint8_t* q, std::uint64_t n, float f) {
  const __m512i low7 = _mm512_set1_epi32(0x7F), top = _mm512_set1_epi32(0x80);
  const __m512 two120 = _mm512_set1_ps(0x1p120f), fv = _mm512_set1_ps(f);
  std::uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i)));
    const __m512i em = _mm512_and_si512(v, low7);
    const __m512i sign = _mm512_slli_epi32(_mm512_and_si512(v, top), 24);
    const __m512 mag = _mm512_mul_ps(_mm512_castsi512_ps(_mm512_slli_epi32(em, 20)), two120);
    const __mmask16 nan = _mm512_cmpeq_epi32_mask(em, low7);
    const __m512i bits = _mm512_mask_blend_epi32(nan, _mm512_castps_si512(mag), _mm512_set1_epi32(0x7FC00000));
    _mm512_storeu_ps(y + i, _mm512_mul_ps(_mm512_castsi512_ps(_mm512_or_si512(bits, sign)), fv));
  }
  for (; i < n; ++i) y[i] = e4m3_one(q[i]) * f;
}

QL_SIMD_AVX2 void decode_run_avx2(float* y, const std::uint8_t* q, std::uint64_t n, float f) {
  const __m256i low7 = _mm256_set1_epi32(0x7F), top = _mm256_set1_epi32(0x80);
  const __m256 two120 = _mm256_set1_ps(0x1p120f), fv = _mm256_set1_ps(f);
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + i)));
    const __m256i em = _mm256_and_si256(v, low7);
    const __m256i sign = _mm256_slli_epi32(_mm256_and_si256(v, top), 24);
    const __m256 mag = _mm256_mul_ps(_mm256_castsi256_ps(_mm256_slli_epi32(em, 20)), two120);
    const __m256i nan = _mm256_cmpeq_epi32(em, low7);
    const __m256i bits = _mm256_blendv_epi8(_mm256_castps_si256(mag), _mm256_set1_epi32(0x7FC00000), nan);
    _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_castsi256_ps(_mm256_or_si256(bits, sign)), fv));
  }
  for (; i < n; ++i) y[i] = e4m3_one(q[i]) * f;
}
#endif

// n E4M3 values times f.
void decode_run(float* y, const std::uint8_t* q, std::uint64_t n, float f) {
#if QL_SIMD_X86
  switch (simd::level()) {
    case simd::Level::Avx512:
      return decode_run_avx512(y, q, n, f);
    case simd::Level::Avx2:
      return decode_run_avx2(y, q, n, f);
    case simd::Level::Portable:
      break;
  }
#endif
  decode_run_portable(y, q, n, f);
}

// Runs of 32 values, each under its own UE8M0 byte.
void decode_blocks(float* y, const std::uint8_t* q, const std::uint8_t* e, std::uint64_t blocks) {
  for (std::uint64_t b = 0; b < blocks; ++b)
    decode_run(y + b * fp8::kBlock, q + b * fp8::kBlock, fp8::kBlock, numeric::ue8m0_to_f32(e[b]));
}

// Per-thread scratch; grows to the largest shape seen, then stays.
struct Scratch {
  std::vector<float> w, a, t, row;
  float* take(std::vector<float>& v, std::uint64_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
  }
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

std::uint16_t to_bf16(float v) { return simd::f32_to_bf16(v); }

void decode_weight(const Weight& w, std::uint64_t n, std::uint64_t k0, std::uint64_t len, float* out) {
  const std::uint64_t r = w.r0 + n, k = w.k;
  switch (w.layout) {
    case WLayout::Block:
      decode_blocks(out, w.data + r * k + k0, w.scales + r * (k / fp8::kBlock) + k0 / fp8::kBlock,
                    len / fp8::kBlock);
      return;
    case WLayout::Row:
      decode_run(out, w.data + r * k + k0, len, 1.0f);
      return;
    case WLayout::Lin:
      for (std::uint64_t c = 0; c < len; c += fp8::kBlock) {
        const std::uint64_t kk = k0 + c;
        decode_run(out + c, w.data + fp8::lin_value_offset(k, r, kk), fp8::kBlock,
                   numeric::ue8m0_to_f32(w.data[fp8::lin_scale_offset(k, r, kk)]));
      }
      return;
    case WLayout::LinR:
    case WLayout::Tiles:
      // 16,384-byte tiles without scales: runs up to a tile edge are contiguous.
      for (std::uint64_t c = 0; c < len;) {
        const std::uint64_t kk = k0 + c, run = std::min(len - c, fp8::kTile - kk % fp8::kTile);
        decode_run(out + c, w.data + fp8::f8t_offset(k, r, kk), run,
                   w.layout == WLayout::LinR ? numeric::ue8m0_to_f32(w.scales[r]) : 1.0f);
        c += run;
      }
      return;
  }
}

float row_factor(const Weight& w, std::uint64_t n) {
  const bool scaled = (w.layout == WLayout::Row || w.layout == WLayout::Tiles) && w.row_scales != nullptr;
  return scaled ? w.row_scales[w.r0 + n] : 1.0f;
}

namespace {
constexpr std::uint32_t kPadRow = 0xFFFFFFFFu;
}  // namespace

void decode_act(const Act& a, std::uint64_t row, std::uint64_t k0, std::uint64_t len, float* out) {
  const std::uint64_t k = a.k;
  const std::uint64_t m = a.rows != nullptr ? a.rows[row] : row;
  if (m == kPadRow) {
    std::fill_n(out, len, 0.0f);
    return;
  }
  switch (a.layout) {
    case ALayout::Block:
      decode_blocks(out, static_cast<const std::uint8_t*>(a.q) + m * k + k0,
                    static_cast<const std::uint8_t*>(a.s) + m * (k / fp8::kBlock) + k0 / fp8::kBlock,
                    len / fp8::kBlock);
      return;
    case ALayout::Row:
      decode_run(out, static_cast<const std::uint8_t*>(a.q) + m * k + k0, len, 1.0f);
      return;
    case ALayout::F32:
      std::copy_n(static_cast<const float*>(a.q) + m * k + k0, len, out);
      return;
    case ALayout::B32f: {
      const auto* q = static_cast<const std::uint8_t*>(a.q) + m * k + k0;
      const auto* s = static_cast<const float*>(a.s) + m * (k / fp8::kBlock) + k0 / fp8::kBlock;
      for (std::uint64_t b = 0; b < len / fp8::kBlock; ++b)
        decode_run(out + b * fp8::kBlock, q + b * fp8::kBlock, fp8::kBlock, s[b]);
      return;
    }
    case ALayout::I8: {
      const auto* q = static_cast<const std::int8_t*>(a.q) + m * k + k0;
      const auto* s = static_cast<const float*>(a.s) + m * (k / fp8::kBlock) + k0 / fp8::kBlock;
      for (std::uint64_t c = 0; c < len; ++c) out[c] = static_cast<float>(q[c]);
      for (std::uint64_t b = 0; b < len / fp8::kBlock; ++b)
        simd::scale(out + b * fp8::kBlock, out + b * fp8::kBlock, s[b], fp8::kBlock);
      return;
    }
  }
}

float act_factor(const Act& a, std::uint64_t row) {
  if (a.layout != ALayout::Row) return 1.0f;
  const std::uint64_t m = a.rows != nullptr ? a.rows[row] : row;
  return m == kPadRow ? 0.0f : static_cast<const float*>(a.s)[m];
}

void product_tile_f32(const Weight& w, const Act& a, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0,
                      std::uint32_t mm, std::uint64_t k0, std::uint64_t k1, float* t) {
  Scratch& sc = scratch();
  float* wb = sc.take(sc.w, std::uint64_t{nn} * kChunk);
  float* ab = sc.take(sc.a, std::uint64_t{mm} * kChunk);
  if (k0 >= k1) {
    std::fill_n(t, std::uint64_t{nn} * mm, 0.0f);
    return;
  }
  for (std::uint64_t c0 = k0; c0 < k1; c0 += kChunk) {
    const std::uint64_t len = std::min(kChunk, k1 - c0);
    for (std::uint32_t j = 0; j < nn; ++j) decode_weight(w, n0 + j, c0, len, wb + j * kChunk);
    for (std::uint32_t i = 0; i < mm; ++i) decode_act(a, m0 + i, c0, len, ab + i * kChunk);
    gcore::dot_tile(gcore::Mat{wb, gcore::Elem::F32, kChunk}, gcore::Mat{ab, gcore::Elem::F32, kChunk}, 0, nn, 0,
                    mm, 0, len, t, nn, gcore::Epilogue{c0 == k0 ? 0.0f : 1.0f, nullptr});
  }
  for (std::uint32_t i = 0; i < mm; ++i) {
    const float af = act_factor(a, m0 + i);
    float* row = t + std::uint64_t{i} * nn;
    if (w.row_scales != nullptr && (w.layout == WLayout::Row || w.layout == WLayout::Tiles)) {
      for (std::uint32_t j = 0; j < nn; ++j) row[j] *= row_factor(w, n0 + j) * af;
    } else if (af != 1.0f) {
      simd::scale(row, row, af, nn);
    }
  }
}

void product_tile(const Weight& w, const Act& a, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0,
                  std::uint32_t mm, std::uint64_t k0, std::uint64_t k1, const Out& out) {
  Scratch& sc = scratch();
  float* t = sc.take(sc.t, std::uint64_t{nn} * mm);
  product_tile_f32(w, a, n0, nn, m0, mm, k0, k1, t);
  for (std::uint32_t i = 0; i < mm; ++i) {
    const float* row = t + std::uint64_t{i} * nn;
    const std::uint64_t base = (m0 + i) * out.ld + n0 - out.n_base;
    for (std::uint32_t j = 0; j < nn; ++j) {
      float v = row[j];
      if (out.colscale != nullptr) v *= out.colscale[n0 + j];
      if (out.bias != nullptr) v += out.bias[n0 + j];
      if (out.o16) {
        static_cast<std::uint16_t*>(out.p)[base + j] = to_bf16(v);
      } else {
        static_cast<float*>(out.p)[base + j] = v;
      }
    }
  }
}

void gemv_rows(const Weight& w, const float* x, std::uint32_t batch, std::uint64_t ldx, std::uint64_t n0,
               std::uint64_t n1, float* y, std::uint64_t ldy, const float* bias) {
  Scratch& sc = scratch();
  float* buf = sc.take(sc.row, kChunk * 4);
  const std::uint64_t k = w.k, step = kChunk * 4;
  float acc[16];
  for (std::uint64_t n = n0; n < n1; ++n) {
    for (std::uint32_t b0 = 0; b0 < batch; b0 += 16) {
      const std::uint32_t bb = std::min<std::uint32_t>(16, batch - b0);
      std::fill_n(acc, bb, 0.0f);
      for (std::uint64_t c0 = 0; c0 < k; c0 += step) {
        const std::uint64_t len = std::min(step, k - c0);
        decode_weight(w, n, c0, len, buf);
        for (std::uint32_t b = 0; b < bb; ++b) acc[b] += simd::dot(buf, x + (b0 + b) * ldx + c0, len);
      }
      const float f = row_factor(w, n);
      for (std::uint32_t b = 0; b < bb; ++b) {
        float v = acc[b] * f;
        if (bias != nullptr) v += bias[n];
        y[(b0 + b) * ldy + n] = v;
      }
    }
  }
}

void gemv_rows_part(const Weight& w, const float* x, std::uint64_t n0, std::uint64_t n1, std::uint64_t k0,
                    std::uint64_t k1, float* y) {
  Scratch& sc = scratch();
  float* buf = sc.take(sc.row, kChunk * 4);
  const std::uint64_t step = kChunk * 4;
  for (std::uint64_t n = n0; n < n1; ++n) {
    float acc = 0.0f;
    for (std::uint64_t c0 = k0; c0 < k1; c0 += step) {
      const std::uint64_t len = std::min(step, k1 - c0);
      decode_weight(w, n, c0, len, buf);
      acc += simd::dot(buf, x + c0, len);
    }
    y[n] = acc * row_factor(w, n);
  }
}

namespace {
// act(gate) * up of an interleaved row into v (f values).
void glu_row(const float* gu, std::uint32_t f, bool use_silu, float* v) {
  float g[4096], u[4096];
  for (std::uint32_t j = 0; j < f; ++j) {
    g[j] = gu[2 * j];
    u[j] = gu[2 * j + 1];
  }
  if (use_silu) {
    simd::silu_mul(v, g, u, f);
  } else {
    simd::gelu_tanh_mul(v, g, u, f);
  }
}
}  // namespace

void glu_quantize_block(const float* gu, std::uint32_t f, bool use_silu, std::uint8_t* q, std::uint8_t* s) {
  float v[4096];
  glu_row(gu, f, use_silu, v);
  for (std::uint32_t c = 0; c < f; c += fp8::kBlock)
    fp8::encode_mx_block(v + c, std::min(fp8::kBlock, f - c), q + c, s + c / fp8::kBlock);
}

void glu_quantize_row(const float* gu, std::uint32_t f, bool use_silu, std::uint8_t* q, float* s) {
  float v[4096];
  glu_row(gu, f, use_silu, v);
  const float scale = numeric::e4m3_row_scale(numeric::finite_max_abs(v, f));
  *s = scale;
  fp8::encode_scaled(v, f, scale, q);
}

}  // namespace quillet::packs::cuda::f8core
