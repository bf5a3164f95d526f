#pragma once
// Test helper of the k-quant product families: random weights in each type
// repacked on the device (with their exact f32 values), Q8 activation rows
// (with code sums and the MMQ layout), and the f64 reference product of the
// dequantized operands with a bound on the float error of any summation order.
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "numeric/activations.hpp"
#include "numeric/gguf_codecs.hpp"
#include "packs/cuda/kquant_records.hpp"
#include "packs/cuda/mmq_layout.hpp"
#include "packs/cuda/ops_test_support.hpp"

namespace quillet::packs::cuda::test::kqt {

inline constexpr std::uint32_t kQ8_0 = 8;  // GGUF Q8_0: weights as repacked Q8_0 planes
inline constexpr std::uint32_t kAllTypes[] = {kq::kQ4_0, kq::kQ4K, kq::kQ5K, kq::kQ6K, kq::kIq4Xs};

struct Weight {
  std::uint32_t type = 0, k = 0, n = 0;
  DevPtr qs = 0, meta = 0;
  std::vector<float> values;  // n x k, what the records decode to
};

// n rows of k values (k a multiple of 256, or of 32 for Q8_0); rows differ in range so that the
// sub-block scales and minimums vary.
inline Weight make_weight(Device& dev, std::uint32_t type, std::uint32_t k, std::uint32_t n, std::uint32_t seed) {
  auto v = random_floats(std::size_t{k} * n, seed, -1.0f, 1.0f);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] *= 0.25f + static_cast<float>((i / 32) % 7);
  const auto* codec = numeric::find_gguf_codec(type);
  std::vector<std::uint8_t> file(v.size() / codec->block_values * codec->block_bytes);
  EXPECT_TRUE(codec->quantize(v, file));
  Weight w{type, k, n, 0, 0, std::vector<float>(v.size())};
  EXPECT_TRUE(codec->dequantize(file, w.values));
  if (type == kQ8_0) {  // repacked Q8_0 planes: codes, then one f16 scale per 32
    const std::uint64_t blocks = std::uint64_t{k} * n / 32;
    w.qs = dev.alloc_bytes(blocks * 32);
    w.meta = dev.alloc_bytes(blocks * 2);
    EXPECT_EQ(dev.call<52>(dev.upload(file), w.qs, w.meta, blocks), 0);
    return w;
  }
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

// ---- one mixture-of-experts layer ----------------------------------------------------

enum class Glu { Silu, Gelu, Relu2 };
inline double activate(Glu a, double g, double u) {
  switch (a) {
    case Glu::Silu: return g / (1.0 + std::exp(-g)) * u;
    case Glu::Gelu: return 0.5 * g * (1.0 + std::tanh(0.7978845608028654 * (g + 0.044715 * g * g * g))) * u;
    case Glu::Relu2: return std::max(u, 0.0) * std::max(u, 0.0);
  }
  return 0;
}

// One MoE layer's weights and inputs: gate and up [K, F, E], down [F, K, E].
struct Layer {
  std::uint32_t k, f, e, slots, rows;
  Weight gate, up, down;
  Act x;
  std::vector<std::uint32_t> ids;
  std::vector<float> weights;
};

enum class RouteShape { Random, OneExpert };

inline Layer make_layer(Device& dev, std::uint32_t tg, std::uint32_t tu, std::uint32_t td, std::uint32_t k, std::uint32_t f,
                 std::uint32_t e, std::uint32_t slots, std::uint32_t rows, RouteShape shape, std::uint32_t seed) {
  Layer l{k, f, e, slots, rows, make_weight(dev, tg, k, f * e, seed), make_weight(dev, tu, k, f * e, seed + 1),
          make_weight(dev, td, f, k * e, seed + 2), make_act(dev, k, rows, seed + 3), {}, {}};
  // The route comes from router logits through the softmax top-k of slot 30;
  // one expert's logits stand far above the rest for RouteShape::OneExpert.
  auto logits = random_floats(std::size_t{rows} * e, seed + 4, -3.0f, 3.0f);
  if (shape == RouteShape::OneExpert)
    for (std::uint32_t t = 0; t < rows; ++t) logits[std::size_t{t} * e + e - 1] = 10.0f;
  DevPtr ids = dev.alloc_bytes(4ull * rows * slots), w = dev.alloc_bytes(4ull * rows * slots);
  EXPECT_EQ(dev.call<30>(dev.upload(logits), dev.upload(std::vector<float>(e, 0.0f)), e, slots, ids, w, rows), 0);
  l.ids = dev.download<std::uint32_t>(ids, std::uint64_t{rows} * slots);
  l.weights = dev.download<float>(w, std::uint64_t{rows} * slots);
  return l;
}

// Dot of weight row `row` with activation row x_t (as f64), and its magnitude sum.
inline std::pair<double, double> dot(const Weight& w, std::uint64_t row, const Act& x, std::uint32_t t) {
  double s = 0, a = 0;
  for (std::uint32_t c = 0; c < w.k; ++c) {
    const double p = double(w.values[row * w.k + c]) * x.value(t, c);
    s += p;
    a += std::fabs(p);
  }
  return {s, a};
}

struct PairRef {
  std::vector<double> h, h_err;  // per pair row: the activated value and its float error bound
};

inline PairRef gate_up_reference(const Layer& l, Glu act = Glu::Silu) {
  PairRef r;
  for (std::uint32_t p = 0; p < l.rows * l.slots; ++p)
    for (std::uint32_t c = 0; c < l.f; ++c) {
      const std::uint64_t row = std::uint64_t{l.ids[p]} * l.f + c;
      const auto [g, ga] = dot(l.gate, row, l.x, p / l.slots);
      const auto [u, ua] = dot(l.up, row, l.x, p / l.slots);
      const double h = activate(act, g, u);
      r.h.push_back(h);
      // Slopes of the activations stay below 1.2 |u| in g and |h / u| + |g| in u.
      const double gs = act == Glu::Relu2 ? 0.0 : 1.2 * std::fabs(u);
      const double us = act == Glu::Relu2 ? 2.0 * std::fabs(u) + ua * 2e-5 : std::fabs(h / (u == 0 ? 1 : u)) + std::fabs(g);
      r.h_err.push_back(2e-5 * (ga * gs + ua * us) + 1e-6);
    }
  return r;
}

// The layer's output per token with exact intermediates, and a bound that
// covers quantizing each intermediate row to 8 bits (half a step a value).
struct OutRef {
  std::vector<double> y, err;
};
inline OutRef layer_reference(const Layer& l, const PairRef& h) {
  OutRef r{std::vector<double>(std::size_t{l.rows} * l.k, 0.0), std::vector<double>(std::size_t{l.rows} * l.k, 0.0)};
  for (std::uint32_t p = 0; p < l.rows * l.slots; ++p) {
    std::vector<double> step(l.f / 32);
    for (std::uint32_t b = 0; b < l.f / 32; ++b) {
      double amax = 0;
      for (std::uint32_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(h.h[std::size_t{p} * l.f + 32 * b + i]));
      step[b] = amax / 127.0;
    }
    const std::uint32_t t = p / l.slots;
    for (std::uint32_t c = 0; c < l.k; ++c) {
      const std::uint64_t row = std::uint64_t{l.ids[p]} * l.k + c;
      double s = 0, bound = 0;
      for (std::uint32_t i = 0; i < l.f; ++i) {
        const double w = l.down.values[row * l.f + i];
        s += w * h.h[std::size_t{p} * l.f + i];
        bound += std::fabs(w) * (0.5 * step[i / 32] + h.h_err[std::size_t{p} * l.f + i] + 1e-6 * std::fabs(h.h[std::size_t{p} * l.f + i]));
      }
      r.y[std::size_t{t} * l.k + c] += l.weights[p] * s;
      r.err[std::size_t{t} * l.k + c] += l.weights[p] * (bound + 2e-5 * std::fabs(s)) + 1e-5;
    }
  }
  return r;
}

// Quantizes f32 rows on the host with the activation rule.
inline Act quantize_rows(Device& dev, const std::vector<float>& v, std::uint32_t k) {
  Act a{k, static_cast<std::uint32_t>(v.size() / k), std::vector<std::int8_t>(v.size()), std::vector<float>(v.size() / 32),
        std::vector<float>(v.size() / 16, 0.0f), 0, 0, 0};
  EXPECT_TRUE(numeric::quantize_q8_activations(v, a.hq, a.hd));
  a.q = dev.upload(a.hq);
  a.d = dev.upload(a.hd);
  a.sums = dev.upload(a.hsums);
  return a;
}

}  // namespace quillet::packs::cuda::test::kqt
