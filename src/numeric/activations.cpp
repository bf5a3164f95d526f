#include "numeric/activations.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "numeric/codec_checks.hpp"
#include "numeric/float_formats.hpp"

namespace quillet::numeric {

namespace {

std::expected<std::size_t, CodecError> check_scaled(const char* format, std::size_t block, std::size_t values,
                                                    std::size_t codes, std::size_t scales) {
  if (values % block != 0) {
    return detail::codec_error(format, std::to_string(values) + " values is not a multiple of the block size " +
                                           std::to_string(block));
  }
  if (codes != values || scales != values / block) {
    return detail::codec_error(format, "planes of " + std::to_string(codes) + " values and " +
                                           std::to_string(scales) + " scales do not fit " + std::to_string(values) +
                                           " values (want " + std::to_string(values) + " and " +
                                           std::to_string(values / block) + ")");
  }
  return values / block;
}

}  // namespace

CodecResult quantize_q8_activations(std::span<const float> in, std::span<std::int8_t> quants,
                                    std::span<float> scales) {
  auto blocks = check_scaled("q8", 32, in.size(), quants.size(), scales.size());
  if (!blocks) return std::unexpected(blocks.error());
  if (auto ok = detail::check_finite("q8", in); !ok) return ok;
  constexpr float c = 1.0f / 127.0f;
  for (std::size_t b = 0; b < *blocks; ++b) {
    const float* x = in.data() + 32 * b;
    const float d = detail::max_abs(x, 32) * c;
    const float inv = d == 0.0f ? 0.0f : 1.0f / d;
    scales[b] = d;
    for (std::size_t i = 0; i < 32; ++i) {
      quants[32 * b + i] = static_cast<std::int8_t>(std::clamp(std::nearbyint(x[i] * inv), -127.0f, 127.0f));
    }
  }
  return {};
}

CodecResult dequantize_q8_activations(std::span<const std::int8_t> quants, std::span<const float> scales,
                                      std::span<float> out) {
  auto blocks = check_scaled("q8", 32, out.size(), quants.size(), scales.size());
  if (!blocks) return std::unexpected(blocks.error());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = scales[i / 32] * static_cast<float>(quants[i]);
  return {};
}

CodecResult quantize_mxfp8(std::span<const float> in, std::span<std::uint8_t> values,
                           std::span<std::uint8_t> scales) {
  auto blocks = check_scaled("mxfp8", 32, in.size(), values.size(), scales.size());
  if (!blocks) return std::unexpected(blocks.error());
  if (auto ok = detail::check_finite("mxfp8", in); !ok) return ok;
  for (std::size_t b = 0; b < *blocks; ++b) {
    const float* x = in.data() + 32 * b;
    const std::uint8_t e = ue8m0_ceil(detail::max_abs(x, 32) / e4m3_max);
    const float s = ue8m0_to_f32(e);
    scales[b] = e;
    for (std::size_t i = 0; i < 32; ++i) values[32 * b + i] = f32_to_e4m3(x[i] / s);
  }
  return {};
}

CodecResult dequantize_mxfp8(std::span<const std::uint8_t> values, std::span<const std::uint8_t> scales,
                             std::span<float> out) {
  auto blocks = check_scaled("mxfp8", 32, out.size(), values.size(), scales.size());
  if (!blocks) return std::unexpected(blocks.error());
  // Twice the element (exact) times half the scale keeps scale byte 0xFF finite.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = (2.0f * e4m3_to_f32(values[i])) * ue8m0_half_to_f32(scales[i / 32]);
  }
  return {};
}

CodecResult quantize_e4m3_rows(std::span<const float> in, std::size_t cols, std::span<std::uint8_t> values,
                               std::span<float> row_scales) {
  if (cols == 0) return detail::codec_error("e4m3 rows", "a row of 0 values");
  auto rows = check_scaled("e4m3 rows", cols, in.size(), values.size(), row_scales.size());
  if (!rows) return std::unexpected(rows.error());
  if (auto ok = detail::check_finite("e4m3 rows", in); !ok) return ok;
  for (std::size_t r = 0; r < *rows; ++r) {
    const float* x = in.data() + r * cols;
    const float s = e4m3_row_scale(detail::max_abs(x, cols));
    row_scales[r] = s;
    for (std::size_t i = 0; i < cols; ++i) values[r * cols + i] = f32_to_e4m3(x[i] / s);
  }
  return {};
}

CodecResult dequantize_e4m3_rows(std::span<const std::uint8_t> values, std::span<const float> row_scales,
                                 std::span<float> out) {
  if (row_scales.empty()) {
    if (!out.empty() || !values.empty()) return detail::codec_error("e4m3 rows", "values without row scales");
    return {};
  }
  const std::size_t cols = out.size() / row_scales.size();
  if (cols == 0 || cols * row_scales.size() != out.size() || values.size() != out.size()) {
    return detail::codec_error("e4m3 rows", "planes of " + std::to_string(values.size()) + " values and " +
                                                std::to_string(row_scales.size()) + " row scales do not fit " +
                                                std::to_string(out.size()) + " outputs");
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = e4m3_to_f32(values[i]) * row_scales[i / cols];
  return {};
}

}  // namespace quillet::numeric
