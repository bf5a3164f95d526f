#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "packs/cuda/ops_launchers.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "packs/cuda/sampling_math.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using test::Device;
using test::launched_kernels;
using test::random_floats;

TEST(MropeLauncher, SectionsTakeTheirOwnPositionStream) {
  Device dev;
  const std::uint32_t tokens = 2, heads = 2, hd = 16, rot = 12;
  auto x0 = random_floats(tokens * heads * hd, 1);
  // Four streams of positions, section-major.
  const std::vector<std::uint32_t> pos = {3, 4, 10, 20, 7, 9, 0, 0};
  const std::uint32_t sec[4] = {2, 2, 2, 0};
  DevPtr px = dev.upload(x0);
  const float ts = 0.7f;
  ASSERT_EQ(dev.call<47>(px, dev.upload(pos), tokens, heads, hd, rot, ts, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, sec[0], sec[1],
                         sec[2], sec[3]),
            0);
  auto got = dev.download<float>(px, x0.size());
  auto want = x0;
  for (std::uint32_t t = 0; t < tokens; ++t)
    for (std::uint32_t h = 0; h < heads; ++h)
      for (std::uint32_t i = 0; i < rot / 2; ++i) {
        const std::uint32_t s = i < 2 ? 0 : i < 4 ? 1 : 2;
        const double th = pos[s * tokens + t] * std::pow(double(ts), double(i));
        float* v = want.data() + (t * heads + h) * hd;
        const double a = v[i], b = v[i + rot / 2];
        v[i] = float(a * std::cos(th) - b * std::sin(th));
        v[i + rot / 2] = float(a * std::sin(th) + b * std::cos(th));
      }
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-4) << i;
  // The same bits as yarn_rotate pair by pair.
  auto exact = x0;
  const YarnParams yp{ts, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  for (std::uint32_t t = 0; t < tokens; ++t)
    for (std::uint32_t h = 0; h < heads; ++h)
      for (std::uint32_t i = 0; i < rot / 2; ++i) {
        const std::uint32_t s = i < 2 ? 0 : i < 4 ? 1 : 2;
        float* v = exact.data() + (t * heads + h) * hd;
        yarn_rotate(v[i], v[i + rot / 2], static_cast<float>(pos[s * tokens + t]), i, 1.0f, yp);
      }
  EXPECT_EQ(got, exact);
  rt::set_launch_logging(true);
  EXPECT_EQ(dev.call<47>(px, px, 0u, heads, hd, rot, ts, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1u, 1u, 1u, 1u), 0);
  EXPECT_EQ(dev.call<47>(px, px, 5u, heads, hd, 1u, ts, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1u, 1u, 1u, 1u), 0);
  EXPECT_TRUE(launched_kernels().empty());
}

TEST(ArgmaxTop2, BestTwoOfEachRow) {
  Device dev;
  std::vector<float> x = {1, 5, 3, 5, -1, -2, 0, -3};
  DevPtr f = dev.alloc_bytes(8), s = dev.alloc_bytes(8), v = dev.alloc_bytes(16);
  ASSERT_EQ(dev.call<343>(dev.upload(x), f, s, v, 7u, 2u, 4u), 0);
  EXPECT_EQ(dev.download<std::uint32_t>(f, 2), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(dev.download<std::uint32_t>(s, 2), (std::vector<std::uint32_t>{3, 0}));
  EXPECT_EQ(dev.download<float>(v, 4), (std::vector<float>{5, 5, 0, -1}));
}

// Rows that stress the candidate order: ties before and after the best,
// NaN and -inf, the best first or last, a single value.
TEST(ArgmaxTop2, AgreesWithTheCandidateOrderOnEdgeRows) {
  Device dev;
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  std::vector<std::vector<float>> rows = {
      {1, 7, 3, 7, 7}, {9, 1, 9}, {2, 1, 0, 9}, {-inf, -inf, -inf}, {nan, nan, 4}, {nan, -inf, nan},
      {0.0f, -0.0f}, {5}, {3, 3},
  };
  std::vector<float> wide(300, -1.0f);  // past one vector, ties across lanes
  wide[250] = wide[40] = 8.0f;
  wide[41] = 8.0f;
  rows.push_back(wide);
  for (const auto& row : rows) {
    const auto n = static_cast<std::uint32_t>(row.size());
    DevPtr f = dev.alloc_bytes(4), s = dev.alloc_bytes(4), v = dev.alloc_bytes(8);
    ASSERT_EQ(dev.call<343>(dev.upload(row), f, s, v, 0u, 1u, n), 0);
    sampling::Candidate want[2];
    sampling::top_of_range(row.data(), 0, n, want, 2);
    EXPECT_EQ(dev.download<std::uint32_t>(f, 1)[0], want[0].id) << n;
    EXPECT_EQ(dev.download<std::uint32_t>(s, 1)[0], want[1].id) << n;
    const auto values = dev.download<float>(v, 2);
    EXPECT_EQ(values[0], want[0].value) << n;
    EXPECT_EQ(values[1], want[1].value) << n;
  }
}

TEST(RowQuantizeU8, SharedMemoryLimitIsRaisedOnceAndRefusedPastTheDevice) {
  Device dev;  // 101,376 bytes of opt-in shared memory per block
  rt::set_launch_logging(true);
  const std::uint32_t n = 300, rows = 3;
  auto x = random_floats(n * rows, 2, -5, 5);
  DevPtr q = dev.alloc_bytes(n * rows), sc = dev.alloc_bytes(rows * 4);
  ASSERT_EQ(dev.call<327>(dev.upload(x), q, sc, n, rows), 0);
  auto hq = dev.download<std::uint8_t>(q, n * rows);
  auto hs = dev.download<float>(sc, rows);
  for (std::uint32_t i = 0; i < n * rows; ++i)
    ASSERT_NEAR(static_cast<std::int8_t>(hq[i]) * hs[i / n], x[i], hs[i / n] * 0.5f + 1e-6f) << i;
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].dynamic_smem, 1200u);
  EXPECT_EQ(recs[0].block.x, 1024u);
  // 51,200 values pass the size test but exceed this device's opt-in limit.
  EXPECT_EQ(dev.call<327>(q, q, q, 51200u, 1u), 1);
  EXPECT_EQ(rt::cuda_peek_at_last_error(), rt::cudaSuccess);
  rt::inject_fault(rt::Api::FuncSetAttribute, rt::cudaErrorInvalidValue, rt::FaultMode::Always);
  EXPECT_EQ(dev.call<327>(q, q, q, 51201u, 1u), 1);  // refused before any runtime call
  EXPECT_EQ(dev.call<327>(dev.upload(x), q, sc, 200u, 1u), 0);  // within the size already raised
  rt::clear_faults();
  EXPECT_EQ(dev.call<327>(q, q, q, 0u, 3u), 0);
}

