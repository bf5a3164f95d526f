#pragma once
// Test helpers of the matrix-product families: random Q8_0 weights in raw
// and repacked form, Q8 activations, and host references that follow the
// numeric contract of q8_core.hpp and gemm_core.hpp step for step, plus plain
// double-precision products to check those contracts against the maths.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "numeric/activations.hpp"
#include "numeric/blocks.hpp"
#include "numeric/float_formats.hpp"
#include "packs/cuda/mmq_layout.hpp"
#include "packs/cuda/ops_test_support.hpp"

namespace quillet::packs::cuda::test {

struct Q8Weight {
  std::uint32_t k = 0, n = 0;
  std::vector<std::uint8_t> raw;  // GGUF blocks
  std::vector<std::int8_t> qs;    // repacked planes
  std::vector<std::uint16_t> d;

  float scale(std::uint64_t row, std::uint64_t b) const { return numeric::f16_to_f32(d[row * (k / 32) + b]); }
  float value(std::uint64_t row, std::uint64_t i) const { return scale(row, i / 32) * qs[row * k + i]; }
};

inline Q8Weight random_q8_weight(std::uint32_t k, std::uint32_t n, std::uint32_t seed) {
  Q8Weight w;
  w.k = k;
  w.n = n;
  const std::uint64_t blocks = std::uint64_t{k} / 32 * n;
  auto values = random_floats(blocks * 32, seed, -1.5f, 1.5f);
  w.raw.resize(blocks * 34);
  EXPECT_TRUE(numeric::quantize_q8_0(values, w.raw).has_value());
  w.qs.resize(blocks * 32);
  w.d.resize(blocks);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    std::memcpy(&w.d[b], &w.raw[34 * b], 2);
    std::memcpy(&w.qs[32 * b], &w.raw[34 * b + 2], 32);
  }
  return w;
}

struct Q8Act {
  std::uint32_t k = 0, m = 0;
  std::vector<float> x;
  std::vector<std::int8_t> q;
  std::vector<float> s;
};

inline Q8Act random_q8_act(std::uint32_t k, std::uint32_t m, std::uint32_t seed) {
  Q8Act a;
  a.k = k;
  a.m = m;
  a.x = random_floats(std::uint64_t{k} * m, seed);
  a.q.resize(a.x.size());
  a.s.resize(a.x.size() / 32);
  EXPECT_TRUE(numeric::quantize_q8_activations(a.x, a.q, a.s).has_value());
  return a;
}

// The exact int8 form: fma(float(isum_b), d_w * s_a, acc) over blocks b0..b1.
inline float ref_q8_q8(const Q8Weight& w, std::uint64_t row, const Q8Act& a, std::uint64_t m, std::uint32_t b0,
                       std::uint32_t b1) {
  float acc = 0.0f;
  for (std::uint32_t b = b0; b < b1; ++b) {
    std::int32_t isum = 0;
    for (int i = 0; i < 32; ++i)
      isum += w.qs[row * w.k + 32 * b + i] * a.q[m * a.k + 32 * b + i];
    acc = std::fma(static_cast<float>(isum), w.scale(row, b) * a.s[m * (a.k / 32) + b], acc);
  }
  return acc;
}

// The lane dot of the float products (16 lanes, fused, halving combine).
inline float ref_lane_dot(const float* w, const float* x, std::uint64_t k) {
  float lanes[16] = {};
  for (std::uint64_t i = 0; i < k; ++i) lanes[i % 16] = std::fma(w[i], x[i], lanes[i % 16]);
  for (int width = 8; width >= 1; width /= 2)
    for (int j = 0; j < width; ++j) lanes[j] += lanes[j + width];
  return lanes[0];
}

inline float ref_q8_f32(const Q8Weight& w, std::uint64_t row, const float* x) {
  std::vector<float> deq(w.k);
  for (std::uint32_t i = 0; i < w.k; ++i) deq[i] = w.value(row, i);
  return ref_lane_dot(deq.data(), x, w.k);
}

// Plain double-precision dot of dequantized weights with x.
inline double plain_q8_dot(const Q8Weight& w, std::uint64_t row, const float* x) {
  double s = 0.0;
  for (std::uint32_t i = 0; i < w.k; ++i) s += static_cast<double>(w.value(row, i)) * x[i];
  return s;
}

// |got - want| within a relative bound of the row's magnitude.
inline void expect_close(float got, double want, double scale, const char* what) {
  EXPECT_NEAR(got, want, 1e-4 * scale + 1e-5) << what;
}

}  // namespace quillet::packs::cuda::test
