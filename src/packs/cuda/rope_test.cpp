#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "numeric/blocks.hpp"
#include "numeric/float_formats.hpp"
#include "packs/cuda/ops_test_support.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using test::Device;
using test::random_floats;

struct Yarn {
  double theta_scale, freq_scale, low, high, ext, attn;
};

// Plain YaRN reference in double precision.
std::vector<float> ref_rope(std::vector<float> x, const std::vector<std::uint32_t>& pos, std::uint32_t heads,
                            std::uint32_t hd, const Yarn& y, const std::vector<float>* factors, bool neox) {
  for (std::size_t t = 0; t < pos.size(); ++t)
    for (std::uint32_t h = 0; h < heads; ++h) {
      float* v = x.data() + (t * heads + h) * hd;
      for (std::uint32_t i = 0; i < hd / 2; ++i) {
        double ext = pos[t] * std::pow(y.theta_scale, double(i)) / (factors ? (*factors)[i] : 1.0);
        double theta = y.freq_scale * ext, m = y.attn;
        if (y.ext != 0) {
          double r = (i - y.low) / std::max(0.001, y.high - y.low);
          double mix = (1 - std::clamp(r, 0.0, 1.0)) * y.ext;
          theta = theta * (1 - mix) + ext * mix;
          m *= 1 + 0.1 * std::log(1 / y.freq_scale);
        }
        float& a = neox ? v[i] : v[2 * i];
        float& b = neox ? v[i + hd / 2] : v[2 * i + 1];
        double a0 = a, b0 = b;
        a = float((a0 * std::cos(theta) - b0 * std::sin(theta)) * m);
        b = float((a0 * std::sin(theta) + b0 * std::cos(theta)) * m);
      }
    }
  return x;
}

TEST(RopeLaunchers, FourVariantsMatchTheScalarReference) {
  const std::uint32_t heads = 3, hd = 64, tokens = 5;
  const std::vector<std::uint32_t> pos = {0, 1, 7, 100, 4000};
  const Yarn plain{std::pow(10000.0, -2.0 / hd), 1.0, 0, 0, 0.0, 1.0};
  const Yarn yarn{std::pow(1000000.0, -2.0 / hd), 0.25, 5.0, 20.0, 1.0, 1.0};
  auto factors = random_floats(hd / 2, 11, 1.0f, 8.0f);
  auto x = random_floats(tokens * heads * hd, 10);
  for (const Yarn* y : {&plain, &yarn})
    for (int slot : {26, 308, 168, 364}) {
      Device dev;
      DevPtr px = dev.upload(x), pp = dev.upload(pos), pf = dev.upload(factors);
      const float f[6] = {float(y->theta_scale), float(y->freq_scale), float(y->low),
                          float(y->high),        float(y->ext),        float(y->attn)};
      int st = 0;
      if (slot == 26) st = dev.call<26>(px, pp, heads, hd, f[0], f[1], f[2], f[3], f[4], f[5], tokens);
      if (slot == 308) st = dev.call<308>(px, pp, heads, hd, f[0], f[1], f[2], f[3], f[4], f[5], tokens);
      if (slot == 168) st = dev.call<168>(px, pp, pf, heads, hd, f[0], f[1], f[2], f[3], f[4], f[5], tokens);
      if (slot == 364) st = dev.call<364>(px, pp, pf, heads, hd, f[0], f[1], f[2], f[3], f[4], f[5], tokens);
      ASSERT_EQ(st, 0);
      const bool neox = slot == 26 || slot == 168;
      const bool with_f = slot == 168 || slot == 364;
      auto want = ref_rope(x, pos, heads, hd, *y, with_f ? &factors : nullptr, neox);
      auto got = dev.download<float>(px, x.size());
      for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 2e-3 * (1 + std::fabs(want[i]))) << "slot " << slot << " at " << i;
    }
}

