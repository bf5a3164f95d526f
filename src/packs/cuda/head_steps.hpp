#pragma once
// The per-head steps of the fused norm, rotary and append kernels (one warp
// a head item): what happens to a head before it is stored, reading and
// writing heads of f32, f16 or bf16 rows, and the warp-item walk of a block.
// Shared by kv_append.cpp and nra_rows.cpp so fused forms store the same
// bytes as the separate launchers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/ops_launchers.hpp"
#include "platform/cuda/runtime.hpp"
#include "simd/vec.hpp"

namespace quillet::packs::cuda::head_steps {

using platform::cuda::BlockRange;
using platform::cuda::Dim3;

// What happens to one head before it is stored.
struct HeadStep {
  bool norm = false;
  const float* weight = nullptr;  // null: unit weight
  float eps = 0.0f;
  bool rotate = false;
  bool neox = true;
  const float* factors = nullptr;    // frequency divisors (YaRN form)
  const float* angular = nullptr;    // angle = pos x angular[i] (table form) instead of YaRN
  YarnParams yarn{};
  std::uint32_t rot_dims = 0;  // 0: all
  float post_scale = 1.0f;
};

inline void apply(float* h, std::uint32_t d, std::uint32_t pos, const HeadStep& st) {
  if (st.norm) rms_norm_row(h, st.weight, h, d, st.eps);
  if (st.rotate) {
    const std::uint32_t rot = st.rot_dims == 0 ? d : std::min(st.rot_dims, d), half = rot / 2;
    if (st.angular != nullptr) {
      for (std::uint32_t i = 0; i < half; ++i) {
        float& a = st.neox ? h[i] : h[2 * i];
        float& b = st.neox ? h[i + half] : h[2 * i + 1];
        const float th = static_cast<float>(pos) * st.angular[i];
        const float c = std::cos(th), s = std::sin(th), a0 = a, b0 = b;
        a = a0 * c - b0 * s;
        b = a0 * s + b0 * c;
      }
    } else {
      // yarn_rotate's angles, made once per position for all heads of a token.
      YarnAngles angles(st.yarn, st.factors, half);
      angles.at(static_cast<float>(pos));
      if (st.neox) {
        simd::rotate(h, h + half, angles.cos(), angles.sin(), half);
      } else {
        simd::rotate_interleaved(h, angles.cos(), angles.sin(), half);
      }
    }
  }
  if (st.post_scale != 1.0f)
    for (std::uint32_t i = 0; i < d; ++i) h[i] *= st.post_scale;
}

// Reads one head of f32 or bf16 activations into a float buffer.
inline void read_head(const void* src, bool bf16, std::uint64_t at, std::uint32_t d, float* dst) {
  if (bf16) {
    const auto* s = static_cast<const std::uint16_t*>(src) + at;
    for (std::uint32_t i = 0; i < d; ++i) dst[i] = numeric::bf16_to_f32(s[i]);
  } else {
    std::memcpy(dst, static_cast<const float*>(src) + at, sizeof(float) * d);
  }
}

inline void write_head(void* dst, int kind, std::uint64_t at, std::uint32_t d, const float* src) {
  // kind: 0 f32, 1 f16, 2 bf16
  if (kind == 0) {
    std::memcpy(static_cast<float*>(dst) + at, src, sizeof(float) * d);
  } else if (kind == 1) {
    auto* o = static_cast<std::uint16_t*>(dst) + at;
    for (std::uint32_t i = 0; i < d; ++i) o[i] = numeric::f32_to_f16(src[i]);
  } else {
    auto* o = static_cast<std::uint16_t*>(dst) + at;
    for (std::uint32_t i = 0; i < d; ++i) o[i] = numeric::f32_to_bf16(src[i]);
  }
}

inline float* head_buffer(std::uint32_t d) {
  thread_local std::vector<float> buf;
  if (buf.size() < d) buf.resize(d);
  return buf.data();
}

// Warp items of a block: [b x 8, b x 8 + 8) clipped to `items`.
template <class Fn>
inline void for_items(const BlockRange& r, std::uint64_t items, Fn fn) {
  const std::uint64_t per = std::max<std::uint64_t>(1, r.threads() / 32);
  for (std::uint64_t b = r.begin; b < r.end; ++b)
    for (std::uint64_t w = b * per; w < std::min(items, (b + 1) * per); ++w) fn(w);
}

inline Dim3 warp_grid(std::uint64_t items) { return Dim3{static_cast<std::uint32_t>((items + 7) >> 3), 1, 1}; }

struct QlRopeArgs {
  float theta_scale, freq_scale, corr_low, corr_high, ext_factor, attn_factor;
};
inline YarnParams yarn_of(const QlRopeArgs& r) {
  return YarnParams{r.theta_scale, r.freq_scale, r.corr_low, r.corr_high, r.ext_factor, r.attn_factor};
}

}  // namespace quillet::packs::cuda::head_steps
