// Rotary-embedding launchers (YaRN, with per-pair frequency factors, NeoX and
// adjacent pairing) and the embedding gathers from f32, bf16 and Q8_0 tables.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/launch.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda {

namespace rt = platform::cuda;

namespace {

float yarn_mscale(const YarnParams& p) {
  float mscale = p.attn_factor;
  if (p.ext_factor != 0.0f) mscale *= 1.0f + 0.1f * std::log(1.0f / p.freq_scale);
  return mscale;
}

float yarn_ramp(std::uint32_t pair, const YarnParams& p) {
  if (p.ext_factor == 0.0f) return 0.0f;
  const float y = (static_cast<float>(pair) - p.corr_low) / std::max(0.001f, p.corr_high - p.corr_low);
  return (1.0f - std::min(1.0f, std::max(0.0f, y))) * p.ext_factor;
}

float yarn_base(std::uint32_t pair, const YarnParams& p) { return std::pow(p.theta_scale, static_cast<float>(pair)); }

void yarn_angle(float pos, float base, float ramp, float freq_divisor, float mscale, const YarnParams& p, float& c,
                float& s) {
  const float theta_extrap = pos * base / freq_divisor;
  const float theta_interp = p.freq_scale * theta_extrap;
  float theta = theta_interp;
  if (p.ext_factor != 0.0f) theta = theta_interp * (1.0f - ramp) + theta_extrap * ramp;
  c = std::cos(theta) * mscale;
  s = std::sin(theta) * mscale;
}

}  // namespace

void yarn_rotate(float& a, float& b, float pos, std::uint32_t pair, float freq_divisor, const YarnParams& p) {
  float c, s;
  yarn_angle(pos, yarn_base(pair, p), yarn_ramp(pair, p), freq_divisor, yarn_mscale(p), p, c, s);
  const float a0 = a, b0 = b;
  a = a0 * c - b0 * s;
  b = a0 * s + b0 * c;
}

namespace {

// The angles a thread computed last: kept across objects, so per-head callers
// that make one object per head still compute cos and sin once per position.
struct YarnThreadCache {
  std::vector<float> store;    // base, ramp, cos, sin: half values each
  std::vector<float> factors;  // copy of the factors the angles were made with
  YarnParams params{};
  std::uint32_t half = 0;
  bool has_factors = false;
  bool angles_valid = false;
  float pos = 0.0f;
};
YarnThreadCache& yarn_cache() {
  thread_local YarnThreadCache c;
  return c;
}

}  // namespace

YarnAngles::YarnAngles(const YarnParams& p, const float* factors, std::uint32_t half)
    : p_(p), factors_(factors), half_(half), mscale_(yarn_mscale(p)) {
  // The per-pair powers and ramps depend on the parameters only, which stay
  // the same from launch to launch of a model: a thread keeps its last set.
  YarnThreadCache& c = yarn_cache();
  const bool same = c.half == half && std::memcmp(&c.params, &p, sizeof p) == 0;
  if (c.store.size() < 4ull * half) {
    c.store.resize(4ull * half);
    c.angles_valid = false;
  }
  base_ = c.store.data();
  ramp_ = base_ + half;
  cos_ = ramp_ + half;
  sin_ = cos_ + half;
  // The cached angles hold only for the same factor values.
  const bool same_factors =
      factors == nullptr ? !c.has_factors
                         : c.has_factors && c.factors.size() == half &&
                               std::memcmp(c.factors.data(), factors, sizeof(float) * half) == 0;
  if (!same || !same_factors) c.angles_valid = false;
  if (!same_factors) {
    c.has_factors = factors != nullptr;
    if (factors != nullptr) c.factors.assign(factors, factors + half);
  }
  if (same) return;
  for (std::uint32_t i = 0; i < half; ++i) {
    base_[i] = yarn_base(i, p);
    ramp_[i] = yarn_ramp(i, p);
  }
  c.params = p;
  c.half = half;
}

void YarnAngles::at(float pos) {
  YarnThreadCache& c = yarn_cache();
  if (c.angles_valid && pos == c.pos) return;
  for (std::uint32_t i = 0; i < half_; ++i)
    yarn_angle(pos, base_[i], ramp_[i], factors_ ? factors_[i] : 1.0f, mscale_, p_, cos_[i], sin_[i]);
  c.pos = pos;
  c.angles_valid = true;
}

