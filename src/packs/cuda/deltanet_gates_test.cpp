#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "testing/recurrent_reference.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using test::Device;
using test::launched_kernels;
using test::random_floats;
using testing::max_abs_diff;

TEST(DeltaNetGates, SeparateFusedAndQ8InputsGiveTheReferenceGates) {
  Device dev;
  rt::set_launch_logging(true);
  const std::uint32_t rows = 3, heads = 32;
  auto alpha = random_floats(rows * heads, 1, -4, 4), beta_in = random_floats(rows * heads, 2, -4, 4);
  auto a = random_floats(heads, 3, -8, -0.1f), dt_bias = random_floats(heads, 4);
  std::vector<double> g_ref, beta_ref;
  testing::ref_delta_gate(alpha, beta_in, a, dt_bias, rows, heads, g_ref, beta_ref);

  DevPtr pa = dev.upload(a), pb = dev.upload(dt_bias);
  DevPtr g = dev.alloc_bytes(rows * heads * 4), beta = dev.alloc_bytes(rows * heads * 4);
  ASSERT_EQ(dev.call<44>(dev.upload(alpha), dev.upload(beta_in), pa, pb, g, beta, rows, heads), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.x, 1u);  // 96 of 256 threads active
  auto hg = dev.download<float>(g, rows * heads), hb = dev.download<float>(beta, rows * heads);
  EXPECT_LT(max_abs_diff(hg, g_ref), 1e-5);
  EXPECT_LT(max_abs_diff(hb, beta_ref), 1e-6);

  // One fused row: the heads' alpha values, then their beta inputs.
  std::vector<float> ab(rows * 2 * heads);
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t h = 0; h < heads; ++h) {
      ab[r * 2 * heads + h] = alpha[r * heads + h];
      ab[r * 2 * heads + heads + h] = beta_in[r * heads + h];
    }
  DevPtr g2 = dev.alloc_bytes(rows * heads * 4), b2 = dev.alloc_bytes(rows * heads * 4);
  ASSERT_EQ(dev.call<165>(dev.upload(ab), pa, pb, g2, b2, rows, heads), 0);
  EXPECT_EQ(dev.download<float>(g2, rows * heads), hg);
  EXPECT_EQ(dev.download<float>(b2, rows * heads), hb);

  // Q8_0 projections of one input row: H rows of K int8 values, a half scale per 32.
  const std::uint32_t k = 96;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> qd(-127, 127);
  std::vector<std::int8_t> wa(heads * k), wb(heads * k);
  std::vector<std::uint16_t> sa(heads * k / 32), sb(heads * k / 32);
  for (auto& v : wa) v = static_cast<std::int8_t>(qd(rng));
  for (auto& v : wb) v = static_cast<std::int8_t>(qd(rng));
  auto scales = random_floats(sa.size() * 2, 6, 0.001f, 0.02f);
  for (std::size_t i = 0; i < sa.size(); ++i) {
    sa[i] = numeric::f32_to_f16(scales[i]);
    sb[i] = numeric::f32_to_f16(scales[sa.size() + i]);
  }
  auto x = random_floats(k, 7);
  std::vector<float> pa_ref(heads), pb_ref(heads);
  for (std::uint32_t h = 0; h < heads; ++h) {
    double s1 = 0, s2 = 0;
    for (std::uint32_t i = 0; i < k; ++i) {
      s1 += numeric::f16_to_f32(sa[(h * k + i) / 32]) * wa[h * k + i] * double{x[i]};
      s2 += numeric::f16_to_f32(sb[(h * k + i) / 32]) * wb[h * k + i] * double{x[i]};
    }
    pa_ref[h] = static_cast<float>(s1);
    pb_ref[h] = static_cast<float>(s2);
  }
  testing::ref_delta_gate(pa_ref, pb_ref, a, dt_bias, 1, heads, g_ref, beta_ref);
  ASSERT_EQ(dev.call<57>(dev.upload(wa), dev.upload(sa), dev.upload(wb), dev.upload(sb), dev.upload(x), pa, pb, g, beta,
                         k, static_cast<std::int32_t>(heads)),
            0);
  EXPECT_LT(max_abs_diff(dev.download<float>(g, heads), g_ref), 1e-4);
  EXPECT_LT(max_abs_diff(dev.download<float>(beta, heads), beta_ref), 1e-5);

  rt::take_launch_records();
  EXPECT_EQ(dev.call<44>(g, g, g, g, g, g, 0u, heads), 0);
  EXPECT_EQ(dev.call<165>(g, g, g, g, g, rows, 0u), 0);
  EXPECT_EQ(dev.call<57>(g, g, g, g, g, g, g, g, g, k, 0), 0);
  EXPECT_TRUE(rt::take_launch_records().empty());
}

