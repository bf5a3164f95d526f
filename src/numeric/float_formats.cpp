#include "numeric/float_formats.hpp"

#include <cstring>
#include <string>

namespace quillet::numeric {

std::expected<std::size_t, CodecError> f32_to_f16(std::span<const float> in,
                                                  std::span<std::uint16_t> out) {
  if (in.size() != out.size()) {
    return std::unexpected(CodecError{"f16: output holds " + std::to_string(out.size()) +
                                      " values for " + std::to_string(in.size()) + " inputs"});
  }
  simd::f32_to_f16(out.data(), in.data(), in.size());
  std::size_t overflow = 0;
  for (float f : in) overflow += f16_overflows(f) ? 1 : 0;
  return overflow;
}

std::expected<void, CodecError> f16_to_f32(std::span<const std::uint16_t> in, std::span<float> out) {
  if (in.size() != out.size()) {
    return std::unexpected(CodecError{"f16: output holds " + std::to_string(out.size()) +
                                      " values for " + std::to_string(in.size()) + " inputs"});
  }
  simd::f16_to_f32(out.data(), in.data(), in.size());
  return {};
}

float e4m3_to_f32(std::uint8_t code) noexcept {
  const bool neg = (code & 0x80u) != 0;
  const std::uint32_t exp = (code >> 3) & 0xFu;
  const std::uint32_t mant = code & 0x7u;
  float mag;
  if (exp == 0xFu && mant == 0x7u) {
    mag = std::bit_cast<float>(0x7FC00000u);
  } else if (exp == 0) {
    mag = static_cast<float>(mant) * 0x1p-9f;
  } else {
    mag = std::bit_cast<float>(((exp + 120u) << 23) | (mant << 20));
  }
  return neg ? -mag : mag;
}

std::uint8_t f32_to_e4m3(float f) noexcept {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const auto sign = static_cast<std::uint8_t>((x >> 24) & 0x80u);
  const std::uint32_t a = x & 0x7FFFFFFFu;
  if (a > 0x7F800000u) return static_cast<std::uint8_t>(sign | 0x7Fu);
  if (a >= 0x43E00000u) return static_cast<std::uint8_t>(sign | 0x7Eu);  // >= 448, inf too
  if (a < 0x3C800000u) {
    // Below 2^-6: subnormal E4M3, units of 2^-9. Unit 8 is the smallest
    // normal, whose encoding is 0x08 as well.
    const float units = std::bit_cast<float>(a) * 512.0f;  // exact scaling
    auto q = static_cast<std::uint32_t>(units);
    const float rem = units - static_cast<float>(q);
    if (rem > 0.5f || (rem == 0.5f && (q & 1u))) ++q;
    return static_cast<std::uint8_t>(sign | q);
  }
  // Normal: keep 3 mantissa bits, round the 20 dropped bits to even, rebias.
  const std::uint32_t r = (a + 0x7FFFFu + ((a >> 20) & 1u)) >> 20;  // exp:mant with bias 127
  std::uint32_t code = r - (120u << 3);
  if (code > 0x7Eu) code = 0x7Eu;  // 464 and up would round to the NaN pattern
  return static_cast<std::uint8_t>(sign | code);
}

std::uint8_t ue8m0_ceil(float x) noexcept {
  if (!(x > 0.0f)) return 0;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
  const std::uint32_t e = bits >> 23;
  const std::uint32_t mant = bits & 0x7FFFFFu;
  if (e == 0) return mant <= 0x400000u ? 0 : 1;  // subnormal: <= 2^-127 or not
  const std::uint32_t up = e + (mant != 0 ? 1u : 0u);
  return static_cast<std::uint8_t>(up > 254u ? 254u : up);
}

std::uint8_t f32_to_e2m1(float f) noexcept {
  if (f != f) return 0;
  const bool neg = (std::bit_cast<std::uint32_t>(f) >> 31) != 0;
  const float a = neg ? -f : f;
  std::uint8_t code;
  // Midpoints between neighbours; a tie goes to the even code.
  if (a <= 0.25f) code = 0;
  else if (a < 0.75f) code = 1;
  else if (a <= 1.25f) code = 2;
  else if (a < 1.75f) code = 3;
  else if (a <= 2.5f) code = 4;
  else if (a < 3.5f) code = 5;
  else if (a <= 5.0f) code = 6;
  else code = 7;
  return static_cast<std::uint8_t>(code | (neg ? 0x8u : 0u));
}

namespace {

std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t load_le16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void store_le16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::vector<float> decode_f32_bytes(std::span<const std::uint8_t> in) {
  std::vector<float> out(in.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(load_le32(&in[4 * i]));
  return out;
}

std::vector<float> decode_f16_bytes(std::span<const std::uint8_t> in) {
  std::vector<float> out(in.size() / 2);
  // Software only: the processor's widening quiets signalling NaNs, and
  // this decoder keeps every bit.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = f16_to_f32(load_le16(&in[2 * i]));
  return out;
}

std::vector<float> decode_bf16_bytes(std::span<const std::uint8_t> in) {
  std::vector<float> out(in.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = bf16_to_f32(load_le16(&in[2 * i]));
  return out;
}

std::vector<std::uint8_t> encode_f32_bytes(std::span<const float> in) {
  std::vector<std::uint8_t> out(in.size() * 4);
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto v = std::bit_cast<std::uint32_t>(in[i]);
    store_le16(&out[4 * i], static_cast<std::uint16_t>(v));
    store_le16(&out[4 * i + 2], static_cast<std::uint16_t>(v >> 16));
  }
  return out;
}

std::vector<std::uint8_t> encode_f16_bytes(std::span<const float> in) {
  std::vector<std::uint16_t> halves(in.size());
  (void)f32_to_f16(in, halves);  // sizes match by construction
  std::vector<std::uint8_t> out(in.size() * 2);
  for (std::size_t i = 0; i < in.size(); ++i) store_le16(&out[2 * i], halves[i]);
  return out;
}

std::vector<std::uint8_t> encode_bf16_bytes(std::span<const float> in) {
  std::vector<std::uint8_t> out(in.size() * 2);
  for (std::size_t i = 0; i < in.size(); ++i) store_le16(&out[2 * i], f32_to_bf16(in[i]));
  return out;
}

}  // namespace quillet::numeric
