#pragma once
// Scalar statements of the E4M3 scale rules for the FP8 launcher tests,
// written apart from the kernels: block exponent floor(log2(amax)) - 8 over
// the finite magnitudes (byte 0 for a zero run), row scale amax / 448 (1 for
// a zero row); values divided by the scale, rounded to nearest even and
// saturated at 448. A last block may be partial.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "numeric/float_formats.hpp"

namespace quillet::packs::cuda::test {

inline float ref_amax(const float* v, std::size_t n) {
  float m = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(v[i])) m = std::max(m, std::fabs(v[i]));
  return m;
}

inline void ref_blocks(const std::vector<float>& v, std::vector<std::uint8_t>& q, std::vector<std::uint8_t>& s) {
  q.assign(v.size(), 0);
  s.assign((v.size() + 31) / 32, 0);
  for (std::size_t b = 0; b < s.size(); ++b) {
    const std::size_t m = std::min<std::size_t>(32, v.size() - 32 * b);
    const float amax = ref_amax(&v[32 * b], m);
    int exp = 0;
    (void)std::frexp(amax, &exp);  // amax = f * 2^exp, f in [0.5, 1)
    s[b] = amax == 0 ? 0 : static_cast<std::uint8_t>(std::max(exp - 1 - 8 + 127, 0));
    for (std::size_t i = 0; i < m; ++i)
      q[32 * b + i] = numeric::f32_to_e4m3(v[32 * b + i] / std::ldexp(1.0f, s[b] - 127));
  }
}

inline void ref_rows(const std::vector<float>& v, std::size_t cols, std::vector<std::uint8_t>& q,
                     std::vector<float>& s) {
  q.assign(v.size(), 0);
  s.assign(v.size() / cols, 0);
  for (std::size_t r = 0; r < s.size(); ++r) {
    const float amax = ref_amax(&v[r * cols], cols);
    s[r] = amax == 0 ? 1.0f : amax / 448.0f;
    for (std::size_t i = 0; i < cols; ++i) q[r * cols + i] = numeric::f32_to_e4m3(v[r * cols + i] / s[r]);
  }
}

}  // namespace quillet::packs::cuda::test
