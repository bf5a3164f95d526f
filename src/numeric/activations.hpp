#pragma once
// Host references of the activation and FP8 plane formats that the matrix
// kernels read, for checking device kernels and for host stand-ins:
//   Q8 activations: signed 8-bit quants with one f32 scale per 32 values.
//   MXFP8 planes ("f8w", block-scaled E4M3): one E4M3 byte per value, one
//     UE8M0 byte per 32 values; value = E4M3(q) * 2^(e - 127).
//   Row-scaled E4M3 ("f8row"): one E4M3 byte per value, one f32 per row.
//   NVFP4 activations: the NVFP4 planes (numeric/nvfp4.hpp) without a
//     global scale; value = E2M1(code) * E4M3(scale).
// Same calling rules as the block codecs: exact plane sizes, whole blocks,
// finite inputs; misuse is refused with a CodecError.
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <limits>
#include <span>

#include "numeric/blocks.hpp"
#include "numeric/float_formats.hpp"

namespace quillet::numeric {

// The Q8 activation rule, bit for bit: per run of 32 values, d = amax * c
// with c = 1/127 rounded to f32 (a multiplication, not a division), inv =
// 1/d (0 when d is 0), q = round-half-even(v * inv) clamped to +-127.
// `quants` holds in.size() values and `scales` in.size() / 32.
[[nodiscard]] CodecResult quantize_q8_activations(std::span<const float> in, std::span<std::int8_t> quants,
                                                  std::span<float> scales);
[[nodiscard]] CodecResult dequantize_q8_activations(std::span<const std::int8_t> quants,
                                                    std::span<const float> scales, std::span<float> out);

// The E4M3 scale rules, shared by these references and the pack's kernels.
// `amax` is the largest finite magnitude of a block or row: NaN elements
// encode as NaN and infinities saturate to +-448 without widening the scale.
[[nodiscard]] inline float finite_max_abs(const float* x, std::size_t n) noexcept {
  float m = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    m = a <= std::numeric_limits<float>::max() && a > m ? a : m;
  }
  return m;
}
// UE8M0 byte of a 32-value block by the OCP Microscaling rule: the shared
// exponent floor(log2(amax)) - 8 (8 being the exponent of E4M3's largest
// power of two), biased by 127 and clamped to the byte; byte 0 for an
// all-zero block. Magnitudes in (448, 512) x 2^shared saturate to 448.
[[nodiscard]] inline std::uint8_t mxfp8_block_exponent(float amax) noexcept {
  if (!(amax > 0.0f)) return 0;
  const int e = std::ilogb(amax) - 8 + 127;
  return static_cast<std::uint8_t>(e < 0 ? 0 : (e > 255 ? 255 : e));
}
// f32 row scale: amax / 448, 1 for an all-zero row; never 0, so a row whose
// amax / 448 underflows still divides to finite (saturated) values.
[[nodiscard]] inline float e4m3_row_scale(float amax) noexcept {
  if (amax == 0.0f) return 1.0f;
  return std::fmax(amax / e4m3_max, std::numeric_limits<float>::denorm_min());
}

// Block scale: the smallest power of two that brings the block's largest
// magnitude to at most 448; values round to nearest even E4M3.
[[nodiscard]] CodecResult quantize_mxfp8(std::span<const float> in, std::span<std::uint8_t> values,
                                         std::span<std::uint8_t> scales);
[[nodiscard]] CodecResult dequantize_mxfp8(std::span<const std::uint8_t> values, std::span<const std::uint8_t> scales,
                                           std::span<float> out);

// Row scale: the row's largest magnitude / 448 (1 for an all-zero row).
// in.size() must be a multiple of `cols` (cols > 0).
[[nodiscard]] CodecResult quantize_e4m3_rows(std::span<const float> in, std::size_t cols,
                                             std::span<std::uint8_t> values, std::span<float> row_scales);
[[nodiscard]] CodecResult dequantize_e4m3_rows(std::span<const std::uint8_t> values, std::span<const float> row_scales,
                                               std::span<float> out);

// NVFP4 activation: per 16 values an E4M3 scale rounded up from the block's
// largest magnitude / 6 (saturating at 448, so blocks beyond 2688 clip).
// Decode with dequantize_nvfp4(data, scales, 1.0f, out).
[[nodiscard]] CodecResult quantize_nvfp4_activations(std::span<const float> in, std::span<std::uint8_t> data,
                                                     std::span<std::uint8_t> scales);

}  // namespace quillet::numeric
