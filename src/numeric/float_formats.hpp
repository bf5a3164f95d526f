#pragma once
// Scalar conversions between f32 and the narrow number formats that weights,
// activations and block scales use: IEEE half (f16), bfloat16, FP8 E4M3
// (OCP, saturating), UE8M0 power-of-two scales, E2M1 4-bit floats and TF32.
//
// Every narrowing rounds to nearest, ties to even. Widening is exact.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "numeric/codec_error.hpp"
#include "simd/vec.hpp"

namespace quillet::numeric {

// ---- IEEE 754 binary16 -------------------------------------------------

// Exact widening: subnormals, infinities and NaN payloads are kept.
[[nodiscard]] inline float f16_to_f32(std::uint16_t h) noexcept { return simd::f16_to_f32(h); }

// Round to nearest even. Magnitudes from 65520 up become infinity; tiny
// values become subnormals or zero; NaN stays NaN with the top payload bits
// kept and the quiet bit set.
[[nodiscard]] inline std::uint16_t f32_to_f16(float f) noexcept { return simd::f32_to_f16(f); }

// True when f is finite but f32_to_f16(f) is infinite.
[[nodiscard]] inline bool f16_overflows(float f) noexcept {
  const std::uint32_t a = std::bit_cast<std::uint32_t>(f) & 0x7FFFFFFFu;
  return a >= 0x477FF000u && a < 0x7F800000u;
}

// Narrows a plane and counts the finite inputs that became infinite; every
// value is written either way. `out` must be exactly as long as `in`.
[[nodiscard]] std::expected<std::size_t, CodecError> f32_to_f16(std::span<const float> in,
                                                               std::span<std::uint16_t> out);
[[nodiscard]] std::expected<void, CodecError> f16_to_f32(std::span<const std::uint16_t> in,
                                                        std::span<float> out);

// ---- bfloat16 -----------------------------------------------------------

[[nodiscard]] inline float bf16_to_f32(std::uint16_t b) noexcept { return simd::bf16_to_f32(b); }

// Round to nearest even; overflow rounds to infinity as IEEE does; NaN stays
// NaN with its top payload bits and the quiet bit set.
[[nodiscard]] inline std::uint16_t f32_to_bf16(float f) noexcept { return simd::f32_to_bf16(f); }

// ---- FP8 E4M3 (OCP "FN": bias 7, no infinities, S.1111.111 is NaN) -----

inline constexpr float e4m3_max = 448.0f;

[[nodiscard]] float e4m3_to_f32(std::uint8_t code) noexcept;

// Saturating: magnitudes above 448 (infinities too) become +-448; NaN
// becomes the NaN code with the input's sign.
[[nodiscard]] std::uint8_t f32_to_e4m3(float f) noexcept;

// ---- UE8M0: an unsigned power-of-two scale 2^(e - 127) -------------------

// 2^(e - 127) for every byte: 0 is 2^-127 (a subnormal f32) and 0xFF is
// 2^128, which overflows to +infinity. (OCP Microscaling reserves 0xFF for
// NaN; GGUF MXFP4 blocks treat it as the power of two, and so does this.)
[[nodiscard]] inline float ue8m0_to_f32(std::uint8_t e) noexcept {
  if (e == 0xFFu) return std::bit_cast<float>(0x7F800000u);
  if (e == 0) return std::bit_cast<float>(0x00400000u);
  return std::bit_cast<float>(static_cast<std::uint32_t>(e) << 23);
}

// Half the scale, 2^(e - 128), finite for every byte. Decoders multiply it
// by twice the element value (an exact doubling) so that a block with scale
// byte 0xFF still yields its finite values.
[[nodiscard]] inline float ue8m0_half_to_f32(std::uint8_t e) noexcept {
  if (e < 2) return std::bit_cast<float>(0x00200000u << e);
  return std::bit_cast<float>(static_cast<std::uint32_t>(e - 1u) << 23);
}

// Smallest scale 2^(e-127) that is >= x, clamped to [2^-127, 2^127].
// Zero, negative and NaN inputs give 0 (2^-127).
[[nodiscard]] std::uint8_t ue8m0_ceil(float x) noexcept;

// ---- E2M1: sign bit 3, exponent bits 2-1 (bias 1), mantissa bit 0 -------

inline constexpr float e2m1_max = 6.0f;

[[nodiscard]] inline float e2m1_to_f32(std::uint8_t code) noexcept {
  static constexpr float kValues[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                        -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};
  return kValues[code & 0xFu];
}

// Saturating at +-6; NaN gives code 0 (E2M1 has no NaN).
[[nodiscard]] std::uint8_t f32_to_e2m1(float f) noexcept;

// ---- TF32: f32 with a 10-bit mantissa -------------------------------------

// Round to nearest even at the TF32 precision; the result is an f32 whose low
// 13 mantissa bits are zero. NaN stays a quiet NaN, overflow gives infinity.
[[nodiscard]] inline float round_to_tf32(float f) noexcept {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) return std::bit_cast<float>((x | 0x00400000u) & ~0x1FFFu);
  return std::bit_cast<float>((x + 0xFFFu + ((x >> 13) & 1u)) & ~0x1FFFu);
}

// x ~= hi + lo with both parts in TF32, for three-product emulation of f32.
struct Tf32Split {
  float hi;
  float lo;
};
[[nodiscard]] inline Tf32Split split_tf32(float f) noexcept {
  const float hi = round_to_tf32(f);
  return {hi, round_to_tf32(f - hi)};
}

// ---- Little-endian byte planes ------------------------------------------

// Element decoders for raw tensor bytes: one value per whole element, any
// alignment, trailing bytes that do not fill an element ignored.
[[nodiscard]] std::vector<float> decode_f32_bytes(std::span<const std::uint8_t> in);
[[nodiscard]] std::vector<float> decode_f16_bytes(std::span<const std::uint8_t> in);
[[nodiscard]] std::vector<float> decode_bf16_bytes(std::span<const std::uint8_t> in);

// Encoders for host payloads (4, 2 and 2 bytes per value).
[[nodiscard]] std::vector<std::uint8_t> encode_f32_bytes(std::span<const float> in);
[[nodiscard]] std::vector<std::uint8_t> encode_f16_bytes(std::span<const float> in);
[[nodiscard]] std::vector<std::uint8_t> encode_bf16_bytes(std::span<const float> in);

}  // namespace quillet::numeric
