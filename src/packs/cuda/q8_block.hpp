#pragma once
// The 8-bit activation rule of the host kernels, per run of 32 values:
// d = amax * c with c = 1/127 rounded to f32 (a multiplication, not a
// division), inv = 1/d (0 when d is 0), q = round-half-even(v * inv)
// clamped to +-127. A NaN value does not raise amax and quantizes to 0.
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillet::packs::cuda {

inline void quantize_q8_block(const float* v, std::int8_t* q, float* d) {
  float amax = 0.0f;
  for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(v[i]));
  const float scale = amax * (1.0f / 127.0f);
  const float inv = scale == 0.0f ? 0.0f : 1.0f / scale;
  *d = scale;
  for (int i = 0; i < 32; ++i) {
    const float x = std::nearbyint(v[i] * inv);
    q[i] = static_cast<std::int8_t>(std::isnan(x) ? 0.0f : std::clamp(x, -127.0f, 127.0f));
  }
}

// A row of n values (n a multiple of 32) into n quants and n / 32 scales.
inline void quantize_q8_row(const float* v, std::uint32_t n, std::int8_t* q, float* d) {
  for (std::uint32_t b = 0; b < n / 32; ++b) quantize_q8_block(v + 32 * b, q + 32 * b, d + b);
}

}  // namespace quillet::packs::cuda