namespace {

// One 32-thread warp per (token, head); eight warps in a 256-thread block.
template <bool Neox>
void rotate_heads(const BlockRange& r, float* x, const std::uint32_t* pos, const float* factors,
                  std::uint32_t heads, std::uint32_t head_dim, const YarnParams& p, std::uint32_t tokens) {
  const std::uint64_t warps_per_block = r.threads() / 32;
  const std::uint64_t total = std::uint64_t{heads} * tokens;
  const std::uint32_t half = head_dim / 2;
  YarnAngles angles(p, factors, half);
  for (std::uint64_t w = r.begin * warps_per_block; w < std::min(r.end * warps_per_block, total); ++w) {
    angles.at(static_cast<float>(pos[w / heads]));
    float* head = x + w * head_dim;
    if (Neox) {
      simd::rotate(head, head + half, angles.cos(), angles.sin(), half);
    } else {
      simd::rotate_interleaved(head, angles.cos(), angles.sin(), half);
    }
  }
}

template <bool Neox>
void k1232(const BlockRange& r, float* x, const std::uint32_t* pos, std::uint32_t heads, std::uint32_t head_dim,
           float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t tokens) {
  rotate_heads<Neox>(r, x, pos, nullptr, heads, head_dim, YarnParams{f0, f1, f2, f3, f4, f5}, tokens);
}

template <bool Neox>
void k1226(const BlockRange& r, float* x, const std::uint32_t* pos, const float* factors, std::uint32_t heads,
           std::uint32_t head_dim, float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t tokens) {
  rotate_heads<Neox>(r, x, pos, factors, heads, head_dim, YarnParams{f0, f1, f2, f3, f4, f5}, tokens);
}

template <bool Neox>
const auto& kernel_k1232() {
  static const auto k = make_kernel(Neox ? "k1232<true>" : "k1232<false>", 0, 0, &k1232<Neox>);
  return k;
}
template <bool Neox>
const auto& kernel_k1226() {
  static const auto k = make_kernel(Neox ? "k1226<true>" : "k1226<false>", 0, 0, &k1226<Neox>);
  return k;
}

Dim3 warp_grid(std::uint32_t heads, std::uint32_t tokens) {
  return Dim3{static_cast<std::uint32_t>((std::uint64_t{heads} * tokens * 32 + 255) >> 8), 1, 1};
}

template <bool Neox>
int rope(DevPtr x, DevPtr pos, DevPtr factors, bool with_factors, std::uint32_t heads, std::uint32_t head_dim,
         const YarnParams& p, std::uint32_t tokens, StreamHandle s) {
  if (heads == 0 || tokens == 0) return 0;
  auto* xp = reinterpret_cast<float*>(x);
  auto* pp = reinterpret_cast<const std::uint32_t*>(pos);
  if (with_factors) {
    launch_plain(kernel_k1226<Neox>(), warp_grid(heads, tokens), kBlock256, 0, s, xp, pp,
                 reinterpret_cast<const float*>(factors), heads, head_dim, p.theta_scale, p.freq_scale, p.corr_low,
                 p.corr_high, p.ext_factor, p.attn_factor, tokens);
  } else {
    launch_plain(kernel_k1232<Neox>(), warp_grid(heads, tokens), kBlock256, 0, s, xp, pp, heads, head_dim,
                 p.theta_scale, p.freq_scale, p.corr_low, p.corr_high, p.ext_factor, p.attn_factor, tokens);
  }
  return rt::cuda_get_last_error();
}

// Gathers: grid ((n + 255) >> 8, tokens); block (bx, t) writes 256 values of row t.
template <class Load>
void gather_cols(const BlockRange& r, const std::uint32_t* ids, float* out, std::uint32_t n, Load load) {
  for (std::uint64_t b = r.begin; b < r.end; ++b) {
    const Dim3 idx = r.block_idx(b);
    const std::uint64_t j0 = std::uint64_t{idx.x} * r.block.x;
    const std::uint64_t j1 = std::min<std::uint64_t>(j0 + r.block.x, n);
    const std::uint32_t id = ids[idx.y];
    for (std::uint64_t j = j0; j < j1; ++j) out[std::uint64_t{idx.y} * n + j] = load(id, j);
  }
}

void k0325(const BlockRange& r, const float* table, const std::uint32_t* ids, float* out, std::uint32_t n) {
  gather_cols(r, ids, out, n, [&](std::uint32_t id, std::uint64_t j) { return table[std::uint64_t{id} * n + j]; });
}
void k0322(const BlockRange& r, const float* table, const std::uint32_t* ids, float* out, std::uint32_t n) {
  gather_cols(r, ids, out, n, [&](std::uint32_t id, std::uint64_t j) { return table[std::uint64_t{id} * n + j]; });
}
void k0324(const BlockRange& r, const std::uint16_t* table, const std::uint32_t* ids, float* out, std::uint32_t n,
           float scale) {
  gather_cols(r, ids, out, n, [&](std::uint32_t id, std::uint64_t j) {
    return numeric::bf16_to_f32(table[std::uint64_t{id} * n + j]) * scale;
  });
}
// Q8_0 rows: n / 32 blocks of 34 bytes (f16 scale, 32 signed values).
void k0327(const BlockRange& r, const std::uint8_t* table, const std::uint32_t* ids, float* out, std::uint32_t n,
           float scale) {
  const std::uint64_t row_bytes = std::uint64_t{n / 32} * 34;
  gather_cols(r, ids, out, n, [&](std::uint32_t id, std::uint64_t j) {
    const std::uint8_t* block = table + id * row_bytes + (j / 32) * 34;
    const std::uint16_t d = static_cast<std::uint16_t>(block[0] | (block[1] << 8));
    const auto q = static_cast<std::int8_t>(block[2 + j % 32]);
    return numeric::f16_to_f32(d) * static_cast<float>(q) * scale;
  });
}

// One thread per rotated pair: tokens x heads x rot / 2. Pair i of a head
// belongs to the first section whose running size exceeds i and takes its
// position from that section's stream (positions[section * tokens + token]);
// NeoX pairing (i, i + rot / 2) within the head_dim values of a head.
void k0808(const BlockRange& r, float* x, const std::uint32_t* pos, std::uint32_t tokens, std::uint32_t heads,
           std::uint32_t head_dim, std::uint32_t rot, float f0, float f1, float f2, float f3, float f4, float f5,
           std::uint32_t s0, std::uint32_t s1, std::uint32_t s2, std::uint32_t s3) {
  const YarnParams p{f0, f1, f2, f3, f4, f5};
  const std::uint32_t half = rot / 2;
  const std::uint64_t total = std::uint64_t{tokens} * half * heads, t = r.threads();
  const std::uint32_t bounds[4] = {s0, s0 + s1, s0 + s1 + s2, s0 + s1 + s2 + s3};
  // yarn_rotate's angles of every pair of a token (each pair at its section's
  // position), made once per token and shared by all its heads.
  thread_local std::vector<float> cs;
  if (cs.size() < 2ull * half) cs.resize(2ull * half);
  float* const c = cs.data();
  float* const sn = c + half;
  const float mscale = yarn_mscale(p);
  std::uint64_t made_for = ~std::uint64_t{0};
  for (std::uint64_t i = r.begin * t; i < std::min(r.end * t, total); ++i) {
    const std::uint32_t pair = static_cast<std::uint32_t>(i % half);
    const std::uint64_t head = (i / half) % heads, token = i / half / heads;
    if (token != made_for) {
      for (std::uint32_t q = 0; q < half; ++q) {
        std::uint32_t section = 0;
        while (section < 3 && q >= bounds[section]) ++section;
        const float position = static_cast<float>(pos[section * std::uint64_t{tokens} + token]);
        yarn_angle(position, yarn_base(q, p), yarn_ramp(q, p), 1.0f, mscale, p, c[q], sn[q]);
      }
      made_for = token;
    }
    float* h = x + (token * heads + head) * head_dim;
    const float a0 = h[pair], b0 = h[pair + half];
    h[pair] = a0 * c[pair] - b0 * sn[pair];
    h[pair + half] = a0 * sn[pair] + b0 * c[pair];
  }
}

const auto& kernel_k0808() {
  static const auto k = make_kernel("k0808", 0, 0, &k0808);
  return k;
}

const auto& kernel_k0325() {
  static const auto k = make_kernel("k0325", 0, 0, &k0325);
  return k;
}
const auto& kernel_k0322() {
  static const auto k = make_kernel("k0322", 0, 0, &k0322);
  return k;
}
const auto& kernel_k0324() {
  static const auto k = make_kernel("k0324", 0, 0, &k0324);
  return k;
}
const auto& kernel_k0327() {
  static const auto k = make_kernel("k0327", 0, 0, &k0327);
  return k;
}

Dim3 gather_grid(std::uint32_t n, std::uint32_t tokens) { return Dim3{(n + 255u) >> 8, tokens, 1}; }

}  // namespace