TEST(Rows3QuantizeU8, QuantizesGroupsAndRaisesTheLimitOnlyPastFortyEightKiB) {
  Device dev;
  rt::set_launch_logging(true);
  const std::uint32_t e = 4, f = 8, g = 16, rows = 2, n = e * f;
  auto a = random_floats(rows * n, 7), b = random_floats(rows * n, 8), c = random_floats(n, 9);
  DevPtr q = dev.alloc_bytes(rows * n), sc = dev.alloc_bytes(rows * 2 * 4);
  ASSERT_EQ(dev.call<197>(dev.upload(a), dev.upload(b), dev.upload(c), q, sc, e, f, g, rows), 0);
  auto hq = dev.download<std::uint8_t>(q, rows * n);
  auto hs = dev.download<float>(sc, rows * 2);
  for (std::uint32_t i = 0; i < rows * n; ++i) {
    const float v = (a[i] + b[i]) * c[i % n];
    ASSERT_NEAR(static_cast<std::int8_t>(hq[i]) * hs[i / g], v, hs[i / g] * 0.5f + 1e-6f) << i;
  }
  EXPECT_EQ(dev.call<197>(q, q, q, q, q, 3u, 3u, 4u, 1u), 1);  // 9 values: not a multiple of 4
  EXPECT_EQ(dev.call<197>(q, q, q, q, q, 0u, 3u, 4u, 1u), 0);
  EXPECT_EQ(dev.call<197>(q, q, q, q, q, 4u, 4u, 0u, 1u), 0);
  // 60,000 bytes of staging: the raise makes the launch possible; a refused raise makes
  // the launch fail and is tried again by the next call.
  const std::uint32_t big_e = 15000 / 8;
  DevPtr big = dev.alloc_bytes(4ull * big_e * 8 * 2), bq = dev.alloc_bytes(big_e * 8 * 2), bs = dev.alloc_bytes(64 * 4);
  rt::take_launch_records();
  rt::inject_fault(rt::Api::FuncSetAttribute, rt::cudaErrorInvalidValue);
  EXPECT_EQ(dev.call<197>(big, big, big, bq, bs, big_e, 8u, 4096u, 1u), rt::cudaErrorInvalidValue);
  EXPECT_EQ(dev.call<197>(big, big, big, bq, bs, big_e, 8u, 4096u, 1u), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].dynamic_smem, 4u * big_e * 8);
}

