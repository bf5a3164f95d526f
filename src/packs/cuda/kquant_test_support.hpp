#pragma once
// Test helper of the k-quant product families: random weights in each type
// repacked on the device (with their exact f32 values), Q8 activation rows
// (with code sums and the MMQ layout), and the f64 reference product of the
// dequantized operands with a bound on the float error of any summation order.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "numeric/activations.hpp"
#include "numeric/gguf_codecs.hpp"
#include "packs/cuda/kquant_records.hpp"
#include "packs/cuda/mmq_layout.hpp"
#include "packs/cuda/ops_test_support.hpp"

namespace quillet::packs::cuda::test::kqt {

inline constexpr std::uint32_t kAllTypes[] = {kq::kQ4_0, kq::kQ4K, kq::kQ5K, kq::kQ6K, kq::kIq4Xs};

struct Weight {
  std::uint32_t type = 0, k = 0, n = 0;
  DevPtr qs = 0, meta = 0;
  std::vector<float> values;  // n x k, what the records decode to
};

// n rows of k values (k a multiple of 256); rows differ in range so that the
// sub-block scales and minimums vary.
inline Weight make_weight(Device& dev, std::uint32_t type, std::uint32_t k, std::uint32_t n, std::uint32_t seed) {
  auto v = random_floats(std::size_t{k} * n, seed, -1.0f, 1.0f);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] *= 0.25f + static_cast<float>((i / 32) % 7);
  const auto* codec = numeric::find_gguf_codec(type);
  std::vector<std::uint8_t> file(v.size() / codec->block_values * codec->block_bytes);
  EXPECT_TRUE(codec->quantize(v, file));
  Weight w{type, k, n, 0, 0, std::vector<float>(v.size())};
  EXPECT_TRUE(codec->dequantize(file, w.values));
  const std::uint64_t sb = std::uint64_t{k} * n / 256;
  w.qs = dev.alloc_bytes(sb * kq::quant_bytes(type));
  w.meta = dev.alloc_bytes(sb * kq::kMetaBytes);
  EXPECT_EQ(dev.call<204>(dev.upload(file), w.qs, w.meta, sb, type), 0);
  return w;
}

struct Act {
  std::uint32_t k = 0, m = 0;
  std::vector<std::int8_t> hq;
  std::vector<float> hd, hsums;
  DevPtr q = 0, d = 0, sums = 0;
  double value(std::uint32_t row, std::uint32_t col) const {
    return double(hd[(std::size_t{row} * k + col) / 32]) * hq[std::size_t{row} * k + col];
  }
};

inline Act make_act(Device& dev, std::uint32_t k, std::uint32_t m, std::uint32_t seed) {
  auto v = random_floats(std::size_t{k} * m, seed, -3.0f, 3.0f);
  for (std::size_t i = 0; i < v.size(); i += 29) v[i] *= 5.0f;
  Act a{k, m, std::vector<std::int8_t>(v.size()), std::vector<float>(v.size() / 32), {}, 0, 0, 0};
  EXPECT_TRUE(numeric::quantize_q8_activations(v, a.hq, a.hd));
  for (std::size_t g = 0; g < v.size() / 16; ++g) {
    int s = 0;
    for (int i = 0; i < 16; ++i) s += a.hq[16 * g + i];
    a.hsums.push_back(static_cast<float>(s));
  }
  a.q = dev.upload(a.hq);
  a.d = dev.upload(a.hd);
  a.sums = dev.upload(a.hsums);
  return a;
}

// The same rows in MMQ records: per 128 values and row one 144-byte record
// (four f32 scales, then 128 codes), group-major over rows padded to 128.
inline std::vector<std::uint8_t> mmq_of(const Act& a) {
  const std::uint64_t mp = mmq_padded_rows(a.m), groups = mmq_groups(a.k);
  std::vector<std::uint8_t> out(mmq_bytes(a.k, a.m), 0);
  for (std::uint64_t g = 0; g < groups; ++g)
    for (std::uint64_t r = 0; r < a.m; ++r) {
      std::uint8_t* rec = out.data() + mmq_record_offset(g, r, mp);
      std::memcpy(rec, a.hd.data() + (r * a.k + 128 * g) / 32, 16);
      std::memcpy(rec + 16, a.hq.data() + r * a.k + 128 * g, 128);
    }
  return out;
}

// out[m * n + j] = sum over c of W[j][c] * x[m][c], in f64.
inline std::vector<float> reference(const Weight& w, const Act& x) {
  std::vector<float> out(std::size_t{x.m} * w.n);
  for (std::uint32_t m = 0; m < x.m; ++m)
    for (std::uint32_t j = 0; j < w.n; ++j) {
      double s = 0;
      for (std::uint32_t c = 0; c < w.k; ++c) s += double(w.values[std::size_t{j} * w.k + c]) * x.value(m, c);
      out[std::size_t{m} * w.n + j] = static_cast<float>(s);
    }
  return out;
}

// Error bound of a float evaluation: a few ulps of the sum of magnitudes.
inline std::vector<float> tolerance(const Weight& w, const Act& x) {
  std::vector<float> out(std::size_t{x.m} * w.n);
  for (std::uint32_t m = 0; m < x.m; ++m)
    for (std::uint32_t j = 0; j < w.n; ++j) {
      double s = 0;
      for (std::uint32_t c = 0; c < w.k; ++c) s += std::fabs(double(w.values[std::size_t{j} * w.k + c]) * x.value(m, c));
      out[std::size_t{m} * w.n + j] = static_cast<float>(2e-5 * s + 1e-6);
    }
  return out;
}

}  // namespace quillet::packs::cuda::test::kqt