int launch_rope_yarn_batch(DevPtr x, DevPtr pos, std::uint32_t heads, std::uint32_t head_dim, float f0, float f1,
                           float f2, float f3, float f4, float f5, std::uint32_t tokens, StreamHandle s) {
  return rope<true>(x, pos, 0, false, heads, head_dim, YarnParams{f0, f1, f2, f3, f4, f5}, tokens, s);
}

int launch_rope_yarn_batch_norm(DevPtr x, DevPtr pos, std::uint32_t heads, std::uint32_t head_dim, float f0,
                                float f1, float f2, float f3, float f4, float f5, std::uint32_t tokens,
                                StreamHandle s) {
  return rope<false>(x, pos, 0, false, heads, head_dim, YarnParams{f0, f1, f2, f3, f4, f5}, tokens, s);
}

int launch_rope_factors_batch(DevPtr x, DevPtr pos, DevPtr factors, std::uint32_t heads, std::uint32_t head_dim,
                              float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t tokens,
                              StreamHandle s) {
  return rope<true>(x, pos, factors, true, heads, head_dim, YarnParams{f0, f1, f2, f3, f4, f5}, tokens, s);
}

int launch_rope_factors_batch_norm(DevPtr x, DevPtr pos, DevPtr factors, std::uint32_t heads,
                                   std::uint32_t head_dim, float f0, float f1, float f2, float f3, float f4, float f5,
                                   std::uint32_t tokens, StreamHandle s) {
  return rope<false>(x, pos, factors, true, heads, head_dim, YarnParams{f0, f1, f2, f3, f4, f5}, tokens, s);
}