TEST(RopeLaunchers, NewFactorValuesAtTheSameAddressGiveNewAngles) {
  // Angles are reused across launches of one thread for the same position:
  // only while the parameters and the factor values are the same.
  const std::uint32_t heads = 2, hd = 32, tokens = 2;
  const std::vector<std::uint32_t> pos = {9, 9};
  const Yarn plain{std::pow(10000.0, -2.0 / hd), 1.0, 0, 0, 0.0, 1.0};
  const float f[6] = {float(plain.theta_scale), 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  Device dev;
  const auto x = random_floats(tokens * heads * hd, 3);
  DevPtr pp = dev.upload(pos), pf = dev.alloc_bytes(hd / 2 * 4);
  for (std::uint32_t seed : {1u, 2u, 2u}) {
    const auto factors = random_floats(hd / 2, seed, 1.0f, 8.0f);
    rt::cu_memcpy_htod_async(pf, factors.data(), factors.size() * 4, dev.stream());
    DevPtr px = dev.upload(x);
    ASSERT_EQ(dev.call<168>(px, pp, pf, heads, hd, f[0], f[1], f[2], f[3], f[4], f[5], tokens), 0);
    const auto want = ref_rope(x, pos, heads, hd, plain, &factors, true);
    const auto got = dev.download<float>(px, x.size());
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-3 * (1 + std::fabs(want[i]))) << seed;
  }
}

TEST(RopeLaunchers, GeometryAndZeroWork) {
  Device dev;
  rt::set_launch_logging(true);
  std::vector<float> x(16 * 128, 1.0f);
  DevPtr px = dev.upload(x), pp = dev.upload(std::vector<std::uint32_t>{3});
  EXPECT_EQ(dev.call<26>(px, pp, 16u, 128u, 0.9f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0u), 0);
  EXPECT_EQ(dev.call<308>(px, pp, 0u, 128u, 0.9f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1u), 0);
  EXPECT_EQ(dev.call<59>(px, pp, px, 0u, 3u), 0);
  EXPECT_EQ(dev.call<54>(px, pp, px, 0u), 0);
  EXPECT_TRUE(rt::take_launch_records().empty());
  // One token, 16 heads: 16 warps in 2 blocks of 256.
  EXPECT_EQ(dev.call<26>(px, pp, 16u, 128u, 0.9f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1u), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel, "k1232<true>");
  EXPECT_EQ(recs[0].grid.x, 2u);
  EXPECT_EQ(recs[0].block.x, 256u);
}

TEST(EmbedGatherLaunchers, F32Bf16AndQ8TablesMatchTheReference) {
  Device dev;
  rt::set_launch_logging(true);
  const std::uint32_t n = 4096, rows = 6;
  auto table = random_floats(std::size_t{n} * rows, 12);
  const std::vector<std::uint32_t> ids = {5, 0, 5};
  DevPtr pt = dev.upload(table), pi = dev.upload(ids), po = dev.alloc_bytes(std::size_t{n} * 3 * 4);
  ASSERT_EQ(dev.call<59>(pt, pi, po, n, 3u), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.x, 16u);
  EXPECT_EQ(recs[0].grid.y, 3u);
  auto out = dev.download<float>(po, std::size_t{n} * 3);
  for (std::size_t t = 0; t < 3; ++t)
    for (std::uint32_t j = 0; j < n; j += 97) ASSERT_EQ(out[t * n + j], table[ids[t] * n + j]);

  ASSERT_EQ(dev.call<54>(pt, dev.upload(std::vector<std::uint32_t>{2}), po, n), 0);
  EXPECT_EQ(dev.download<float>(po, n)[n - 1], table[2 * n + n - 1]);

  std::vector<std::uint16_t> bf(table.size());
  for (std::size_t i = 0; i < bf.size(); ++i) bf[i] = numeric::f32_to_bf16(table[i]);
  ASSERT_EQ(dev.call<354>(dev.upload(bf), pi, po, n, 3u, 2.0f), 0);
  out = dev.download<float>(po, std::size_t{n} * 3);
  for (std::size_t t = 0; t < 3; ++t)
    for (std::uint32_t j = 0; j < n; j += 89) ASSERT_EQ(out[t * n + j], 2.0f * numeric::bf16_to_f32(bf[ids[t] * n + j]));

  std::vector<std::uint8_t> q8(std::size_t{n} / 32 * 34 * rows);
  ASSERT_TRUE(numeric::quantize_q8_0(table, q8).has_value());
  std::vector<float> deq(table.size());
  ASSERT_TRUE(numeric::dequantize_q8_0(q8, deq).has_value());
  ASSERT_EQ(dev.call<171>(dev.upload(q8), pi, po, n, 3u, 0.5f), 0);
  out = dev.download<float>(po, std::size_t{n} * 3);
  for (std::size_t t = 0; t < 3; ++t)
    for (std::uint32_t j = 0; j < n; j += 31) ASSERT_FLOAT_EQ(out[t * n + j], 0.5f * deq[ids[t] * n + j]);
}

}  // namespace
}  // namespace quillet::packs::cuda