TEST(DeltaNetSplit, RepeatsKeyHeadsAndNormalisesQAndK) {
  Device dev;
  const std::uint32_t rows = 3, hk = 2, hv = 4, d = 64;
  const std::uint64_t width = dn_mixed_channels(hk, hv, d);
  auto x = random_floats(rows * width, 11);
  const std::uint64_t n = std::uint64_t{rows} * hv * d;
  DevPtr q = dev.alloc_bytes(n * 4), k = dev.alloc_bytes(n * 4), v = dev.alloc_bytes(n * 4);
  ASSERT_EQ(dev.call<73>(dev.upload(x), q, k, v, 3, 2, 4, d), 0);
  auto hq = dev.download<float>(q, n), hk_ = dev.download<float>(k, n), hv_ = dev.download<float>(v, n);
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::vector<double> mixed(x.begin() + r * width, x.begin() + (r + 1) * width), rq, rk, rv;
    testing::ref_split_qkv(mixed, hk, hv, d, kDnL2Eps, rq, rk, rv);
    const std::size_t o = std::size_t{r} * hv * d;
    EXPECT_LT(max_abs_diff(std::vector<float>(hq.begin() + o, hq.begin() + o + hv * d), rq), 1e-6);
    EXPECT_LT(max_abs_diff(std::vector<float>(hk_.begin() + o, hk_.begin() + o + hv * d), rk), 1e-6);
    EXPECT_LT(max_abs_diff(std::vector<float>(hv_.begin() + o, hv_.begin() + o + hv * d), rv), 0.0 + 1e-12);
  }
  // The plain split: same layout, no normalisation.
  DevPtr q2 = dev.alloc_bytes(n * 4), k2 = dev.alloc_bytes(n * 4), v2 = dev.alloc_bytes(n * 4);
  ASSERT_EQ(dev.call<46>(dev.upload(x), q2, k2, v2, rows, hk, hv, d), 0);
  auto pq = dev.download<float>(q2, n);
  EXPECT_EQ(dev.download<float>(v2, n), hv_);
  for (std::uint32_t h = 0; h < hv; ++h)
    EXPECT_EQ(pq[h * d], x[(h / 2) * d]) << h;  // value heads 0, 1 share key head 0

  struct Shape {
    std::int32_t rows, hk, hv;
    std::uint32_t d;
    int status;
  } shapes[] = {{3, 2, 4, 96, 0}, {3, 2, 4, 100, 1}, {3, 2, 4, 160, 1}, {3, 2, 4, 256, 1},
                {3, 0, 4, 64, 1}, {3, 3, 4, 64, 1},  {3, 2, 0, 64, 0},  {0, 2, 4, 64, 0}};
  DevPtr big = dev.alloc_bytes(3 * dn_mixed_channels(2, 4, 96) * 4);
  for (const auto& s : shapes)
    EXPECT_EQ(dev.call<73>(big, big, big, big, s.rows, s.hk, s.hv, s.d), s.status) << s.d << " " << s.hk;
}

TEST(DeltaNetGatedNorm, ContiguousAndStridedGatesMatchTheReference) {
  Device dev;
  const std::uint32_t tokens = 3, heads = 2, d = 128, rows = tokens * heads;
  auto x = random_floats(rows * d, 21), z = random_floats(rows * d, 22), w = random_floats(d, 23);
  auto ref = testing::ref_gated_rmsnorm(x, z, w, rows, d, 1e-6);
  DevPtr px = dev.upload(x), pw = dev.upload(w), out = dev.alloc_bytes(rows * d * 4);
  ASSERT_EQ(dev.call<45>(px, dev.upload(z), pw, out, static_cast<std::int32_t>(rows), d, 1e-6f), 0);
  auto contiguous = dev.download<float>(out, rows * d);
  EXPECT_LT(max_abs_diff(contiguous, ref), 1e-5);

  // z as a column slice of wider token rows: pitch 300, slice at column 20.
  const std::uint32_t pitch = 300;
  std::vector<float> plane(tokens * pitch, 99.0f);
  for (std::uint32_t t = 0; t < tokens; ++t)
    for (std::uint32_t i = 0; i < heads * d; ++i) plane[t * pitch + 20 + i] = z[t * heads * d + i];
  DevPtr pz = dev.upload(plane);
  ASSERT_EQ(dev.call<439>(px, pz + 20 * 4, pw, out, static_cast<std::int32_t>(rows), d, 1e-6f, pitch, heads), 0);
  EXPECT_EQ(dev.download<float>(out, rows * d), contiguous);
  ASSERT_EQ(dev.call<439>(px, dev.upload(z), pw, out, static_cast<std::int32_t>(rows), d, 1e-6f, heads * d, heads), 0);
  EXPECT_EQ(dev.download<float>(out, rows * d), contiguous);

  EXPECT_EQ(dev.call<439>(px, pz, pw, out, 1, 128u, 1e-6f, 255u, 2u), 1);
  EXPECT_EQ(dev.call<439>(px, pz, pw, out, 1, 128u, 1e-6f, 256u, 2u), 0);
  EXPECT_EQ(dev.call<439>(px, pz, pw, out, 1, 128u, 1e-6f, 256u, 0u), 1);
  EXPECT_EQ(dev.call<45>(px, pz, pw, out, 0, 128u, 1e-6f), 0);
}