int launch_mrope(DevPtr x, DevPtr pos, std::uint32_t tokens, std::uint32_t heads, std::uint32_t head_dim,
                 std::uint32_t rot, float f0, float f1, float f2, float f3, float f4, float f5, std::uint32_t s0,
                 std::uint32_t s1, std::uint32_t s2, std::uint32_t s3, StreamHandle s) {
  const std::uint64_t total = std::uint64_t{tokens} * (rot / 2) * heads;
  if (total == 0) return 0;
  launch_plain(kernel_k0808(), Dim3{static_cast<std::uint32_t>((total + 255) >> 8), 1, 1}, kBlock256, 0, s,
               reinterpret_cast<float*>(x), reinterpret_cast<const std::uint32_t*>(pos), tokens, heads, head_dim, rot,
               f0, f1, f2, f3, f4, f5, s0, s1, s2, s3);
  return rt::cuda_get_last_error();
}

int launch_embed_gather(DevPtr table, DevPtr id, DevPtr out, std::uint32_t n, StreamHandle s) {
  if (n == 0) return 0;
  launch_plain(kernel_k0325(), gather_grid(n, 1), kBlock256, 0, s, reinterpret_cast<const float*>(table),
               reinterpret_cast<const std::uint32_t*>(id), reinterpret_cast<float*>(out), n);
  return rt::cuda_get_last_error();
}

int launch_embed_gather_batch(DevPtr table, DevPtr ids, DevPtr out, std::uint32_t n, std::uint32_t tokens,
                              StreamHandle s) {
  if (n == 0 || tokens == 0) return 0;
  launch_plain(kernel_k0322(), gather_grid(n, tokens), kBlock256, 0, s, reinterpret_cast<const float*>(table),
               reinterpret_cast<const std::uint32_t*>(ids), reinterpret_cast<float*>(out), n);
  return rt::cuda_get_last_error();
}

int launch_embed_gather_q8(DevPtr table, DevPtr ids, DevPtr out, std::uint32_t n, std::uint32_t tokens, float scale,
                           StreamHandle s) {
  if (n == 0 || tokens == 0) return 0;
  launch_plain(kernel_k0327(), gather_grid(n, tokens), kBlock256, 0, s, reinterpret_cast<const std::uint8_t*>(table),
               reinterpret_cast<const std::uint32_t*>(ids), reinterpret_cast<float*>(out), n, scale);
  return rt::cuda_get_last_error();
}

int launch_embed_gather_bf16(DevPtr table, DevPtr ids, DevPtr out, std::uint32_t n, std::uint32_t tokens,
                             float scale, StreamHandle s) {
  if (n == 0 || tokens == 0) return 0;
  launch_plain(kernel_k0324(), gather_grid(n, tokens), kBlock256, 0, s,
               reinterpret_cast<const std::uint16_t*>(table), reinterpret_cast<const std::uint32_t*>(ids),
               reinterpret_cast<float*>(out), n, scale);
  return rt::cuda_get_last_error();
}

}  // namespace quillet::packs::cuda
