#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numeric/activations.hpp"
#include "numeric/float_formats.hpp"
#include "packs/cuda/moe_launchers.hpp"
#include "packs/cuda/ops_test_support.hpp"

namespace quillet::packs::cuda {
namespace {

using test::Device;

std::vector<float> rmsnorm(const std::vector<float>& x, const std::vector<float>& w, std::uint32_t h, float eps) {
  std::vector<float> y(x.size());
  for (std::size_t t = 0; t < x.size() / h; ++t) {
    double ss = 0;
    for (std::uint32_t c = 0; c < h; ++c) ss += double(x[t * h + c]) * x[t * h + c];
    const float inv = static_cast<float>(1.0 / std::sqrt(ss / h + eps));
    for (std::uint32_t c = 0; c < h; ++c) y[t * h + c] = x[t * h + c] * inv * w[c];
  }
  return y;
}

std::vector<float> slot_sums(const std::vector<float>& rows, std::uint32_t h, std::uint32_t k, std::uint32_t n) {
  std::vector<float> s(std::size_t{n} * h, 0.0f);
  for (std::uint32_t t = 0; t < n; ++t)
    for (std::uint32_t c = 0; c < h; ++c)
      for (std::uint32_t j = 0; j < k; ++j) s[t * h + c] += rows[(t * k + j) * h + c];
  return s;
}

TEST(MoeCombine, SlotRowsAddIntoTheOutputInF32AndBf16) {
  Device dev;
  const std::uint32_t h = 64, k = 3, n = 5;
  auto rows = test::random_floats(std::size_t{n} * k * h, 1);
  for (auto& v : rows) v = numeric::bf16_to_f32(numeric::f32_to_bf16(v));  // exact in bf16
  std::vector<std::uint16_t> rows16(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) rows16[i] = numeric::f32_to_bf16(rows[i]);
  const auto base = test::random_floats(std::size_t{n} * h, 2);
  const auto sums = slot_sums(rows, h, k, n);
  DevPtr out = dev.upload(base), out16 = dev.upload(base), out_sum = dev.upload(base);
  ASSERT_EQ(dev.call<92>(dev.upload(rows), out, h, std::int32_t(k), n), 0);
  ASSERT_EQ(dev.call<166>(dev.upload(rows16), out16, h, std::int32_t(k), n), 0);
  ASSERT_EQ(dev.call<237>(dev.upload(rows), out_sum, h, k, n), 0);
  std::vector<float> want(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) want[i] = base[i] + sums[i];
  EXPECT_EQ(dev.download<float>(out, want.size()), want);
  EXPECT_EQ(dev.download<float>(out16, want.size()), want);
  EXPECT_EQ(dev.download<float>(out_sum, want.size()), want);
  // A second combine (a shared expert with k = 1) adds on top.
  ASSERT_EQ(dev.call<92>(dev.upload(base), out, h, 1, n), 0);
  const auto twice = dev.download<float>(out, want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(twice[i], want[i] + base[i]);
}

TEST(MoeCombine, ShapeRefusals) {
  Device dev;
  DevPtr p = dev.alloc_bytes(1 << 20);
  EXPECT_EQ(dev.call<92>(p, p, 2u, 1, 3u), 1);
  EXPECT_EQ(dev.call<166>(p, p, 6u, 1, 3u), 1);
  EXPECT_EQ(dev.call<92>(p, p, 6u, 1, 0u), 0);
  EXPECT_EQ(dev.call<237>(p, p, 64u, 9u, 1u), 1);
  EXPECT_EQ(dev.call<155>(p, p, p, p, p, p, 48u, 1u, 1e-6f, 1u), 1);
  EXPECT_EQ(dev.call<230>(p, p, p, p, p, p, p, 48, 1e-6f, 1u), 1);
  EXPECT_EQ(dev.call<230>(p, p, p, p, p, p, p, 64, 1e-6f, 0u), 0);
  EXPECT_EQ(dev.call<232>(p, p, p, p, p, p, 24544u, 1e-6f, 1.0f, 1u), 1);
  EXPECT_EQ(dev.call<232>(p, p, p, p, p, p, 48u, 1e-6f, 1.0f, 1u), 1);
}

TEST(MoeCombine, HeadNormsBothInputsAndQuantisesTheExpertInput) {
  Device dev;
  const std::uint32_t h = 96, n = 4;
  const float eps = 1e-6f;
  auto x = test::random_floats(std::size_t{n} * h, 3, -3.0f, 3.0f);
  std::fill(x.begin() + 2 * h, x.begin() + 3 * h, 0.0f);  // an all-zero row
  const auto wr = test::random_floats(h, 4), we = test::random_floats(h, 5);
  DevPtr ri = dev.alloc_bytes(4 * n * h), ei = dev.alloc_bytes(4 * n * h), q = dev.alloc_bytes(n * h),
         d = dev.alloc_bytes(4 * n * h / 32);
  ASSERT_EQ(dev.call<230>(dev.upload(x), dev.upload(wr), dev.upload(we), ri, ei, q, d, std::int32_t(h), eps, n), 0);
  const auto got_ri = dev.download<float>(ri, n * h), got_ei = dev.download<float>(ei, n * h);
  EXPECT_EQ(got_ri, rmsnorm(x, wr, h, eps));
  EXPECT_EQ(got_ei, rmsnorm(x, we, h, eps));
  std::vector<std::int8_t> wq(n * h);
  std::vector<float> wd(n * h / 32);
  ASSERT_TRUE(numeric::quantize_q8_activations(got_ei, wq, wd));
  EXPECT_EQ(dev.download<std::int8_t>(q, n * h), wq);
  EXPECT_EQ(dev.download<float>(d, n * h / 32), wd);
  for (std::uint32_t c = 0; c < h; ++c) EXPECT_EQ(got_ri[2 * h + c], 0.0f);
  EXPECT_EQ(wd[2 * h / 32], 0.0f);
}

TEST(MoeCombine, TailAndFusedCombineMatchTheirUnfusedSequences) {
  Device dev;
  const std::uint32_t h = 64, n = 3, k = 2;
  const float eps = 1e-5f, scale = 0.75f;
  const auto x = test::random_floats(std::size_t{n} * h, 6), dense = test::random_floats(std::size_t{n} * h, 7),
             moe = test::random_floats(std::size_t{n} * h, 8), wd = test::random_floats(h, 9),
             wm = test::random_floats(h, 10), wp = test::random_floats(h, 11);
  DevPtr dx = dev.upload(x);
  ASSERT_EQ(dev.call<232>(dx, dev.upload(dense), dev.upload(moe), dev.upload(wd), dev.upload(wm), dev.upload(wp), h,
                          eps, scale, n),
            0);
  auto a = rmsnorm(dense, wd, h, eps), b = rmsnorm(moe, wm, h, eps);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] += b[i];
  const auto post = rmsnorm(a, wp, h, eps);
  auto want = x;
  for (std::size_t i = 0; i < want.size(); ++i) want[i] += scale * post[i];
  EXPECT_EQ(dev.download<float>(dx, want.size()), want);

  const auto rows = test::random_floats(std::size_t{n} * k * h, 12);
  DevPtr x2 = dev.upload(x), y = dev.alloc_bytes(4 * n * h), q = dev.alloc_bytes(n * h), d = dev.alloc_bytes(4 * n * h / 32);
  ASSERT_EQ(dev.call<155>(x2, dev.upload(rows), dev.upload(wp), y, q, d, h, k, eps, n), 0);
  auto summed = x;
  const auto sums = slot_sums(rows, h, k, n);
  for (std::size_t i = 0; i < summed.size(); ++i) summed[i] += sums[i];
  EXPECT_EQ(dev.download<float>(x2, summed.size()), summed);
  const auto normed = rmsnorm(summed, wp, h, eps);
  EXPECT_EQ(dev.download<float>(y, normed.size()), normed);
  std::vector<std::int8_t> wq(n * h);
  std::vector<float> wdq(n * h / 32);
  ASSERT_TRUE(numeric::quantize_q8_activations(normed, wq, wdq));
  EXPECT_EQ(dev.download<std::int8_t>(q, n * h), wq);
}

TEST(MoeCombine, SharedExpertAddsScaledBySigmoidOfItsGate) {
  Device dev;
  const std::uint32_t n = 300, rows = 2;  // two column blocks per row
  const auto out = test::random_floats(std::size_t{rows} * n, 13), shared = test::random_floats(std::size_t{rows} * n, 14),
             x = test::random_floats(std::size_t{rows} * n, 15), gate = test::random_floats(n, 16, -0.1f, 0.1f);
  DevPtr o = dev.upload(out);
  ASSERT_EQ(dev.call<103>(o, dev.upload(shared), dev.upload(x), dev.upload(gate), n, n, rows), 0);
  const auto got = dev.download<float>(o, out.size());
  for (std::uint32_t t = 0; t < rows; ++t) {
    float dot = 0;
    for (std::uint32_t i = 0; i < n; ++i) dot += x[t * n + i] * gate[i];
    const float g = 1.0f / (1.0f + std::exp(-dot));
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_NEAR(got[t * n + i], out[t * n + i] + g * shared[t * n + i], 1e-5f);
  }
}

}  // namespace
}  // namespace quillet::packs::cuda