TEST(DeltaNetGatedNorm, E4m3OutputsBlockAndRowScaled) {
  Device dev(8, 9);  // both slots need compute capability 8.9
  rt::set_launch_logging(true);
  const std::uint32_t rows = 3;
  for (std::uint32_t n : {96u, 128u}) {
    SCOPED_TRACE(n);
    auto x = random_floats(rows * n, 31), z = random_floats(rows * n, 32), w = random_floats(n, 33);
    const auto ref = testing::ref_gated_rmsnorm(x, z, w, rows, n, 1e-6);
    DevPtr out = dev.alloc_bytes(rows * n * 4), q = dev.alloc_bytes(rows * n), qs = dev.alloc_bytes(rows * n / 32);
    ASSERT_EQ(dev.call<258>(dev.upload(x), dev.upload(z), dev.upload(w), out, q, qs, rows, n, 1e-6f), 0);
    EXPECT_EQ(launched_kernels(), std::vector<std::string>{n == 128 ? "k0536" : "k0533"});
    EXPECT_LT(max_abs_diff(dev.download<float>(out, rows * n), ref), 1e-5);
    const auto hq = dev.download<std::uint8_t>(q, rows * n), hs = dev.download<std::uint8_t>(qs, rows * n / 32);
    for (std::uint32_t b = 0; b < rows * n / 32; ++b) {
      double amax = 0;
      for (int i = 0; i < 32; ++i) amax = std::max(amax, std::abs(ref[b * 32 + i]));
      // The block's scale is 2^(floor(log2 amax) - 8); values land within one E4M3
      // step, those past 448 steps (the top of the block) saturated to 448.
      EXPECT_EQ(hs[b], static_cast<std::uint8_t>(std::floor(std::log2(amax)) - 8 + 127));
      const double scale = std::ldexp(1.0, hs[b] - 127);
      for (int i = 0; i < 32; ++i) {
        const double got = numeric::e4m3_to_f32(hq[b * 32 + i]) * scale;
        const double want = std::clamp(ref[b * 32 + i], -448 * scale, 448 * scale);
        EXPECT_NEAR(got, want, amax / 16) << b << " " << i;
      }
    }
  }
  {
    testing::ScopedEnv env("QUILLET_NO_GRNQ_W32", "0");
    reset_gate_caches_for_testing();
    DevPtr any = dev.alloc_bytes(rows * 128 * 4);
    ASSERT_EQ(dev.call<258>(any, any, any, 0ull, any, any, 1u, 128u, 1e-6f), 0);
    EXPECT_EQ(launched_kernels(), std::vector<std::string>{"k0533"});
    reset_gate_caches_for_testing();
  }
  DevPtr any = dev.alloc_bytes(64 * 128 * 4);
  EXPECT_EQ(dev.call<258>(any, any, any, 0ull, any, any, 1u, 100u, 1e-6f), 1);

  // Row-scaled: each head normalised on its own, one scale per row.
  const std::uint32_t heads = 48, n = heads * 128;
  auto x = random_floats(rows * n, 34), z = random_floats(rows * n, 35), w = random_floats(128, 36);
  std::vector<double> ref;
  for (std::uint32_t r = 0; r < rows * heads; ++r) {
    auto part = testing::ref_gated_rmsnorm(std::span(x).subspan(r * 128, 128), std::span(z).subspan(r * 128, 128), w, 1,
                                           128, 1e-6);
    ref.insert(ref.end(), part.begin(), part.end());
  }
  DevPtr out = dev.alloc_bytes(rows * n * 4), q = dev.alloc_bytes(rows * n), sc = dev.alloc_bytes(rows * 4);
  ASSERT_EQ(dev.call<342>(dev.upload(x), dev.upload(z), dev.upload(w), out, q, sc, rows, heads, 128u, 1e-6f), 0);
  EXPECT_EQ(launched_kernels(), std::vector<std::string>{"k0535<3u>"});
  EXPECT_LT(max_abs_diff(dev.download<float>(out, rows * n), ref), 1e-5);
  const auto hq = dev.download<std::uint8_t>(q, rows * n);
  const auto hs = dev.download<float>(sc, rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    double amax = 0;
    for (std::uint32_t i = 0; i < n; ++i) amax = std::max(amax, std::abs(ref[r * n + i]));
    EXPECT_NEAR(hs[r], amax / 448, 1e-6);
    for (std::uint32_t i = 0; i < n; i += 97) EXPECT_NEAR(numeric::e4m3_to_f32(hq[r * n + i]) * hs[r], ref[r * n + i], amax / 16);
  }
  for (std::uint32_t bad_heads : {136u, 40u}) EXPECT_EQ(dev.call<342>(any, any, any, any, any, any, 1u, bad_heads, 128u, 1e-6f), 1);
  EXPECT_EQ(dev.call<342>(any, any, any, any, any, any, 1u, 48u, 64u, 1e-6f), 1);
  EXPECT_EQ(dev.call<342>(any, any, any, any, any, any, 0u, 48u, 64u, 1e-6f), 0);
}

}  // namespace
}  // namespace quillet::packs::cuda