TEST(RowReductions, ArgmaxOverRowsAndTheGatedSlices) {
  Device dev;
  rt::set_launch_logging(true);
  std::vector<float> x = {1, 9, 2, 9, 0, 3, 9, 9, 1};
  DevPtr mx = dev.alloc_bytes(12), ix = dev.alloc_bytes(12), o = dev.alloc_bytes(5 * 4);
  ASSERT_EQ(dev.call<55>(dev.upload(x), 3u, mx, ix, 3u, o, o + 4, o + 8, o + 12, o + 16), 0);
  auto ho = dev.download<std::uint32_t>(o, 5);
  EXPECT_EQ(ho[0], 0u);  // first row reaching 9
  EXPECT_EQ(ho[1], 1u);
  EXPECT_EQ(ho[2], std::bit_cast<std::uint32_t>(9.0f));
  EXPECT_EQ(ho[3], 3u);
  EXPECT_EQ(ho[4], 3u);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].block.x, 3u);
  EXPECT_EQ(dev.call<55>(dev.upload(x), 0u, mx, ix, 3u, o, o, o, o, o), 0);

  // Rows of 12: slice 1 = cols 0..2, slice 2 = cols 5..6, gate inputs alpha
  // = cols 8..9 and beta = cols 10..11; p1 holds the (negative) decay rates.
  const std::uint32_t rows = 2, stride = 12;
  auto src = random_floats(rows * stride, 3);
  std::vector<float> p1 = {-0.5f, -1.5f}, p2 = {0.1f, 0.2f};
  DevPtr d1 = dev.alloc_bytes(rows * 3 * 4), d2 = dev.alloc_bytes(rows * 2 * 4), g1 = dev.alloc_bytes(rows * 2 * 4),
         g2 = dev.alloc_bytes(rows * 2 * 4);
  ASSERT_EQ(dev.call<345>(dev.upload(src), stride, rows, d1, 0u, 3u, d2, 5u, 2u, 8u, 2u, dev.upload(p1), dev.upload(p2),
                          g1, g2),
            0);
  auto h1 = dev.download<float>(d1, 6), h2 = dev.download<float>(d2, 4), hg1 = dev.download<float>(g1, 4),
       hg2 = dev.download<float>(g2, 4);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (int j = 0; j < 3; ++j) EXPECT_EQ(h1[r * 3 + j], src[r * stride + j]);
    for (int j = 0; j < 2; ++j) {
      EXPECT_EQ(h2[r * 2 + j], src[r * stride + 5 + j]);
      const double alpha = src[r * stride + 8 + j], beta = src[r * stride + 10 + j];
      EXPECT_NEAR(hg1[r * 2 + j], p1[j] * std::log1p(std::exp(alpha + p2[j])), 1e-5);
      EXPECT_NEAR(hg2[r * 2 + j], 1 / (1 + std::exp(-beta)), 1e-6);
    }
  }
  rt::take_launch_records();
  EXPECT_EQ(dev.call<345>(d1, stride, rows, d1, 0u, 3u, d2, 5u, 2u, 8u, 0u, d1, d1, d1, d1), 0);  // no gate width
  EXPECT_TRUE(rt::take_launch_records().empty());
}

TEST(UncalledSlots, RotarySoftmaxClampedSwigluAndRowSum) {
  Device dev;
  rt::set_launch_logging(true);
  // The single-position rotary equals the batched one for one token.
  auto x = random_floats(3 * 64, 3);
  DevPtr a = dev.upload(x), b = dev.upload(x);
  ASSERT_EQ(dev.call<4>(a, 3u, 64u, 17u, 0.8f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f), 0);
  ASSERT_EQ(dev.call<26>(b, dev.upload(std::vector<std::uint32_t>{17}), 3u, 64u, 0.8f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1u),
            0);
  EXPECT_EQ(dev.download<float>(a, x.size()), dev.download<float>(b, x.size()));

  DevPtr y = dev.upload(std::vector<float>{1, 2, 3});
  ASSERT_EQ(dev.call<5>(y, 3u, 2.0f), 0);
  auto sm = dev.download<float>(y, 3);
  const double z = std::exp(2.0) + std::exp(4.0) + std::exp(6.0);
  EXPECT_NEAR(sm[2], std::exp(6.0) / z, 1e-6);

  DevPtr g = dev.upload(std::vector<float>{10, -1}), u = dev.upload(std::vector<float>{9, 0.5f});
  ASSERT_EQ(dev.call<6>(g, u, 2u, 1.702f, 7.0f), 0);
  auto sw = dev.download<float>(g, 2);
  EXPECT_NEAR(sw[0], 7.0 / (1 + std::exp(-1.702 * 7)) * 8.0, 1e-4);  // both clamped at 7
  EXPECT_NEAR(sw[1], -1.0 / (1 + std::exp(1.702)) * 1.5, 1e-6);

  DevPtr out = dev.alloc_bytes(8);
  ASSERT_EQ(dev.call<12>(out, dev.upload(std::vector<float>{1, 2}), dev.upload(std::vector<float>{3, 4}), 0u, 2u), 0);
  EXPECT_EQ(dev.download<float>(out, 2), (std::vector<float>{4, 6}));
  launched_kernels();
  // No zero tests: the single block of the softmax still launches; empty grids are refused.
  EXPECT_EQ(dev.call<5>(y, 0u, 1.0f), 0);
  EXPECT_EQ(launched_kernels(), std::vector<std::string>{"k1283"});
  EXPECT_EQ(dev.call<6>(g, u, 0u, 1.0f, 1.0f), rt::cudaErrorInvalidConfiguration);
}

}  // namespace
}  // namespace quillet::packs::cuda
