#pragma once
// Test operands of the FP8 products: one random E4M3 weight held as every
// image the products read (f8w, lin, lin_r, bs, f8row, f8t), E4M3
// activations (block or row scaled), and the double product of the decoded
// operands with the bound the checks use.
//
// Tolerance: |got - ref| <= 2^-18 * sum |w * x| (f32 accumulation of K terms
// in lanes and chunks stays far inside it) plus 1e-30.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/fp8_layout.hpp"

namespace quillet::packs::cuda::test {

inline std::uint8_t random_e4m3(std::mt19937& rng) {
  for (;;) {
    const auto c = static_cast<std::uint8_t>(rng() & 0xFF);
    if ((c & 0x7F) != 0x7F) return c;
  }
}

struct F8TestWeight {
  std::uint32_t k = 0, n = 0;
  std::vector<std::uint8_t> q;       // n x k codes
  std::vector<std::uint8_t> e;       // n x k / 32 block exponents (f8w, lin, bs)
  std::vector<std::uint8_t> row_e;   // n row exponents (lin_r)
  std::vector<float> row_s;          // n row scales (f8row, f8t)

  // Decoded value under each scale form.
  double block(std::uint64_t r, std::uint64_t c) const {
    return double(numeric::e4m3_to_f32(q[r * k + c])) * numeric::ue8m0_to_f32(e[r * (k / 32) + c / 32]);
  }
  double rowbyte(std::uint64_t r, std::uint64_t c) const {
    return double(numeric::e4m3_to_f32(q[r * k + c])) * numeric::ue8m0_to_f32(row_e[r]);
  }
  double rowf(std::uint64_t r, std::uint64_t c) const {
    return double(numeric::e4m3_to_f32(q[r * k + c])) * row_s[r];
  }

  std::vector<std::uint8_t> lin_image() const {
    std::vector<std::uint8_t> img(fp8::lin_image_bytes(k, n), 0);
    for (std::uint64_t r = 0; r < n; ++r)
      for (std::uint64_t c = 0; c < k; ++c) {
        img[fp8::lin_value_offset(k, r, c)] = q[r * k + c];
        img[fp8::lin_scale_offset(k, r, c)] = e[r * (k / 32) + c / 32];
      }
    return img;
  }
  // Tiles of whole 128-row bands (rows past n zero), then one byte per row.
  std::vector<std::uint8_t> lin_r_image() const {
    const std::uint64_t rows = (n + 127) / 128 * 128;
    std::vector<std::uint8_t> img(rows * k + rows, 0);
    for (std::uint64_t r = 0; r < n; ++r) {
      for (std::uint64_t c = 0; c < k; ++c) img[fp8::f8t_offset(k, r, c)] = q[r * k + c];
      img[rows * k + r] = row_e[r];
    }
    return img;
  }
  std::vector<std::uint8_t> f8t_image() const {
    std::vector<std::uint8_t> img((n + 127) / 128 * 128 * std::uint64_t{k}, 0);
    for (std::uint64_t r = 0; r < n; ++r)
      for (std::uint64_t c = 0; c < k; ++c) img[fp8::f8t_offset(k, r, c)] = q[r * k + c];
    return img;
  }
  // Rows padded to 128, then the block scales in row order.
  std::vector<std::uint8_t> bs_image() const {
    const std::uint64_t rows = (n + 127) / 128 * 128;
    std::vector<std::uint8_t> img(rows * k + rows * (k / 32), 0);
    for (std::uint64_t i = 0; i < q.size(); ++i) img[i] = q[i];
    for (std::uint64_t i = 0; i < e.size(); ++i) img[rows * k + i] = e[i];
    return img;
  }
};

inline F8TestWeight random_f8_weight(std::uint32_t k, std::uint32_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  F8TestWeight w;
  w.k = k;
  w.n = n;
  w.q.resize(std::uint64_t{n} * k);
  for (auto& c : w.q) c = random_e4m3(rng);
  w.e.resize(std::uint64_t{n} * (k / 32));
  for (auto& b : w.e) b = static_cast<std::uint8_t>(118 + rng() % 8);
  w.row_e.resize(n);
  for (auto& b : w.row_e) b = static_cast<std::uint8_t>(118 + rng() % 8);
  std::uniform_real_distribution<float> d(0.001f, 0.05f);
  w.row_s.resize(n);
  for (auto& s : w.row_s) s = d(rng);
  return w;
}

struct F8TestAct {
  std::uint32_t k = 0, m = 0;
  std::vector<std::uint8_t> q;
  std::vector<std::uint8_t> e;  // block exponents
  std::vector<float> s;         // row scales
  double block(std::uint64_t r, std::uint64_t c) const {
    return double(numeric::e4m3_to_f32(q[r * k + c])) * numeric::ue8m0_to_f32(e[r * (k / 32) + c / 32]);
  }
  double row(std::uint64_t r, std::uint64_t c) const { return double(numeric::e4m3_to_f32(q[r * k + c])) * s[r]; }
};

inline F8TestAct random_f8_act(std::uint32_t k, std::uint32_t m, std::uint32_t seed) {
  std::mt19937 rng(seed);
  F8TestAct a;
  a.k = k;
  a.m = m;
  a.q.resize(std::uint64_t{m} * k);
  for (auto& c : a.q) c = random_e4m3(rng);
  a.e.resize(std::uint64_t{m} * (k / 32));
  for (auto& b : a.e) b = static_cast<std::uint8_t>(120 + rng() % 6);
  std::uniform_real_distribution<float> d(0.001f, 0.05f);
  a.s.resize(m);
  for (auto& s : a.s) s = d(rng);
  return a;
}

// Checks got (m x n, leading dimension ld) against sum_k wv(n, k) * xv(m, k).
template <class WV, class XV>
void expect_product(const std::vector<float>& got, std::uint64_t ld, std::uint32_t m, std::uint32_t n,
                    std::uint32_t k, WV wv, XV xv, const char* what) {
  int bad = 0;
  for (std::uint32_t i = 0; i < m && bad < 5; ++i)
    for (std::uint32_t j = 0; j < n && bad < 5; ++j) {
      double ref = 0, mag = 0;
      for (std::uint32_t c = 0; c < k; ++c) {
        const double t = wv(j, c) * xv(i, c);
        ref += t;
        mag += std::fabs(t);
      }
      const double got_v = got[i * ld + j];
      if (!(std::fabs(got_v - ref) <= mag * 0x1p-18 + 1e-30)) {
        ADD_FAILURE() << what << ": (" << i << ", " << j << ") got " << got_v << " want " << ref;
        ++bad;
      }
    }
}

}  // namespace quillet::packs::cuda::test
