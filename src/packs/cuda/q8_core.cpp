#include "packs/cuda/q8_core.hpp"

#include <cmath>
#include <cstring>

#include "numeric/float_formats.hpp"
#include "packs/cuda/mmq_layout.hpp"

namespace quillet::packs::cuda::qcore {

namespace {

const std::uint8_t* bytes(DevPtr p) { return reinterpret_cast<const std::uint8_t*>(p); }

std::uint16_t load_u16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

float load_f32(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

std::int32_t isum32(const std::int8_t* a, const std::int8_t* b) {
  std::int32_t s = 0;
  for (int i = 0; i < 32; ++i) s += static_cast<std::int32_t>(a[i]) * b[i];
  return s;
}

}  // namespace

float quantize_run32(const float* v, std::int8_t* q) {
  constexpr float c = 1.0f / 127.0f;
  float amax = 0.0f;
  for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(v[i]));
  const float d = amax * c;
  const float inv = d == 0.0f ? 0.0f : 1.0f / d;
  for (int i = 0; i < 32; ++i) {
    const float r = std::nearbyint(v[i] * inv);
    // NaN compares false both ways and becomes 0, like a saturating cast.
    q[i] = static_cast<std::int8_t>(r >= 127.0f ? 127.0f : r <= -127.0f ? -127.0f : r == r ? r : 0.0f);
  }
  return d;
}

WeightQ8 WeightQ8::repacked(DevPtr qs, DevPtr scales, std::uint32_t k) {
  WeightQ8 w;
  w.q = bytes(qs);
  w.q_row = k;
  w.q_blk = 32;
  w.d = bytes(scales);
  w.d_row = 2ull * (k / 32);
  w.d_blk = 2;
  return w;
}

WeightQ8 WeightQ8::raw(DevPtr src, std::uint32_t k) {
  WeightQ8 w;
  const std::uint64_t row = 34ull * (k / 32);
  w.q = bytes(src) + 2;
  w.q_row = row;
  w.q_blk = 34;
  w.d = bytes(src);
  w.d_row = row;
  w.d_blk = 34;
  return w;
}

std::uint16_t WeightQ8::scale_bits(std::uint64_t n, std::uint64_t b) const {
  return load_u16(d + n * d_row + b * d_blk);
}

ActQ8 ActQ8::flat(DevPtr xq, DevPtr xs, std::uint32_t k) { return {Layout::Flat, bytes(xq), bytes(xs), k, 0}; }
ActQ8 ActQ8::flat_half(DevPtr xq, DevPtr xd, std::uint32_t k) {
  return {Layout::FlatHalf, bytes(xq), bytes(xd), k, 0};
}
ActQ8 ActQ8::mmq(DevPtr act, std::uint32_t k, std::uint32_t m) {
  return {Layout::Mmq, bytes(act), bytes(act), k, mmq_padded_rows(m)};
}

const std::int8_t* ActQ8::quants(std::uint64_t m, std::uint64_t b) const {
  if (layout == Layout::Mmq) {
    return reinterpret_cast<const std::int8_t*>(q + mmq_record_offset(b / 4, m, mp) + kMmqScalesBytes + 32 * (b % 4));
  }
  return reinterpret_cast<const std::int8_t*>(q + m * k + 32 * b);
}

float ActQ8::scale(std::uint64_t m, std::uint64_t b) const {
  switch (layout) {
    case Layout::Flat:
      return load_f32(s + 4 * (m * (k / 32) + b));
    case Layout::FlatHalf:
      return numeric::f16_to_f32(load_u16(s + 2 * (m * (k / 32) + b)));
    case Layout::Mmq:
      return load_f32(s + mmq_record_offset(b / 4, m, mp) + 4 * (b % 4));
  }
  return 0.0f;
}

void q8_q8_tile(const WeightQ8& w, const ActQ8& a, std::uint64_t n0, std::uint32_t nn, std::uint64_t m0,
                std::uint32_t mm, std::uint32_t b0, std::uint32_t b1, const Out& out) {
  for (std::uint32_t i = 0; i < mm; ++i) {
    const std::uint64_t m = m0 + i;
    for (std::uint32_t j = 0; j < nn; ++j) {
      const std::uint64_t n = n0 + j;
      float acc = 0.0f;
      for (std::uint32_t b = b0; b < b1; ++b) {
        const float s = numeric::f16_to_f32(w.scale_bits(n, b)) * a.scale(m, b);
        acc = std::fma(static_cast<float>(isum32(w.quants(n, b), a.quants(m, b))), s, acc);
      }
      out.p[i * out.ld + j] = out.bias != nullptr ? acc + out.bias[n] : acc;
    }
  }
}

float q8_f32_dot(const WeightQ8& w, std::uint64_t n, const float* x, std::uint32_t blocks) {
  float lanes[32] = {};
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const float d = numeric::f16_to_f32(w.scale_bits(n, b));
    const std::int8_t* q = w.quants(n, b);
    const float* xb = x + 32ull * b;
    for (int i = 0; i < 32; ++i) lanes[i] = std::fma(d * static_cast<float>(q[i]), xb[i], lanes[i]);
  }
  for (int width = 16; width >= 1; width /= 2)
    for (int j = 0; j < width; ++j) lanes[j] += lanes[j + width];
  return lanes[0];
}

void q8_f32_tile(const WeightQ8& w, const float* x, std::uint64_t ldx, std::uint64_t n0, std::uint32_t nn,
                 std::uint64_t m0, std::uint32_t mm, std::uint32_t blocks, const Out& out) {
  for (std::uint32_t j = 0; j < nn; ++j) {
    const std::uint64_t n = n0 + j;
    for (std::uint32_t i = 0; i < mm; ++i) {
      const float v = q8_f32_dot(w, n, x + (m0 + i) * ldx, blocks);
      out.p[i * out.ld + j] = out.bias != nullptr ? v + out.bias[n] : v;
    }
  }
}

}  // namespace quillet::packs::cuda::qcore
