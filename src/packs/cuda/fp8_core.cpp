#include "packs/cuda/fp8_core.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/fp8_encode.hpp"
#include "packs/cuda/fp8_layout.hpp"
#include "packs/cuda/gemm_core.hpp"
#include "simd/math.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda::f8core {

namespace {

constexpr std::uint64_t kChunk = 256;  // K positions decoded at a time (two tiles)

// ---- decoding ---------------------------------------------------------------------

// n E4M3 values times f.
void decode_run(float* y, const std::uint8_t* q, std::uint64_t n, float f) { simd::e4m3_to_f32_scaled(y, q, n, f); }

// Runs of 32 values, each under its own UE8M0 byte.
void decode_blocks(float* y, const std::uint8_t* q, const std::uint8_t* e, std::uint64_t blocks) {
  float scales[64];
  for (std::uint64_t b0 = 0; b0 < blocks; b0 += 64) {
    const std::uint64_t nb = std::min<std::uint64_t>(64, blocks - b0);
    for (std::uint64_t b = 0; b < nb; ++b) scales[b] = numeric::ue8m0_to_f32(e[b0 + b]);
    simd::e4m3_blocks_to_f32(y + b0 * fp8::kBlock, q + b0 * fp8::kBlock, scales, nb);
  }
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
      // Inside a tile a row's values and its scale bytes are contiguous.
      for (std::uint64_t c = 0; c < len;) {
        const std::uint64_t kk = k0 + c, run = std::min(len - c, fp8::kTile - kk % fp8::kTile);
        decode_blocks(out + c, w.data + fp8::lin_value_offset(k, r, kk), w.data + fp8::lin_scale_offset(k, r, kk),
                      run / fp8::kBlock);
        c += run;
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

namespace {

// Dot of blocks of 32 codes under UE8M0 bytes with x, fused.
float dot_blocks(const std::uint8_t* q, const std::uint8_t* e, const float* x, std::uint64_t blocks) {
  float scales[64];
  float s = 0.0f;
  for (std::uint64_t b0 = 0; b0 < blocks; b0 += 64) {
    const std::uint64_t nb = std::min<std::uint64_t>(64, blocks - b0);
    for (std::uint64_t b = 0; b < nb; ++b) scales[b] = numeric::ue8m0_to_f32(e[b0 + b]);
    s += simd::e4m3_blocks_dot(q + b0 * fp8::kBlock, scales, x + b0 * fp8::kBlock, nb);
  }
  return s;
}

// Sum over [k0, k0 + len) of decoded weight row n times x[c] (x indexed from
// k0); the decode never lands in memory. Same value as decode_weight then a
// dot, up to summation order.
float dot_weight(const Weight& w, std::uint64_t n, std::uint64_t k0, std::uint64_t len, const float* x) {
  const std::uint64_t r = w.r0 + n, k = w.k;
  float s = 0.0f;
  switch (w.layout) {
    case WLayout::Block:
      return dot_blocks(w.data + r * k + k0, w.scales + r * (k / fp8::kBlock) + k0 / fp8::kBlock, x,
                        len / fp8::kBlock);
    case WLayout::Row:
      return simd::e4m3_dot_scaled(w.data + r * k + k0, x, len, 1.0f);
    case WLayout::Lin:
      for (std::uint64_t c = 0; c < len;) {
        const std::uint64_t kk = k0 + c, run = std::min(len - c, fp8::kTile - kk % fp8::kTile);
        s += dot_blocks(w.data + fp8::lin_value_offset(k, r, kk), w.data + fp8::lin_scale_offset(k, r, kk), x + c,
                        run / fp8::kBlock);
        c += run;
      }
      return s;
    case WLayout::LinR:
    case WLayout::Tiles: {
      const float f = w.layout == WLayout::LinR ? numeric::ue8m0_to_f32(w.scales[r]) : 1.0f;
      for (std::uint64_t c = 0; c < len;) {
        const std::uint64_t kk = k0 + c, run = std::min(len - c, fp8::kTile - kk % fp8::kTile);
        s += simd::e4m3_dot_scaled(w.data + fp8::f8t_offset(k, r, kk), x + c, run, f);
        c += run;
      }
      return s;
    }
  }
  return s;
}

}  // namespace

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
      simd::e4m3_blocks_to_f32(out, q, s, len / fp8::kBlock);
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
  const std::uint64_t k = w.k, step = kChunk * 4;
  if (batch == 1) {
    for (std::uint64_t n = n0; n < n1; ++n) {
      float v = dot_weight(w, n, 0, k, x) * row_factor(w, n);
      if (bias != nullptr) v += bias[n];
      y[n] = v;
    }
    return;
  }
  // Several rows of x: decode a chunk once and dot it with each.
  Scratch& sc = scratch();
  float* buf = sc.take(sc.row, kChunk * 4);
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
  if (k0 >= k1) {
    std::fill(y + n0, y + n1, 0.0f);
    return;
  }
  for (std::uint64_t n = n0; n < n1; ++n) y[n] = dot_weight(w, n, k0, k1 - k0, x + k0) * row_factor(w, n);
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
