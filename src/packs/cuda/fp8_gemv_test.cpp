#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/fp8_launchers.hpp"
#include "packs/cuda/fp8_layout.hpp"
#include "packs/cuda/fp8_products.hpp"
#include "packs/cuda/ops_test_support.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using test::Device;
using Bytes = std::vector<std::uint8_t>;

Bytes random_codes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& c : out) {
    do c = static_cast<std::uint8_t>(rng() & 0xFF);
    while ((c & 0x7F) == 0x7F);  // no NaN codes
  }
  return out;
}
Bytes random_exponents(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& e : out) e = static_cast<std::uint8_t>(120 + rng() % 8);
  return out;
}

// y = W x (+ bias) over block-scaled rows, in double.
std::vector<double> reference(const Bytes& w, const Bytes& e, const std::vector<float>& x, const float* bias,
                              std::uint32_t k, std::uint32_t n) {
  std::vector<double> y(n, 0.0);
  for (std::uint32_t r = 0; r < n; ++r) {
    for (std::uint32_t c = 0; c < k; ++c)
      y[r] += double(numeric::e4m3_to_f32(w[r * k + c])) * numeric::ue8m0_to_f32(e[r * (k / 32) + c / 32]) * x[c];
    if (bias != nullptr) y[r] += bias[r];
  }
  return y;
}

TEST(Fp8GemvLaunch, RowsAndBatchesFollowTheDecodedProduct) {
  Device dev(9, 0, 132);
  const std::uint32_t k = 96, n = 40, b = 3;
  const Bytes w = random_codes(k * n, 1), e = random_exponents(k * n / 32, 2);
  const auto x = test::random_floats(k * b, 3), bias = test::random_floats(n, 4);
  DevPtr pw = dev.upload(w), pe = dev.upload(e), px = dev.upload(x), pb = dev.upload(bias);
  DevPtr y = dev.alloc_bytes(4ull * n * b);
  ASSERT_EQ(dev.call<179>(pw, pe, pb, px, y, k, n), 0);
  const auto got = dev.download<float>(y, n);
  const auto want = reference(w, e, x, bias.data(), k, n);
  for (std::uint32_t r = 0; r < n; ++r) EXPECT_NEAR(got[r], want[r], 1e-4 * (1 + std::fabs(want[r]))) << r;
  ASSERT_EQ(dev.call<180>(pw, pe, px, y, k, n, b), 0);
  const auto batch = dev.download<float>(y, n * b);
  for (std::uint32_t i = 0; i < b; ++i) {
    const auto wi = reference(w, e, std::vector<float>(x.begin() + i * k, x.begin() + (i + 1) * k), nullptr, k, n);
    for (std::uint32_t r = 0; r < n; ++r)
      EXPECT_NEAR(batch[i * n + r], wi[r], 1e-4 * (1 + std::fabs(wi[r]))) << i << "," << r;
  }
}

TEST(Fp8GemvLaunch, ShapesAndLaunchGeometry) {
  Device dev(9, 0, 132);
  DevPtr p = dev.upload(Bytes(1 << 16));
  rt::set_launch_logging(true);
  EXPECT_EQ(dev.call<180>(p, p, p, p, 64u, 8u, 17u), 1);
  EXPECT_EQ(dev.call<180>(p, p, p, p, 64u, 0u, 17u), 0);
  EXPECT_EQ(dev.call<180>(p, p, p, p, 64u, 8u, 0u), 0);
  EXPECT_EQ(dev.call<179>(p, p, 0, p, p, 64u, 0u), 0);
  EXPECT_TRUE(rt::take_launch_records().empty());
  EXPECT_EQ(dev.call<180>(p, p, p, p, 64u, 8u, 16u), 0);
  EXPECT_EQ(dev.call<179>(p, p, 0, p, p, 40u, 8u), 0);
  const auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kernel, "k0426");
  EXPECT_EQ(recs[0].grid.x, 8u);
  EXPECT_EQ(recs[0].dynamic_smem, 8u);  // one f32 per 32 of K = 64
  EXPECT_EQ(recs[1].kernel, "k0427");
  EXPECT_EQ(recs[1].block.x, 256u);
  EXPECT_EQ(recs[1].dynamic_smem, 4u);  // K = 40: one whole block of 32
  rt::set_launch_logging(false);
}

// The forwarding slots hand their pointers to the linear GEMM dispatchers:
// the same output as calling the dispatcher, and its refusals.
TEST(Fp8GemvLaunch, LinearSlotsForwardToTheDispatchers) {
  Device dev(12, 0, 148);
  const std::uint32_t k = 256, n = 32, m = 4;
  const Bytes w = random_codes(k * n, 5), e = random_exponents(k * n / 32, 6);
  Bytes img(fp8::lin_image_bytes(k, n), 0);
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::uint64_t c = 0; c < k; ++c) {
      img[fp8::lin_value_offset(k, r, c)] = w[r * k + c];
      img[fp8::lin_scale_offset(k, r, c)] = e[r * (k / 32) + c / 32];
    }
  const Bytes xq = random_codes(k * m, 7), xs = random_exponents(k * m / 32, 8);
  DevPtr pimg = dev.upload(img), pq = dev.upload(xq), ps = dev.upload(xs), prow = dev.upload(random_exponents(n, 9));
  DevPtr ws = dev.alloc_bytes(4ull * 8 * n * m);
  auto out = [&] { return dev.upload(std::vector<float>(n * m, -1.0f)); };
  auto read = [&](DevPtr o) { return dev.download<std::uint32_t>(o, n * m); };  // bits: NaN equals NaN
  const DevPtr a = out(), b = out(), c = out(), d = out(), e1 = out(), f = out();
  ASSERT_EQ(dev.call<255>(pimg, pq, ps, ws, a, k, n, m), 0);
  ASSERT_EQ(f8_lin_gemm_c(pimg, 0, pq, ps, ws, b, k, n, m, dev.stream(), 0), 0);
  EXPECT_EQ(read(a), read(b));
  ASSERT_EQ(dev.call<260>(pimg, pimg + 16384, pq, ps, ws, c, k, n, m), 0);
  ASSERT_EQ(f8_lin_gemm_a(pimg, pimg + 16384, pq, ps, ws, d, k, n, m, dev.stream(), 0), 0);
  EXPECT_EQ(read(c), read(d));
  ASSERT_EQ(dev.call<284>(pimg, prow, pq, ps, ws, e1, k, n, m), 0);
  ASSERT_EQ(f8_lin_gemm_b(pimg, 0, pq, ps, ws, f, k, n, m, dev.stream(), prow), 0);
  EXPECT_EQ(read(e1), read(f));
  EXPECT_NE(dev.download<float>(a, n * m), std::vector<float>(n * m, -1.0f));
  EXPECT_EQ(dev.call<255>(pimg, pq, ps, ws, a, 200u, n, m), 1);   // K not a multiple of 128
  EXPECT_EQ(dev.call<260>(pimg, 0, pq, ps, ws, a, k, 40u, m), 1);  // N not a multiple of 16
  EXPECT_EQ(dev.call<284>(pimg, prow, pq, ps, ws, a, k, n, 65u), 1);
  EXPECT_EQ(dev.call<255>(pimg, pq, ps, ws, a, k, n, 0u), 0);
}

}  // namespace
}  // namespace quillet::packs::cuda
