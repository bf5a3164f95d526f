// The FP8 product launchers: every variant's choice (seen in the launch log)
// and its result against the f32 product of the decoded operands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "numeric/float_formats.hpp"
#include "packs/cuda/fp8_launchers.hpp"
#include "packs/cuda/fp8_product_test_support.hpp"
#include "packs/cuda/fp8_products.hpp"
#include "packs/cuda/moe_launchers.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "packs/cuda/tensor_maps.hpp"
#include "platform/cuda/driver.hpp"
#include "simd/math.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::packs::cuda {
namespace {

using test::Device;
using test::expect_product;
using test::F8TestAct;
using test::F8TestWeight;
using test::random_f8_act;
using test::random_f8_weight;
namespace rt = platform::cuda;

rt::DeviceProfile gpu(int major, int minor, int sms) {
  auto p = test::profile(major, minor, sms);
  p.smem_per_block_optin = 232448;
  p.smem_per_sm = 233472;
  return p;
}

// A device with its launch log on and one product's operands.
struct Bench {
  explicit Bench(const rt::DeviceProfile& p) : dev(p) { rt::set_launch_logging(true); }
  ~Bench() { rt::set_launch_logging(false); }
  template <class T>
  DevPtr up(const std::vector<T>& v) {
    return dev.upload(v);
  }
  DevPtr zeros(std::uint64_t bytes) { return dev.upload(std::vector<std::uint8_t>(bytes, 0)); }
  std::vector<float> f32(DevPtr p, std::uint64_t n) { return dev.download<float>(p, n); }
  std::vector<std::string> kernels() { return test::launched_kernels(); }
  Device dev;
};

auto blk(const F8TestWeight& w) {
  return [&w](std::uint64_t r, std::uint64_t c) { return w.block(r, c); };
}
auto rowb(const F8TestWeight& w) {
  return [&w](std::uint64_t r, std::uint64_t c) { return w.rowbyte(r, c); };
}
auto rowf(const F8TestWeight& w) {
  return [&w](std::uint64_t r, std::uint64_t c) { return w.rowf(r, c); };
}
auto ablk(const F8TestAct& a) {
  return [&a](std::uint64_t r, std::uint64_t c) { return a.block(r, c); };
}
auto arow(const F8TestAct& a) {
  return [&a](std::uint64_t r, std::uint64_t c) { return a.row(r, c); };
}

std::vector<float> bf16_to_f32(const std::vector<std::uint16_t>& v) {
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = numeric::bf16_to_f32(v[i]);
  return out;
}

// ---- the general linear launcher ------------------------------------------------------

struct KtCase {
  const char* name;
  int major, minor;
  std::vector<std::pair<const char*, const char*>> env;
  std::uint32_t m;
  std::vector<std::string> kernels;  // the launch log, in order
};

TEST(Fp8LinKt, ArmFollowsDeviceShapeAndSwitches) {
  const std::uint32_t k = 512, n = 256;
  const auto w = random_f8_weight(k, n, 21);
  const std::string ktz = "k0392<false, true, false, false, false>";
  const KtCase cases[] = {
      {"cc12 KTZ split", 12, 0, {}, 33, {ktz, "k0698"}},
      {"cc12 KTZ off", 12, 0, {{"QUILLET_LIN_KTZ", "0"}}, 33, {"k0392<false, false, false, false, false>"}},
      {"cc12 KTZ fold", 12, 0, {{"QUILLET_LIN_KTZF", "1"}}, 33, {"k0392<false, true, true, false, false>"}},
      {"cc12 KTZ forced 2", 12, 0, {{"QUILLET_LIN_KTZ_NZ", "2"}}, 8, {ktz, "k0698"}},
      {"cc12 KTD", 12, 0, {{"QUILLET_LIN_KTD", "1"}}, 40, {"k0399<false, true>", "k0698"}},
      {"cc10 no KT3", 10, 0, {}, 33, {"k0400<false, false>"}},
      {"cc10 KTEA", 10, 0, {{"QUILLET_LIN_KTEA", "1"}}, 33, {"k0400<true, false>"}},
      {"KTP", 12, 0, {{"QUILLET_LIN_KTP", "1"}}, 64, {"k0401<false>"}},
      {"KT64", 12, 0, {{"QUILLET_LIN_KT64", "1"}}, 64, {"k0398<false>"}},
      {"KT2", 12, 0, {{"QUILLET_LIN_KT2", "1"}}, 64, {"k0391<false>"}},
      {"KTW", 12, 0, {{"QUILLET_LIN_KTW", "1"}}, 64, {"k0402<false>"}},
      {"KT5 split", 12, 0, {{"QUILLET_LIN_KT5", "1"}}, 33, {"k0387<64u, 2u, 2u, false, false, 1u>", "k1008"}},
      {"KT5 one part", 12, 0, {{"QUILLET_LIN_KT5", "1"}, {"QL_LIN_KT5_NZ", "1"}}, 33,
       {"k0387<64u, 2u, 2u, false, false, 1u>"}},
      {"M 1025 skips KTZ", 12, 0, {}, 1025, {"k0393<false>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quillet::testing::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    Bench b(gpu(c.major, c.minor, c.m == 1025 ? 8 : 100));
    const auto a = random_f8_act(k, c.m, 22 + c.m);
    const DevPtr wd = b.up(w.lin_image()), x = b.up(a.q), xs = b.up(a.e);
    const DevPtr out = b.zeros(4ull * c.m * n);
    ASSERT_EQ(launch_f8_gemm_lin_kt(wd, x, xs, out, k, n, c.m, 0, b.dev.stream()), 0);
    EXPECT_EQ(b.kernels(), c.kernels);
    expect_product(b.f32(out, std::uint64_t{c.m} * n), n, c.m, n, k, blk(w), ablk(a), c.name);
  }
}

TEST(Fp8LinKt, RefusalsAndSixteenBitOutput) {
  Bench b(gpu(12, 0, 100));
  const std::uint32_t k = 256, n = 128, m = 40;
  const auto w = random_f8_weight(k, n, 31);
  const auto a = random_f8_act(k, m, 32);
  const DevPtr wd = b.up(w.lin_image()), x = b.up(a.q), xs = b.up(a.e), out = b.zeros(4ull * m * n);
  EXPECT_EQ(launch_f8_gemm_lin_kt(wd, x, xs, out, 100, n, 0, 0, b.dev.stream()), 0);
  EXPECT_EQ(launch_f8_gemm_lin_kt(wd, x, xs, out, 100, n, m, 0, b.dev.stream()), 1);
  // bf16 out through the split and its 16-bit reduction.
  ASSERT_EQ(launch_f8_gemm_lin_kt(wd, x, xs, out, k, n, m, 1, b.dev.stream()), 0);
  const auto o16 = bf16_to_f32(b.dev.download<std::uint16_t>(out, std::uint64_t{m} * n));
  for (std::uint32_t i = 0; i < m; i += 13)
    for (std::uint32_t j = 0; j < n; j += 7) {
      double ref = 0;
      for (std::uint32_t c = 0; c < k; ++c) ref += w.block(j, c) * a.block(i, c);
      EXPECT_NEAR(o16[i * n + j], ref, std::fabs(ref) * 0x1p-7 + 1e-6);
    }
  quillet::testing::ScopedEnv env("QUILLET_NO_F8W8_TMA", "1");
  reset_pack_caches_for_testing();
  EXPECT_EQ(launch_f8_gemm_lin_kt(wd, x, xs, out, k, n, m, 0, b.dev.stream()), 801);
  EXPECT_EQ(launch_f8_gemm_lin_kt_r(wd, 0, x, xs, out, k, n, m, 0, b.dev.stream()), 801);
}

TEST(Fp8LinKt, RowScaledTilesSplitOnTwelveAndAreUnavailableOnTen) {
  const std::uint32_t k = 384, n = 256, m = 48;
  const auto w = random_f8_weight(k, n, 41);
  const auto a = random_f8_act(k, m, 42);
  for (const int major : {12, 10}) {
    Bench b(gpu(major, 0, 100));
    const auto img = w.lin_r_image();
    const DevPtr wd = b.up(img), x = b.up(a.q), xs = b.up(a.e), out = b.zeros(4ull * m * n);
    const int st = launch_f8_gemm_lin_kt_r(wd, wd + std::uint64_t{n} * k, x, xs, out, k, n, m, 0, b.dev.stream());
    if (major == 10) {
      EXPECT_EQ(st, 801);
      EXPECT_TRUE(b.kernels().empty());
      continue;
    }
    ASSERT_EQ(st, 0);
    EXPECT_EQ(b.kernels(), (std::vector<std::string>{"k0392<false, true, false, true, false>", "k0698"}));
    expect_product(b.f32(out, std::uint64_t{m} * n), n, m, n, k, rowb(w), ablk(a), "kt_r");
  }
}

// ---- fixed linear launchers ------------------------------------------------------------

// act(gate) x up of an interleaved product row (decoded output vs exact).
void expect_gated(const std::vector<std::uint8_t>& q, const std::vector<std::uint8_t>& s, std::uint32_t m,
                  std::uint32_t n, std::uint32_t k, bool silu, const std::function<double(std::uint64_t, std::uint64_t)>& wv,
                  const std::function<double(std::uint64_t, std::uint64_t)>& xv, const char* what) {
  const std::uint32_t f = n / 2;
  int bad = 0;
  for (std::uint32_t i = 0; i < m; ++i) {
    std::vector<float> g(f), u(f), h(f);
    for (std::uint32_t j = 0; j < f; ++j) {
      double gs = 0, us = 0;
      for (std::uint32_t c = 0; c < k; ++c) {
        gs += wv(2 * j, c) * xv(i, c);
        us += wv(2 * j + 1, c) * xv(i, c);
      }
      g[j] = static_cast<float>(gs);
      u[j] = static_cast<float>(us);
    }
    if (silu) {
      simd::silu_mul(h.data(), g.data(), u.data(), f);
    } else {
      simd::gelu_tanh_mul(h.data(), g.data(), u.data(), f);
    }
    for (std::uint32_t j = 0; j < f; ++j) {
      const float scale = numeric::ue8m0_to_f32(s[std::uint64_t{i} * (f / 32) + j / 32]);
      const double got = double(numeric::e4m3_to_f32(q[std::uint64_t{i} * f + j])) * scale;
      // One E4M3 rounding (half a step of 3 mantissa bits, or the subnormal
      // step); values in (448, 512) x scale saturate to 448 x scale.
      const double want = std::clamp<double>(h[j], -448.0 * scale, 448.0 * scale);
      if (std::fabs(got - want) > std::fabs(want) * 0x1p-4 + scale * 0x1p-9 && ++bad < 5)
        ADD_FAILURE() << what << " (" << i << ", " << j << ") got " << got << " want " << h[j];
    }
  }
}

TEST(Fp8LinFixed, GateUpFormsQuantizeTheGatedProduct) {
  const std::uint32_t k = 256, n = 256, m = 5;
  const auto w = random_f8_weight(k, n, 51);
  const auto a = random_f8_act(k, m, 52);
  Bench b(gpu(12, 0, 100));
  const auto lin = w.lin_image(), linr = w.lin_r_image(), tiles = w.f8t_image();
  const DevPtr wl = b.up(lin), wr = b.up(linr), wt = b.up(tiles), x = b.up(a.q), xs = b.up(a.e), xsc = b.up(a.s);
  // Per-column scales: image row 2i (gate i) uses wscale[i], 2i + 1 (up i) wscale[f + i].
  std::vector<float> gu_scale(n);
  for (std::uint32_t i = 0; i < n / 2; ++i) {
    gu_scale[i] = w.row_s[2 * i];
    gu_scale[n / 2 + i] = w.row_s[2 * i + 1];
  }
  const DevPtr gusc = b.up(gu_scale);
  const DevPtr oq = b.zeros(std::uint64_t{m} * n / 2), os = b.zeros(std::uint64_t{m} * n / 64);
  auto fetch = [&] {
    return std::pair{b.dev.download<std::uint8_t>(oq, std::uint64_t{m} * n / 2),
                     b.dev.download<std::uint8_t>(os, std::uint64_t{m} * n / 64)};
  };
  const StreamHandle st = b.dev.stream();
  for (const bool silu : {false, true}) {
    ASSERT_EQ((silu ? launch_f8_gemm_lin_gu_silu : launch_f8_gemm_lin_gu)(wl, x, xs, oq, os, k, n, m, st), 0);
    auto [q1, s1] = fetch();
    expect_gated(q1, s1, m, n, k, silu, blk(w), ablk(a), "gu");
    ASSERT_EQ((silu ? launch_f8_gemm_lin_gu_r_silu : launch_f8_gemm_lin_gu_r)(wr, wr + std::uint64_t{n} * k, x, xs,
                                                                             oq, os, k, n, m, st),
              0);
    auto [q2, s2] = fetch();
    expect_gated(q2, s2, m, n, k, silu, rowb(w), ablk(a), "gu_r");
    ASSERT_EQ((silu ? launch_f8_gemm_lin_gu_pc_r_silu : launch_f8_gemm_lin_gu_pc_r)(wt, x, xsc, gusc, oq, os, k, n, m,
                                                                                   st),
              0);
    auto [q3, s3] = fetch();
    expect_gated(q3, s3, m, n, k, silu, rowf(w), arow(a), "gu_pc_r");
  }
  EXPECT_EQ(b.kernels(), (std::vector<std::string>{"k0394<false, 0>", "k0394<true, 0>", "k0396<true, 0>",
                                                   "k0394<false, 1>", "k0394<true, 1>", "k0396<true, 1>"}));
  // Refusals: K or N off the tile, and on a device without the KT3 arm.
  EXPECT_EQ(launch_f8_gemm_lin_gu(wl, x, xs, oq, os, k, 192, m, st), -2);
  EXPECT_EQ(launch_f8_gemm_lin_gu(wl, x, xs, oq, os, 100, n, 0, st), 0);
  quillet::testing::ScopedEnv env("QUILLET_LIN_KT3", "0");
  reset_pack_caches_for_testing();
  EXPECT_EQ(launch_f8_gemm_lin_gu(wl, x, xs, oq, os, k, n, m, st), -2);
  EXPECT_EQ(launch_f8_gemm_lin_gu_pc(wl, x, xsc, gusc, oq, os, k, n, m, st), 0);
}

TEST(Fp8LinFixed, ColumnScaledRowRangesQkvAndSplit) {
  const std::uint32_t k = 256, n = 384, m = 3;
  const auto w = random_f8_weight(k, n, 61);
  const auto a = random_f8_act(k, m, 62);
  Bench b(gpu(12, 0, 100));
  const StreamHandle st = b.dev.stream();
  const DevPtr wl = b.up(w.lin_image()), wt = b.up(w.f8t_image()), x = b.up(a.q), xs = b.up(a.e),
               xsc = b.up(a.s), wsc = b.up(w.row_s);
  // Rows 128.. of the tiles with their scales: the caller positions colscale and out.
  const DevPtr out = b.zeros(4ull * m * 256);
  ASSERT_EQ(launch_f8_gemm_w8_pc_r(wt, 128, x, xsc, wsc + 128 * 4, out, k, 256, m, 0, st), 0);
  expect_product(
      b.f32(out, m * 256ull), 256, m, 256, k, [&](std::uint64_t r, std::uint64_t c) { return w.rowf(128 + r, c); },
      arow(a), "pc_r rows 128..");
  EXPECT_EQ(launch_f8_gemm_w8_pc_r(wt, 64, x, xsc, wsc, out, k, 256, m, 0, st), -2);
  // Block act with column scales over the lin records (their block scales apply too).
  const std::vector<float> ones(n, 2.0f);
  const DevPtr two = b.up(ones);
  const DevPtr full = b.zeros(4ull * m * n);
  ASSERT_EQ(launch_f8_gemm_w8_pcd(wl, 0, x, xs, two, full, k, n, m, 0, st), 0);
  expect_product(
      b.f32(full, std::uint64_t{m} * n), n, m, n, k, [&](std::uint64_t r, std::uint64_t c) { return 2 * w.block(r, c); },
      ablk(a), "pcd");
  // Q, K, V: 128 + 2 x 128 columns into three buffers.
  const DevPtr q = b.zeros(4ull * m * 128), kk = b.zeros(4ull * m * 128), v = b.zeros(4ull * m * 128);
  ASSERT_EQ(launch_f8_gemm_w8_pc_qkv_r(wt, x, xsc, wsc, q, kk, v, k, 128, 128, m, st), 0);
  const DevPtr parts[3] = {q, kk, v};
  for (int p = 0; p < 3; ++p)
    expect_product(
        b.f32(parts[p], m * 128ull), 128, m, 128, k,
        [&](std::uint64_t r, std::uint64_t c) { return w.rowf(128 * p + r, c); }, arow(a), "qkv");
  // Two outputs split at column 128.
  const DevPtr o1 = b.zeros(4ull * m * 128), o2 = b.zeros(4ull * m * 256);
  EXPECT_EQ(launch_f8_gemm_lin_kt_split(wl, x, xs, o1, o2, n, k, n, m, st), -2);
  ASSERT_EQ(launch_f8_gemm_lin_kt_split(wl, x, xs, o1, o2, 128, k, n, m, st), 0);
  expect_product(b.f32(o1, m * 128ull), 128, m, 128, k, blk(w), ablk(a), "split 1");
  expect_product(
      b.f32(o2, m * 256ull), 256, m, 256, k, [&](std::uint64_t r, std::uint64_t c) { return w.block(128 + r, c); },
      ablk(a), "split 2");
}

// ---- the f8t tile GEMM -------------------------------------------------------------------

struct TileCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  std::uint32_t k, n, m;
  bool partial;
  bool counters;
  std::vector<std::string> kernels;
  int status = 0;
  int sms = 148;
};

TEST(Fp8TileGemm, BranchAndSplitChoice) {
  const TileCase cases[] = {
      // Nt = 300 >= 256: WMMA, split ceil(8 x 148 / 600) = 2.
      {"wmma", {}, 384, 38400, 1, true, false, {"k0473<4u, 1u, 1u>", "k1008"}},
      {"wmma without planes", {}, 384, 38400, 1, false, false, {"k0473<4u, 1u, 1u>"}},
      {"vector", {{"QUILLET_F8T_GEMV", "1"}, {"QUILLET_NO_F8T_WMMA", "1"}}, 256, 256, 2, true, false,
       {"k0474<8u, 8u>", "k1008"}},
      {"tc5r 256-row tiles", {}, 256, 512, 65, true, false, {"k0486<6u, 1u, 0u, 1u, 16384u, 0u>"}},
      {"tc5r odd Nt", {}, 256, 384, 65, true, false, {}, 1},
      {"tc5r 128-row tiles", {{"QUILLET_TC5R_N128", "1"}}, 256, 512, 100, true, false,
       {"k0486<6u, 1u, 1u, 1u, 16384u, 0u>"}},
      {"tc5t", {{"QUILLET_TC5T", "1"}}, 1024, 512, 70, true, true, {"k0472<4u, true>"}},
      // Cost search over 1..5 parts: 5 parts (cost 35) win.
      {"staged before the repack", {{"QUILLET_TC5Q_MINTILES", "2"}}, 1280, 256, 30, true, false,
       {"k0469<6u, true, true, false>", "k1008"}},
      {"tc5q after the repack", {{"QUILLET_TC5Q_MINTILES", "2"}}, 1280, 256, 30, true, true,
       {"k0471<6u, true, false, false>"}},
      {"tc5q two parts", {{"QUILLET_TC5Q_MINTILES", "2"}}, 1280, 256, 8, true, true,
       {"k0471<6u, true, false, false>", "k1008"}},
      {"tc5q two parts, no planes", {{"QUILLET_TC5Q_MINTILES", "2"}}, 1280, 256, 8, false, true, {}, 1},
      {"staged split", {{"QUILLET_NO_KSFOLD", "1"}}, 2048, 256, 12, true, false,
       {"k0469<6u, true, true, false>", "k1008"}},
      // Four parts of two column pairs fill 3/4 of 8 SMs: the paired-tile kernel.
      {"paired tiles", {{"QUILLET_NO_KSFOLD", "1"}, {"QUILLET_NO_NZOPT", "1"}}, 2048, 512, 12, true, false,
       {"k0470<4u, true, true, false>", "k1008"}, 0, 8},
      {"staged split, no planes", {{"QUILLET_NO_KSFOLD", "1"}}, 2048, 256, 12, false, false, {}, 1},
      {"staged folded", {}, 2048, 256, 4, true, true, {"k0469<6u, true, true, false>"}},
      {"tc5m", {{"QUILLET_TC5M", "1"}}, 512, 256, 10, true, false, {"k0468<4u>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quillet::testing::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    Bench b(gpu(10, 0, c.sms));
    const auto w = random_f8_weight(c.k, c.n, 71);
    const auto a = random_f8_act(c.k, c.m, 72);
    const DevPtr wt = b.up(w.f8t_image()), ws = b.up(w.row_s), x = b.up(a.q), xs = b.up(a.s);
    const DevPtr out = b.zeros(4ull * c.m * c.n);
    const DevPtr part = c.partial ? b.zeros(4ull * 8 * c.m * c.n) : 0;
    if (c.counters) {
      const DevPtr src = b.zeros(128ull * 128);
      ASSERT_EQ(launch_f8_repack_tiles(src, src, 128, 128, b.dev.stream()), 0);
      b.dev.sync();
      b.kernels();
    }
    ASSERT_EQ(launch_f8t_gemm(wt, ws, x, xs, part, out, c.k, c.n, c.m, b.dev.stream()), c.status);
    EXPECT_EQ(b.kernels(), c.kernels);
    if (c.status == 0)
      expect_product(b.f32(out, std::uint64_t{c.m} * c.n), c.n, c.m, c.n, c.k, rowf(w), arow(a), c.name);
  }
}

TEST(Fp8TileGemm, KeptPartialsAreReportedAndLeftForTheCaller) {
  quillet::testing::ScopedEnv env("QUILLET_F8T_WMMA_NZ", "3");
  env.set("QUILLET_F8T_WMMA_MINTILES", "1");
  Bench b(gpu(10, 0, 148));
  const std::uint32_t k = 384, n = 256, m = 2;
  const auto w = random_f8_weight(k, n, 81);
  const auto a = random_f8_act(k, m, 82);
  const DevPtr wt = b.up(w.f8t_image()), ws = b.up(w.row_s), x = b.up(a.q), xs = b.up(a.s);
  const DevPtr out = b.zeros(4ull * m * n), part = b.zeros(4ull * 3 * m * n);
  std::uint32_t nz = 1;
  ASSERT_EQ(launch_f8t_gemm2(wt, ws, x, xs, part, out, k, n, m, 1, reinterpret_cast<DevPtr>(&nz), b.dev.stream()), 0);
  b.dev.sync();
  EXPECT_EQ(nz, 3u);
  EXPECT_EQ(b.kernels(), std::vector<std::string>{"k0473<4u, 1u, 1u>"});
  for (float v : b.f32(out, std::uint64_t{m} * n)) ASSERT_EQ(v, 0.0f);
  const auto planes = b.f32(part, 3ull * m * n);
  std::vector<float> sum(std::uint64_t{m} * n);
  for (std::uint64_t i = 0; i < sum.size(); ++i) sum[i] = planes[i] + planes[sum.size() + i] + planes[2 * sum.size() + i];
  expect_product(sum, n, m, n, k, rowf(w), arow(a), "planes");
}

// ---- matrix-vector ---------------------------------------------------------------------

TEST(Fp8Gemv, LinImageWithAndWithoutCountersAndRowScaledRows) {
  Bench b(gpu(12, 0, 148));
  const std::uint32_t k = 128 * 100, n = 1024;
  const auto w = random_f8_weight(k, n, 91);
  const auto x = test::random_floats(k, 92);
  const DevPtr wl = b.up(w.lin_image()), xv = b.up(x), y = b.zeros(4ull * n), part = b.zeros(4ull * 16 * n);
  const DevPtr counters = b.zeros(4ull * 64);
  auto check = [&](const char* what) {
    expect_product(
        b.f32(y, n), n, 1, n, k, blk(w), [&](std::uint64_t, std::uint64_t c) { return double(x[c]); }, what);
  };
  ASSERT_EQ(launch_f8lin_gemv(wl, xv, part, y, counters, k, n, b.dev.stream()), 0);
  const auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel, "k0453<128, 64>");
  EXPECT_EQ(recs[0].grid.x, 16u);
  EXPECT_EQ(recs[0].grid.y, 15u);
  EXPECT_EQ(recs[0].dynamic_smem, 3584u);
  check("split");
  // The counters are left at zero for the next call.
  for (std::uint32_t c : b.dev.download<std::uint32_t>(counters, 64)) ASSERT_EQ(c, 0u);
  ASSERT_EQ(launch_f8lin_gemv(wl, xv, part, y, 0, k, n, b.dev.stream()), 0);
  EXPECT_EQ(rt::take_launch_records().at(0).grid.y, 1u);
  check("one part");
  EXPECT_EQ(launch_f8lin_gemv(wl, xv, part, y, 0, k, 8, b.dev.stream()), 1);
  // Row-scaled rows.
  const std::uint32_t k2 = 96, n2 = 20;
  const auto r = random_f8_weight(k2, n2, 93);
  const DevPtr rd = b.up(r.q), rs = b.up(r.row_s), y2 = b.zeros(4ull * n2);
  ASSERT_EQ(launch_f8r_gemv(rd, rs, xv, y2, k2, n2, b.dev.stream()), 0);
  expect_product(
      b.f32(y2, n2), n2, 1, n2, k2, rowf(r), [&](std::uint64_t, std::uint64_t c) { return double(x[c]); }, "f8r");
  EXPECT_EQ(launch_f8r_gemv(rd, rs, xv, y2, 6, n2, b.dev.stream()), 1);
  EXPECT_EQ(launch_f8r_gemv(rd, rs, xv, y2, 6, 0, b.dev.stream()), 0);
}

// ---- products of two E4M3 operands by address --------------------------------------------

struct RowGemmCase {
  const char* name;
  int major;
  std::vector<std::pair<const char*, const char*>> env;
  std::uint32_t k, n, m;
  std::vector<std::string> kernels;
};

TEST(Fp8RowGemm, PathAndSplitChoice) {
  const RowGemmCase cases[] = {
      {"tc5 split", 10, {}, 768, 128, 65, {"k0467<3>", "k1008"}},
      {"tc5 one tile", 10, {}, 768, 128, 8, {"k0467<3>"}},
      {"small M split", 9, {}, 512, 128, 16, {"k0466<16>", "k1008"}},
      {"small M 64", 9, {}, 512, 128, 40, {"k0466<64>", "k1008"}},
      {"one row plain", 9, {}, 512, 128, 1, {"k0465<2, 128>"}},
      {"K 96 no small-M", 9, {}, 96, 128, 8, {"k0465<2, 128>"}},
      {"k-split", 9, {{"QUILLET_NO_F8R_MMA64", "1"}}, 768, 128, 8, {"k0465<2, 128>", "k1008"}},
      {"stages", 9, {{"QUILLET_F8W8_STAGES", "9"}, {"QUILLET_NO_F8R_KSPLIT", "1"}}, 256, 128, 8, {"k0465<4, 128>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quillet::testing::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    Bench b(gpu(c.major, 0, 8));
    const auto w = random_f8_weight(c.k, c.n, 101);
    const auto a = random_f8_act(c.k, c.m, 102);
    const DevPtr wd = b.up(w.q), ws = b.up(w.row_s), x = b.up(a.q), xs = b.up(a.s), out = b.zeros(4ull * c.m * c.n);
    ASSERT_EQ(launch_f8row_gemm(wd, ws, x, xs, out, c.k, c.n, c.m, b.dev.stream()), 0);
    EXPECT_EQ(b.kernels(), c.kernels);
    expect_product(b.f32(out, std::uint64_t{c.m} * c.n), c.n, c.m, c.n, c.k, rowf(w), arow(a), c.name);
  }
  Bench b(gpu(9, 0, 8));
  EXPECT_EQ(launch_f8row_gemm(0, 0, 0, 0, 0, 48, 0, 4, b.dev.stream()), 0);
  EXPECT_EQ(launch_f8row_gemm(0, 0, 0, 0, 0, 48, 16, 4, b.dev.stream()), 1);
}

// A graph captured with the split workspace keeps computing after a larger
// call grew the workspace (the outgrown buffer stays allocated).
TEST(Fp8RowGemm, CapturedGraphReplaysAfterTheWorkspaceGrew) {
  Bench b(gpu(10, 0, 8));
  const std::uint32_t k = 768, n = 128, m = 65;
  const auto w = random_f8_weight(k, 2 * n, 111);
  auto a = random_f8_act(k, m, 112);
  const DevPtr wd = b.up(w.q), ws = b.up(w.row_s), x = b.up(a.q), xs = b.up(a.s);
  const DevPtr out = b.zeros(4ull * m * n), big = b.zeros(8ull * m * n);
  const StreamHandle st = b.dev.stream();
  ASSERT_EQ(launch_f8row_gemm(wd, ws, x, xs, out, k, n, m, st), 0);
  b.dev.sync();
  ASSERT_EQ(rt::cu_stream_begin_capture(st, rt::CaptureMode::Global), 0);
  ASSERT_EQ(launch_f8row_gemm(wd, ws, x, xs, out, k, n, m, st), 0);
  rt::Graph* graph = nullptr;
  ASSERT_EQ(rt::cu_stream_end_capture(st, &graph), 0);
  rt::GraphExec* exec = nullptr;
  ASSERT_EQ(rt::cu_graph_instantiate(&exec, graph), 0);
  // Twice the rows: a larger workspace replaces the captured one.
  ASSERT_EQ(launch_f8row_gemm(wd, ws, x, xs, big, k, 2 * n, m, st), 0);
  b.dev.sync();
  // New activations, then the captured graph.
  a = random_f8_act(k, m, 113);
  rt::cu_memcpy_htod_async(x, a.q.data(), a.q.size(), st);
  rt::cu_memcpy_htod_async(xs, a.s.data(), a.s.size() * 4, st);
  ASSERT_EQ(rt::cu_graph_launch(exec, st), 0);
  b.dev.sync();
  expect_product(b.f32(out, std::uint64_t{m} * n), n, m, n, k, rowf(w), arow(a), "replay");
  rt::cu_graph_exec_destroy(exec);
  rt::cu_graph_destroy(graph);
}

TEST(Fp8RowGemm, NoGrowthWhileCapturingFallsBackToOnePart) {
  Bench b(gpu(10, 0, 8));
  const std::uint32_t k = 768, n = 128, m = 65;
  const auto w = random_f8_weight(k, n, 121);
  const auto a = random_f8_act(k, m, 122);
  const DevPtr wd = b.up(w.q), ws = b.up(w.row_s), x = b.up(a.q), xs = b.up(a.s), out = b.zeros(4ull * m * n);
  const StreamHandle st = b.dev.stream();
  const auto before = rt::memory_stats().total_allocations;
  ASSERT_EQ(rt::cu_stream_begin_capture(st, rt::CaptureMode::Global), 0);
  ASSERT_EQ(launch_f8row_gemm(wd, ws, x, xs, out, k, n, m, st), 0);
  rt::Graph* graph = nullptr;
  ASSERT_EQ(rt::cu_stream_end_capture(st, &graph), 0);
  EXPECT_EQ(rt::memory_stats().total_allocations, before);
  EXPECT_EQ(b.kernels(), std::vector<std::string>{"k0467<3>"});
  rt::GraphExec* exec = nullptr;
  ASSERT_EQ(rt::cu_graph_instantiate(&exec, graph), 0);
  ASSERT_EQ(rt::cu_graph_launch(exec, st), 0);
  b.dev.sync();
  expect_product(b.f32(out, std::uint64_t{m} * n), n, m, n, k, rowf(w), arow(a), "captured");
  rt::cu_graph_exec_destroy(exec);
  rt::cu_graph_destroy(graph);
}

struct W8Case {
  const char* name;
  int major;
  std::vector<std::pair<const char*, const char*>> env;
  std::uint32_t k, m, n;  // m: rows of the first operand (the weight), n: of the second
  bool o16;
  std::vector<std::string> kernels;
  int status = 0;
};

TEST(Fp8W8Gemm, GenerationAndVariantChoice) {
  const W8Case cases[] = {
      {"tc5 narrow", 10, {}, 256, 128, 128, false, {"k0434<3>"}},
      {"tc5w", 10, {}, 256, 256, 256, false, {"k0438<3, 2, false>"}},
      {"tc5w wide", 10, {{"QUILLET_NO_TC5S", "1"}}, 1024, 128, 1024, false, {"k0438<3, 3, false>"}},
      {"tc5w no v", 10, {{"QUILLET_NO_TC5V", "1"}}, 256, 256, 256, false, {"k0439<3, 2, false, false>"}},
      // 4 tiles of 256 x 256 on 8 SMs (4 pairs): one full wave.
      {"tc5s", 10, {}, 128, 256, 1024, false, {"k0437<4, false, false>"}},
      {"tc5s last wave too thin", 10, {}, 128, 512, 768, false, {"k0438<3, 2, false>"}},
      {"plain", 9, {}, 64, 40, 24, false, {"k0407<2>"}},
      {"tma", 9, {{"QUILLET_F8W8_TMA", "1"}}, 256, 40, 24, false, {"k0418<false, false>"}},
      {"res", 12, {{"QUILLET_F8W8_TMA", "1"}, {"QUILLET_F8W8_RES", "1"}}, 256, 40, 24, false, {"k0417"}},
      {"n2", 12, {{"QUILLET_F8W8_N2", "1"}, {"QUILLET_F8W8_STAGES", "3"}}, 64, 40, 300, false, {"k0408<3>"}},
      {"o16 tc5", 10, {}, 256, 256, 256, true, {"k0438<3, 2, true>"}},
      {"o16 tc5 narrow", 10, {}, 256, 128, 128, true, {}, 801},
      {"o16 tma", 9, {}, 256, 40, 24, true, {"k0418<false, true>"}},
      {"o16 K 96", 9, {}, 96, 40, 24, true, {}, 801},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quillet::testing::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    Bench b(gpu(c.major, 0, 8));
    const auto w = random_f8_weight(c.k, c.m, 131);
    const auto a = random_f8_act(c.k, c.n, 132);
    const DevPtr wd = b.up(w.q), we = b.up(w.e), x = b.up(a.q), xe = b.up(a.e), out = b.zeros(4ull * c.m * c.n);
    const int st = (c.o16 ? launch_f8_gemm_w8_o16 : launch_f8_gemm_w8)(wd, we, x, xe, out, c.k, c.m, c.n,
                                                                      b.dev.stream());
    ASSERT_EQ(st, c.status);
    EXPECT_EQ(b.kernels(), c.kernels);
    if (st != 0) continue;
    if (c.o16) {
      const auto got = bf16_to_f32(b.dev.download<std::uint16_t>(out, std::uint64_t{c.m} * c.n));
      for (std::uint32_t i = 0; i < c.n; i += 17)
        for (std::uint32_t j = 0; j < c.m; j += 11) {
          double ref = 0;
          for (std::uint32_t kk = 0; kk < c.k; ++kk) ref += w.block(j, kk) * a.block(i, kk);
          EXPECT_NEAR(got[i * c.m + j], ref, std::fabs(ref) * 0x1p-7 + 1e-6);
        }
    } else {
      expect_product(b.f32(out, std::uint64_t{c.m} * c.n), c.m, c.n, c.m, c.k, blk(w), ablk(a), c.name);
    }
  }
}

TEST(Fp8SplitK, RuleAndRuleBProductsWithAndWithoutWorkspace) {
  Bench b(gpu(9, 0, 128));
  const StreamHandle st = b.dev.stream();
  const std::uint32_t k = 4096, n = 4096;
  // 128 SMs, N = 4096 (T = 64), K = 4096: rule A gives 4 parts.
  {
    const std::uint32_t m = 3;
    const auto w = random_f8_weight(k, n, 141);
    const auto a = random_f8_act(k, m, 142);
    const DevPtr wd = b.up(w.q), we = b.up(w.e), x = b.up(a.q), xe = b.up(a.e);
    const DevPtr out = b.zeros(4ull * m * n), ws = b.zeros(4ull * 8 * m * n);
    ASSERT_EQ(launch_f8_gemm_mma_ks(wd, we, x, xe, ws, out, k, n, m, st), 0);
    const auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].kernel, "k0404<64, 16, 8, 2>");
    EXPECT_EQ(recs[0].grid.z, 4u);
    expect_product(b.f32(out, std::uint64_t{m} * n), n, m, n, k, blk(w), ablk(a), "rule A");
    EXPECT_EQ(launch_f8_gemm_mma_ks(wd, we, x, xe, 0, out, k, n, m, st), 1);
    EXPECT_EQ(launch_f8_gemm_mma_ks(wd, we, x, xe, ws, out, k, 8, m, st), 1);
    EXPECT_EQ(launch_f8_gemm_mma_ks(wd, we, x, xe, ws, out, 7, 0, m, st), 0);
  }
  // Rule B: small N splits; the dense form takes M above 64 with M tiles in x.
  const std::uint32_t k2 = 1024, n2 = 128, m2 = 200;
  const auto w = random_f8_weight(k2, n2, 143);
  const auto a = random_f8_act(k2, m2, 144);
  const DevPtr wd = b.up(w.q), we = b.up(w.e), x = b.up(a.q), xe = b.up(a.e);
  const DevPtr out = b.zeros(4ull * m2 * n2), ws = b.zeros(4ull * 8 * m2 * n2);
  ASSERT_EQ(launch_f8d_gemm_mma_ks(wd, we, x, xe, ws, out, k2, n2, m2, st), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kernel, "k0404<64>");
  EXPECT_EQ(recs[0].grid.x, 4u);
  EXPECT_EQ(recs[0].grid.z, 8u);
  expect_product(b.f32(out, std::uint64_t{m2} * n2), n2, m2, n2, k2, blk(w), ablk(a), "rule B dense");
  EXPECT_EQ(launch_f8r_gemm_mma_ks(wd, we, x, xe, ws, out, k2, n2, 65, st), 1);
  EXPECT_EQ(launch_f8r_gemm_mma_ks(wd, we, x, xe, ws, out, 96, n2, 8, st), 1);
  quillet::testing::ScopedEnv env("QL_KS_NZ_MUL", "1");
  reset_pack_caches_for_testing();
  ASSERT_EQ(launch_f8r_gemm_mma_ks(wd, we, x, xe, ws, out, k2, n2, 64, st), 0);
  recs = rt::take_launch_records();
  EXPECT_EQ(recs.at(0).kernel, "k0454<64>");
  EXPECT_EQ(recs.at(0).grid.z, 8u);  // m = 2: ceil(128 / 2) capped at 8
  expect_product(b.f32(out, 64ull * n2), n2, 64, n2, k2, blk(w), ablk(a), "rule B");
}

// ---- expert products --------------------------------------------------------------------

TEST(Fp8Experts, GroupedBlockScaledGateUpAndWeightedDown) {
  Bench b(gpu(10, 0, 8));
  const std::uint32_t k = 256, n = 256, experts = 3, blocks = 3, m = blocks * 128;
  const auto w = random_f8_weight(k, n * experts, 151);
  const auto a = random_f8_act(k, m, 152);
  const std::vector<std::uint32_t> block_expert{2, kMoePad, 0};
  std::vector<std::uint32_t> slot(m, kMoePad);
  std::vector<float> route(m);
  for (std::uint32_t p = 0; p < m; p += 3) slot[p] = p / 3;  // every third position holds a pair
  for (std::uint32_t i = 0; i < m; ++i) route[i] = 0.5f + 0.001f * i;
  const DevPtr wd = b.up(w.q), we = b.up(w.e), x = b.up(a.q), xe = b.up(a.e), be = b.up(block_expert),
               ss = b.up(slot), rw = b.up(route);
  const DevPtr gu = b.zeros(4ull * m * n), dn = b.zeros(4ull * m * n);
  const StreamHandle st = b.dev.stream();
  ASSERT_EQ(launch_f8bs_moe_gemm_gu(wd, we, x, xe, be, gu, k, n, experts, m, blocks, st), 0);
  ASSERT_EQ(launch_f8bs_moe_gemm_dn(wd, we, x, xe, be, 0, ss, rw, dn, k, n, experts, m, blocks, 1, st), 0);
  EXPECT_EQ(b.kernels(), (std::vector<std::string>{"k0447<3u, false, 1u, 128u>", "k0447<3u, true, 1u, 128u>"}));
  const auto g = b.f32(gu, std::uint64_t{m} * n), d = b.f32(dn, std::uint64_t{m} * n);
  for (std::uint32_t blk_i : {0u, 2u}) {
    const std::uint32_t e = block_expert[blk_i];
    std::vector<float> rows(128ull * n);
    for (std::uint32_t i = 0; i < 128; ++i)
      for (std::uint32_t c = 0; c < n; ++c) rows[i * n + c] = g[(blk_i * 128 + i) * std::uint64_t{n} + c];
    expect_product(
        rows, n, 128, n, k, [&](std::uint64_t r, std::uint64_t c) { return w.block(e * n + r, c); },
        [&](std::uint64_t r, std::uint64_t c) { return a.block(blk_i * 128 + r, c); }, "gate/up");
  }
  // Down: pair rows of used blocks carry the weighted product; others stay zero.
  for (std::uint32_t p = 0; p < m; p += 3) {
    const std::uint32_t blk_i = p / 128, e = block_expert[blk_i];
    const std::uint32_t c = (p * 7) % n;
    const float got = d[std::uint64_t{slot[p]} * n + c];
    if (e == kMoePad) {
      EXPECT_EQ(got, 0.0f);
      continue;
    }
    double ref = 0;
    for (std::uint32_t kk = 0; kk < k; ++kk) ref += w.block(e * n + c, kk) * a.block(p, kk);
    EXPECT_NEAR(got, route[slot[p]] * ref, std::fabs(ref) * 1e-5 + 1e-6) << p;
  }
  // Order of the refusals: availability, then shape, then no blocks.
  EXPECT_EQ(launch_f8bs_moe_gemm_gu(wd, we, x, xe, be, gu, 2880, n, experts, m, 0, st), 1);
  EXPECT_EQ(launch_f8bs_moe_gemm_gu(wd, we, x, xe, be, gu, k, n, experts, m, 0, st), 0);
  Bench other(gpu(12, 0, 8));
  EXPECT_EQ(launch_f8bs_moe_gemm_gu(wd, we, x, xe, be, gu, 2880, n, experts, m, blocks, other.dev.stream()), 801);
}

TEST(Fp8Experts, ThirtyTwoRowGroupsAndTheirColumnSplit) {
  const std::uint32_t k = 128, n = 2048, experts = 2, g = 4, m = g * 32;
  const auto w = random_f8_weight(k, n * experts, 181);
  const auto a = random_f8_act(k, m, 182);
  const std::vector<std::uint32_t> ids{1, 0, 1, 1};
  std::vector<std::uint32_t> slot(m);
  std::vector<float> route(m);
  for (std::uint32_t p = 0; p < m; ++p) {
    slot[p] = (p * 37) % m;  // a permutation of the rows
    route[slot[p]] = 0.25f + 0.01f * p;
  }
  Bench b(gpu(10, 0, 8));
  const StreamHandle st = b.dev.stream();
  const DevPtr wd = b.up(w.q), we = b.up(w.e), x = b.up(a.q), xe = b.up(a.e), id = b.up(ids), sl = b.up(slot),
               rw = b.up(route), out = b.zeros(4ull * m * n), dn = b.zeros(4ull * m * n);
  ASSERT_EQ(launch_f8_moe_gemm_g32(wd, we, x, xe, id, out, k, n, experts, m, g, st), 0);
  // 4 groups x 16 column tiles, 296 blocks wanted: one tile a block.
  ASSERT_EQ(launch_f8_moe_gemm_g32_dn(wd, we, x, xe, id, 0, sl, rw, dn, k, n, experts, m, g, 0, st), 0);
  const auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kernel, "k0447<3, false, 1, 32>");
  EXPECT_EQ(recs[0].grid.x, 64u);
  EXPECT_EQ(recs[1].kernel, "k0441<3>");
  EXPECT_EQ(recs[1].grid.x, 64u);
  EXPECT_EQ(recs[1].dynamic_smem, 1u * 4608 + 3 * 16912 + 8);
  const auto up = b.f32(out, std::uint64_t{m} * n), down = b.f32(dn, std::uint64_t{m} * n);
  for (std::uint32_t p = 0; p < m; p += 5)
    for (std::uint32_t c = 0; c < n; c += 97) {
      double ref = 0;
      for (std::uint32_t kk = 0; kk < k; ++kk) ref += w.block(ids[p / 32] * n + c, kk) * a.block(p, kk);
      EXPECT_NEAR(up[std::uint64_t{p} * n + c], ref, std::fabs(ref) * 1e-5 + 1e-6);
      EXPECT_NEAR(down[std::uint64_t{slot[p]} * n + c], route[slot[p]] * ref, std::fabs(ref) * 1e-5 + 1e-6);
    }
  EXPECT_EQ(launch_f8_moe_gemm_g32_dn(wd, we, x, xe, id, 0, sl, rw, dn, 1152, n, experts, m, g, 0, st), 1);
  EXPECT_EQ(launch_f8_moe_gemm_g32(wd, we, x, xe, id, out, k, n, experts, m, 0, st), 0);
  // Elsewhere the path is unavailable, whatever the shape.
  Bench other(gpu(12, 0, 8));
  EXPECT_EQ(launch_f8_moe_gemm_g32_dn(wd, we, x, xe, id, 0, sl, rw, dn, 1152, n, experts, m, g, 0,
                                      other.dev.stream()),
            801);
}

TEST(Fp8Experts, GatherCopiesRowsAndZeroesPadding) {
  Bench b(gpu(10, 0, 8));
  const std::uint32_t k = 64;
  const auto a = random_f8_act(k, 4, 161);
  const std::vector<std::uint32_t> idx{3, kMoePad, 0};
  const DevPtr x = b.up(a.q), xe = b.up(a.e), id = b.up(idx), oq = b.zeros(3 * k), os = b.zeros(3 * k / 32);
  ASSERT_EQ(launch_moe_gather_e4m3(x, xe, id, oq, os, k, 3, b.dev.stream()), 0);
  const auto q = b.dev.download<std::uint8_t>(oq, 3 * k);
  for (std::uint32_t c = 0; c < k; ++c) {
    EXPECT_EQ(q[c], a.q[3 * k + c]);
    EXPECT_EQ(q[k + c], 0);
    EXPECT_EQ(q[2 * k + c], a.q[c]);
  }
  EXPECT_EQ(launch_moe_gather_e4m3(x, xe, id, oq, os, 48, 3, b.dev.stream()), 1);
}

TEST(Fp8Experts, RowScaledGeGluAndDownThroughTheSortedList) {
  Bench b(gpu(9, 0, 8));
  const std::uint32_t k = 256, f = 64, experts = 2, tokens = 5, bm = 32, blocks = 2;
  const auto gate = random_f8_weight(k, f * experts, 171), up = random_f8_weight(k, f * experts, 172);
  // Token activations as b32f: E4M3 codes and one f32 per 32.
  auto x = random_f8_act(k, tokens, 173);
  std::vector<float> xs32(tokens * k / 32);
  for (std::size_t i = 0; i < xs32.size(); ++i) xs32[i] = 0.01f + 0.001f * float(i);
  auto xv = [&](std::uint64_t t, std::uint64_t c) {
    return double(numeric::e4m3_to_f32(x.q[t * k + c])) * xs32[t * (k / 32) + c / 32];
  };
  std::vector<std::uint32_t> sorted(blocks * bm, kMoePad), sslot(blocks * bm, kMoePad);
  const std::vector<std::uint32_t> be{1, 0};
  sorted[0] = 4, sslot[0] = 0;
  sorted[1] = 2, sslot[1] = 1;
  sorted[bm] = 0, sslot[bm] = 2;
  const DevPtr gd = b.up(gate.q), gs = b.up(gate.row_s), ud = b.up(up.q), us = b.up(up.row_s), st = b.up(sorted),
               sl = b.up(sslot), bex = b.up(be), xa = b.up(x.q), xs = b.up(xs32);
  const DevPtr hq = b.zeros(std::uint64_t{blocks} * bm * f), hs = b.zeros(4ull * blocks * bm * f / 32);
  ASSERT_EQ(launch_f8row_moe_gate_up_mma_geglu_f8(gd, gs, ud, us, st, bex, xa, xs, hq, hs, k, f, blocks, bm,
                                                  b.dev.stream()),
            0);
  const auto q = b.dev.download<std::uint8_t>(hq, std::uint64_t{blocks} * bm * f);
  const auto s = b.f32(hs, std::uint64_t{blocks} * bm * f / 32);
  std::vector<float> h_ref(std::uint64_t{blocks} * bm * f, 0.0f);
  for (std::uint32_t p : {0u, 1u, bm}) {
    const std::uint32_t e = be[p / bm], t = sorted[p];
    std::vector<float> g(f), u(f), h(f);
    for (std::uint32_t j = 0; j < f; ++j) {
      double gsum = 0, usum = 0;
      for (std::uint32_t c = 0; c < k; ++c) {
        gsum += gate.rowf(e * f + j, c) * xv(t, c);
        usum += up.rowf(e * f + j, c) * xv(t, c);
      }
      g[j] = float(gsum);
      u[j] = float(usum);
    }
    simd::gelu_tanh_mul(h.data(), g.data(), u.data(), f);
    for (std::uint32_t j = 0; j < f; ++j) {
      const double got = double(numeric::e4m3_to_f32(q[std::uint64_t{p} * f + j])) * s[(std::uint64_t{p} * f + j) / 32];
      EXPECT_NEAR(got, h[j], std::fabs(h[j]) * 0x1p-4 + s[(std::uint64_t{p} * f + j) / 32] * 0x1p-9) << p << "," << j;
      h_ref[std::uint64_t{p} * f + j] = float(got);
    }
  }
  // Down (n = 128 outputs of width f) from the E4M3 intermediate.
  const std::uint32_t n = 128;
  const auto down = random_f8_weight(f, n * experts, 174);
  const std::vector<float> route{0.25f, 0.5f, 2.0f};
  const DevPtr dd = b.up(down.q), ds = b.up(down.row_s), rw = b.up(route), rows = b.zeros(4ull * 3 * n);
  ASSERT_EQ(launch_f8row_moe_down_mma(dd, ds, st, sl, bex, rw, hq, hs, rows, f, n, 1, blocks, bm, b.dev.stream()), 0);
  const auto out = b.f32(rows, 3ull * n);
  for (std::uint32_t p : {0u, 1u, bm}) {
    const std::uint32_t e = be[p / bm], r = sslot[p];
    for (std::uint32_t c = 0; c < n; c += 9) {
      double ref = 0;
      for (std::uint32_t kk = 0; kk < f; ++kk) ref += down.rowf(e * n + c, kk) * h_ref[std::uint64_t{p} * f + kk];
      EXPECT_NEAR(out[r * n + c], route[r] * ref, std::fabs(ref) * 1e-4 + 1e-6);
    }
  }
  EXPECT_EQ(b.kernels(), (std::vector<std::string>{"k0479<32u, true, true, true>", "k0476<32u, true>"}));
  EXPECT_EQ(launch_f8row_moe_gate_up_mma_geglu(gd, gs, ud, us, st, bex, xa, xs, hq, hs, 704, f, blocks, bm,
                                               b.dev.stream()),
            1);
  EXPECT_EQ(launch_f8row_moe_down_mma(dd, ds, st, sl, bex, rw, hq, hs, rows, 704, n, 1, 0, bm, b.dev.stream()), 0);
}

}  // namespace
}  // namespace quillet::packs::cuda
