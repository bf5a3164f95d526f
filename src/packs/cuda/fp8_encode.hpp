#pragma once
// E4M3 encoding of one scale block or one row, shared by the FP8 weight
// conversions, activation quantizers and fused norms. Scale rules are the
// numeric library's: numeric::mxfp8_block_exponent (UE8M0 per 32 values) and
// numeric::e4m3_row_scale (f32 per row).
#include <cstdint>

#include "numeric/activations.hpp"
#include "numeric/float_formats.hpp"

namespace quillet::packs::cuda::fp8 {

// m <= 32 values (a partial last block has fewer) under one UE8M0 byte.
inline void encode_mx_block(const float* v, std::uint32_t m, std::uint8_t* q, std::uint8_t* scale) {
  const std::uint8_t e = numeric::mxfp8_block_exponent(numeric::finite_max_abs(v, m));
  // 1 / 2^(e - 127) is exact for every byte the rule gives, so the product
  // rounds as the division would.
  const float inv = 1.0f / numeric::ue8m0_to_f32(e);
  *scale = e;
  for (std::uint32_t i = 0; i < m; ++i) q[i] = numeric::f32_to_e4m3(v[i] * inv);
}

// Values divided by a row's (or block's) f32 scale.
inline void encode_scaled(const float* v, std::uint64_t n, float s, std::uint8_t* q) {
  for (std::uint64_t i = 0; i < n; ++i) q[i] = numeric::f32_to_e4m3(v[i] / s);
}

}  // namespace quillet::packs::cuda::fp8
