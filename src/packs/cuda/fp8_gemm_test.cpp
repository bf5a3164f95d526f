#include <gtest/gtest.h>

#include "packs/cuda/fp8_core.hpp"
#include "packs/cuda/fp8_product_test_support.hpp"
#include "packs/cuda/fp8_products.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "packs/cuda/tensor_maps.hpp"
#include "simd/level.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::packs::cuda {
namespace {

using test::Device;
using test::expect_product;
using test::random_f8_act;
using test::random_f8_weight;
namespace f = f8core;

// Every weight form against the decoded product, at every vector level, with
// tiles that cross the 128-position tile edges and partial row tiles.
TEST(Fp8Core, EveryWeightFormMatchesTheDecodedProduct) {
  const std::uint32_t k = 384, n = 200, m = 7;
  const auto w = random_f8_weight(k, n, 1);
  const auto a = random_f8_act(k, m, 2);
  const auto lin = w.lin_image(), linr = w.lin_r_image();
  const std::uint64_t rows = (n + 127) / 128 * 128;
  struct Case {
    const char* name;
    f::Weight wt;
    double (*value)(const test::F8TestWeight&, std::uint64_t, std::uint64_t);
  };
  const Case cases[] = {
      {"block", {f::WLayout::Block, w.q.data(), w.e.data(), nullptr, k, 0},
       [](const test::F8TestWeight& t, std::uint64_t r, std::uint64_t c) { return t.block(r, c); }},
      {"lin", {f::WLayout::Lin, lin.data(), nullptr, nullptr, k, 0},
       [](const test::F8TestWeight& t, std::uint64_t r, std::uint64_t c) { return t.block(r, c); }},
      {"lin_r", {f::WLayout::LinR, linr.data(), linr.data() + rows * k, nullptr, k, 0},
       [](const test::F8TestWeight& t, std::uint64_t r, std::uint64_t c) { return t.rowbyte(r, c); }},
      {"row", {f::WLayout::Row, w.q.data(), nullptr, w.row_s.data(), k, 0},
       [](const test::F8TestWeight& t, std::uint64_t r, std::uint64_t c) { return t.rowf(r, c); }},
  };
  for (const simd::Level level : simd::available_levels()) {
    simd::force_level(level);
    for (const auto& c : cases) {
      for (const bool row_act : {false, true}) {
        const f::Act act{row_act ? f::ALayout::Row : f::ALayout::Block, a.q.data(),
                         row_act ? static_cast<const void*>(a.s.data()) : a.e.data(), k};
        std::vector<float> out(std::uint64_t{m} * n, -1.0f);
        // Two column tiles (the second partial) and two row tiles.
        f::product_tile(c.wt, act, 0, 128, 0, 4, 0, k, f::Out{out.data(), n});
        f::product_tile(c.wt, act, 128, n - 128, 0, 4, 0, k, f::Out{out.data(), n});
        f::product_tile(c.wt, act, 0, n, 4, m - 4, 0, k, f::Out{out.data(), n});
        expect_product(
            out, n, m, n, k, [&](std::uint64_t r, std::uint64_t col) { return c.value(w, r, col); },
            [&](std::uint64_t r, std::uint64_t col) { return row_act ? a.row(r, col) : a.block(r, col); },
            c.name);
      }
    }
  }
  simd::reset_level();
}

TEST(Fp8Core, TiledRowScaledWeightAndSixteenBitOutput) {
  const std::uint32_t k = 256, n = 256, m = 3;
  const auto w = random_f8_weight(k, n, 3);
  const auto a = random_f8_act(k, m, 4);
  const auto tiles = w.f8t_image();
  const f::Weight wt{f::WLayout::Tiles, tiles.data(), nullptr, w.row_s.data(), k, 128};
  const f::Act act{f::ALayout::Row, a.q.data(), a.s.data(), k};
  std::vector<float> colscale(n);
  for (std::uint32_t i = 0; i < n; ++i) colscale[i] = 0.5f + i * 0.01f;
  // The second band through r0, into bf16 with column scales.
  std::vector<std::uint16_t> o16(std::uint64_t{m} * 128);
  f::Out o{o16.data(), 128, 0, true, colscale.data()};
  f::product_tile(wt, act, 0, 128, 0, m, 0, k, o);
  std::vector<float> got(o16.size());
  for (std::size_t i = 0; i < o16.size(); ++i) got[i] = numeric::bf16_to_f32(o16[i]);
  int bad = 0;
  for (std::uint32_t i = 0; i < m; ++i)
    for (std::uint32_t j = 0; j < 128; ++j) {
      double ref = 0;
      for (std::uint32_t c = 0; c < k; ++c) ref += w.rowf(128 + j, c) * a.row(i, c);
      ref *= colscale[j];
      if (std::fabs(got[i * 128 + j] - ref) > std::fabs(ref) * 0x1p-7 + 1e-6 && ++bad < 5)
        ADD_FAILURE() << i << "," << j << " got " << got[i * 128 + j] << " want " << ref;
    }
}

TEST(Fp8Core, GemvRowsBatchAndKSplitParts) {
  const std::uint32_t k = 4096 + 32, n = 9;
  const auto w = random_f8_weight(k, n, 5);
  const auto x = test::random_floats(std::uint64_t{k} * 3, 6);
  const f::Weight wt{f::WLayout::Block, w.q.data(), w.e.data(), nullptr, k, 0};
  std::vector<float> bias(n, 0.25f), y(3 * n, -1.0f), nob(3 * n);
  f::gemv_rows(wt, x.data(), 3, k, 0, n, y.data(), n, bias.data());
  f::gemv_rows(wt, x.data(), 3, k, 0, n, nob.data(), n, nullptr);
  expect_product(
      nob, n, 3, n, k, [&](std::uint64_t r, std::uint64_t c) { return w.block(r, c); },
      [&](std::uint64_t r, std::uint64_t c) { return double(x[r * k + c]); }, "gemv");
  for (std::uint32_t i = 0; i < 3 * n; ++i) EXPECT_NEAR(y[i] - nob[i], 0.25f, 1e-3f);
  std::vector<float> lo(n), hi(n);
  f::gemv_rows_part(wt, x.data(), 0, n, 0, 2048, lo.data());
  f::gemv_rows_part(wt, x.data(), 0, n, 2048, k, hi.data());
  for (std::uint32_t r = 0; r < n; ++r) EXPECT_NEAR(lo[r] + hi[r], nob[r], std::fabs(nob[r]) * 1e-5 + 1e-3);
}

TEST(Fp8Core, GemvBodiesCoverTheirBlockRange) {
  const std::uint32_t k = 96, n = 5;
  const auto w = random_f8_weight(k, n, 7);
  const auto x = test::random_floats(std::uint64_t{k} * 2, 8);
  std::vector<float> y(2 * n, -7.0f);
  platform::cuda::BlockRange r;
  r.grid = {n, 1, 1};
  r.block = {256, 1, 1};
  r.begin = 1;
  r.end = 3;
  k0427_body(r, w.q.data(), w.e.data(), nullptr, x.data(), y.data(), k, n);
  EXPECT_EQ(y[0], -7.0f);
  EXPECT_EQ(y[3], -7.0f);
  double ref = 0;
  for (std::uint32_t c = 0; c < k; ++c) ref += w.block(1, c) * x[c];
  EXPECT_NEAR(y[1], ref, std::fabs(ref) * 1e-5 + 1e-3);
  r.begin = 0;
  r.end = n;
  k0426_body(r, w.q.data(), w.e.data(), x.data(), y.data(), k, n, 2);
  expect_product(
      y, n, 2, n, k, [&](std::uint64_t rr, std::uint64_t c) { return w.block(rr, c); },
      [&](std::uint64_t rr, std::uint64_t c) { return double(x[rr * k + c]); }, "batch");
}

// ---- the small-M linear GEMM of the lin, lin_r and bs images --------------------

struct LinCase {
  const char* name;
  int flavour;  // 0 bs (a), 1 lin_r (b), 2 lin (c)
};

class Fp8LinGemm : public ::testing::Test {
 protected:
  void SetUp() override { platform::cuda::set_launch_logging(true); }
  void TearDown() override { platform::cuda::set_launch_logging(false); }
  quillet::testing::ScopedEnv env_;
};

int run_lin(int flavour, DevPtr w, DevPtr a, DevPtr x, DevPtr xs, DevPtr part, DevPtr out, std::uint32_t k,
            std::uint32_t n, std::uint32_t m, StreamHandle s, DevPtr l) {
  switch (flavour) {
    case 0:
      return f8_lin_gemm_a(w, a, x, xs, part, out, k, n, m, s, l);
    case 1:
      return f8_lin_gemm_b(w, a, x, xs, part, out, k, n, m, s, l);
    default:
      return f8_lin_gemm_c(w, a, x, xs, part, out, k, n, m, s, l);
  }
}

TEST_F(Fp8LinGemm, ImagesAtTheRowBoundariesWithAndWithoutSplitPlanes) {
  const std::uint32_t k = 256, n = 144;
  const auto w = random_f8_weight(k, n, 11);
  const std::uint64_t rows = (n + 127) / 128 * 128;
  for (const char* nz : {"", "3"}) {
    if (*nz != 0) env_.set("QL_LIN_NZ", nz);
    for (const std::uint32_t m : {1u, 32u, 33u, 64u}) {
      for (int flavour = 0; flavour < 3; ++flavour) {
        Device dev(12, 0, 100);
        platform::cuda::set_launch_logging(true);
        const auto a = random_f8_act(k, m, 12 + m);
        const auto img = flavour == 0 ? w.bs_image() : flavour == 1 ? w.lin_r_image() : w.lin_image();
        const DevPtr wd = dev.upload(img);
        const DevPtr x = dev.upload(a.q), xs = dev.upload(a.e);
        const DevPtr out = dev.alloc_bytes(4ull * m * n), part = dev.alloc_bytes(4ull * 3 * m * n);
        const DevPtr aa = flavour == 0 ? wd + rows * k : 0, ll = flavour == 1 ? wd + rows * k : 0;
        ASSERT_EQ(run_lin(flavour, wd, aa, x, xs, part, out, k, n, m, dev.stream(), ll), 0);
        const auto got = dev.download<float>(out, std::uint64_t{m} * n);
        expect_product(
            got, n, m, n, k,
            [&](std::uint64_t r, std::uint64_t c) { return flavour == 1 ? w.rowbyte(r, c) : w.block(r, c); },
            [&](std::uint64_t r, std::uint64_t c) { return a.block(r, c); }, "lin");
        const auto names = test::launched_kernels();
        ASSERT_FALSE(names.empty());
        const char* shape = m > 32 ? "k0387<64u, 2u, 2u" : "k0387<32u, 3u, 3u";
        EXPECT_EQ(names.front().rfind(shape, 0), 0u) << names.front();
        EXPECT_EQ(names.size(), *nz != 0 ? 2u : 1u);
      }
    }
  }
}

TEST_F(Fp8LinGemm, RefusalsAndSwitches) {
  Device dev(12, 0, 100);
  platform::cuda::set_launch_logging(true);
  const DevPtr buf = dev.alloc_bytes(1 << 20);
  // Empty shapes first, then K, N and M limits.
  EXPECT_EQ(f8_lin_gemm_c(buf, 0, buf, buf, buf, buf, 100, 16, 0, dev.stream(), 0), 0);
  EXPECT_EQ(f8_lin_gemm_c(buf, 0, buf, buf, buf, buf, 100, 16, 1, dev.stream(), 0), 1);
  EXPECT_EQ(f8_lin_gemm_c(buf, 0, buf, buf, buf, buf, 128, 24, 1, dev.stream(), 0), 1);
  EXPECT_EQ(f8_lin_gemm_c(buf, 0, buf, buf, buf, buf, 128, 16, 65, dev.stream(), 0), 1);
  // A forced split without partial planes is refused, nothing launched.
  env_.set("QL_LIN_NZ", "2");
  reset_pack_caches_for_testing();
  test::launched_kernels();
  EXPECT_EQ(f8_lin_gemm_c(buf, 0, buf, buf, 0, buf, 128, 16, 4, dev.stream(), 0), 1);
  EXPECT_TRUE(test::launched_kernels().empty());
  // QL_LIN_NZ = 1 writes directly; QL_LIN_S3 = 0 drops the three-stage shape.
  env_.set("QL_LIN_NZ", "1").set("QL_LIN_S3", "0");
  reset_pack_caches_for_testing();
  EXPECT_EQ(f8_lin_gemm_c(buf, 0, buf, buf, 0, buf, 128, 16, 4, dev.stream(), 0), 0);
  EXPECT_EQ(test::launched_kernels(), std::vector<std::string>{"k0387<32u, 2u, 4u, false, false, 1u>"});
  // No encoder: 801.
  set_tensor_map_encoder_for_testing(nullptr);
  reset_fp8_product_caches_for_testing();
  EXPECT_EQ(f8_lin_gemm_c(buf, 0, buf + 16, buf, 0, buf, 128, 16, 4, dev.stream(), 0), 801);
  reset_tensor_maps_for_testing();
}

}  // namespace
}  // namespace quillet::packs::cuda
