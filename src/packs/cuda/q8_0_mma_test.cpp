// Q8_0 products over flat Q8 activations: results against the exact integer
// reference, and the tile and split-K elections through the launch log.
#include <gtest/gtest.h>

#include "packs/cuda/matmul_test_support.hpp"
#include "packs/cuda/matmul_common.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::packs::cuda::test {
namespace {

struct Operands {
  Q8Weight w;
  Q8Act a;
  DevPtr qs = 0, d = 0, xq = 0, xs = 0, y = 0, ws = 0, bias = 0;
  std::vector<float> bias_host;
};

Operands make(Device& dev, std::uint32_t k, std::uint32_t n, std::uint32_t m, bool bias = false) {
  Operands o{random_q8_weight(k, n, k * 3 + n), random_q8_act(k, m, m + 1)};
  o.w.qs[0] = -128;  // a code the files may hold even if our encoder never writes it
  o.qs = dev.upload(o.w.qs);
  o.d = dev.upload(o.w.d);
  o.xq = dev.upload(o.a.q);
  o.xs = dev.upload(o.a.s);
  o.y = dev.alloc_bytes(4ull * n * m);
  o.ws = dev.alloc_bytes(4ull * 8 * n * m);
  if (bias) {
    o.bias_host = random_floats(n, 77);
    o.bias = dev.upload(o.bias_host);
  }
  return o;
}

void expect_exact(Device& dev, const Operands& o, std::uint32_t n, std::uint32_t m) {
  const auto got = dev.download<float>(o.y, std::uint64_t{n} * m);
  for (std::uint32_t r = 0; r < m; ++r)
    for (std::uint32_t c = 0; c < n; ++c) {
      float want = ref_q8_q8(o.w, c, o.a, r, 0, o.w.k / 32);
      if (!o.bias_host.empty()) want += o.bias_host[c];
      ASSERT_EQ(got[std::uint64_t{r} * n + c], want) << "row " << r << " col " << c;
    }
}


TEST(Q8Mma, GemvFormsOfUpToEightRows) {
  for (std::uint32_t m : {1u, 3u, 8u}) {
    Device dev;
    auto o = make(dev, 160, 37, m, true);
    ASSERT_EQ((dev.call<96>(o.qs, o.d, o.bias, o.xq, o.xs, o.y, 160u, 37u, m)), 0);
    expect_exact(dev, o, 37, m);
    o.bias_host.clear();
    ASSERT_EQ((dev.call<71>(o.qs, o.d, o.xq, o.xs, o.y, 160u, 37u, m)), 0);
    expect_exact(dev, o, 37, m);
    EXPECT_EQ((dev.call<71>(o.qs, o.d, o.xq, o.xs, o.y, 160u, 37u, 9u)), 1);
  }
}

TEST(Q8Mma, MultiSegmentGemv) {
  Device dev;
  const std::uint32_t k = 96, m = 2;
  auto a = make(dev, k, 4096 / 64, m), b = make(dev, k, 1024 / 64, m);
  b.a = a.a;  // one shared activation
  rt::set_launch_logging(true);
  ASSERT_EQ((dev.call<320>(a.qs, a.d, DevPtr{0}, a.y, 64u, b.qs, b.d, DevPtr{0}, b.y, 16u, DevPtr{0}, DevPtr{0},
                           DevPtr{0}, DevPtr{0}, 9u, DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, 9u, a.xq, a.xs, k, 2u,
                           m)),
            0);
  const auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.x, 80u);
  expect_exact(dev, a, 64, m);
  expect_exact(dev, b, 16, m);
  const DevPtr z = 0;
  EXPECT_EQ((dev.call<320>(z, z, z, z, 1u, z, z, z, z, 1u, z, z, z, z, 1u, z, z, z, z, 1u, z, z, k, 5u, 1u)), 1);
  EXPECT_EQ((dev.call<320>(z, z, z, z, 1u, z, z, z, z, 1u, z, z, z, z, 1u, z, z, z, z, 1u, z, z, k, 1u, 9u)), 1);
  EXPECT_EQ((dev.call<320>(z, z, z, z, 0u, z, z, z, z, 1u, z, z, z, z, 1u, z, z, z, z, 1u, z, z, k, 1u, 1u)), 0);
}

// Slot 81's arguments 7 and 8 are the weight rows and the activation rows:
// an asymmetric shape shows which one picks the tile and which the grid axis.
TEST(Q8Mma, TileProductNamesItsCountsByPosition) {
  struct Case {
    std::uint32_t n, m;
    const char* kernel;
    std::uint32_t gx, gy;
  };
  const Case cases[] = {{200, 64, "k1004<64u, 64u, 8u, 1u, 128u>", 4, 1},
                        {200, 65, "k1004<128u, 128u, 8u, 1u, 128u>", 2, 1},
                        {40, 130, "k1004<128u, 128u, 8u, 1u, 128u>", 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    Device dev;
    auto o = make(dev, 64, c.n, c.m);
    rt::set_launch_logging(true);
    ASSERT_EQ((dev.call<81>(o.qs, o.d, o.xq, o.xs, o.y, 64u, c.n, c.m)), 0);
    const auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, c.kernel);
    EXPECT_EQ(recs[0].grid.x, c.gx);
    EXPECT_EQ(recs[0].grid.y, c.gy);
    expect_exact(dev, o, c.n, c.m);
  }
  EXPECT_EQ(q8_shape(64, 200, 65).n, 200u);
  EXPECT_EQ(q8_shape(64, 200, 65).m, 65u);
  Device dev;
  EXPECT_EQ((dev.call<81>(DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, 4100u, 8u, 8u)), 1);
  EXPECT_EQ((dev.call<81>(DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, 4100u, 8u, 0u)), 0);
}

TEST(Q8Mma, SixteenOrTwentyFourRowTiles) {
  struct Case {
    std::uint32_t m;
    const char* nowide;
    const char* kernel;
    std::uint32_t gz;
  };
  const Case cases[] = {{20, nullptr, "k1033<24u, 256u>", 1},
                        {20, "1", "k1033<16u, 256u>", 2},
                        {16, nullptr, "k1033<16u, 256u>", 1},
                        {25, nullptr, "k1033<16u, 256u>", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.m << " " << (c.nowide ? "nowide" : ""));
    quillet::testing::ScopedEnv env("QL_MT_NOWIDE",
                                    c.nowide ? std::optional<std::string_view>(c.nowide) : std::nullopt);
    Device dev;
    auto o = make(dev, 64, 33, c.m, true);
    rt::set_launch_logging(true);
    ASSERT_EQ((dev.call<143>(o.qs, o.d, o.xq, o.xs, o.bias, o.y, 64u, 33u, c.m)), 0);
    const auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, c.kernel);
    EXPECT_EQ(recs[0].grid.x, 3u);
    EXPECT_EQ(recs[0].grid.z, c.gz);
    expect_exact(dev, o, 33, c.m);
    o.bias_host.clear();
    ASSERT_EQ((dev.call<63>(o.qs, o.d, o.xq, o.xs, o.y, 64u, 33u, c.m)), 0);
    expect_exact(dev, o, 33, c.m);
  }
}

TEST(Q8Mma, SplitKElection) {
  struct Case {
    int sms;
    std::uint32_t k, n, m;
    const char* mul;
    const char* kernel;
    std::uint32_t splits;
  };
  const Case cases[] = {
      // 128 SMs, N = 4096 (64 tiles): 10 x 64 < 13 x 128, t = min(ceil(448 / 64), 8) = 7.
      {128, 1024, 4096, 8, nullptr, "k1004<64u, 16u, 8u, 2u, 128u>", 7},
      {128, 4096, 4096, 8, "1", "k1004<64u, 16u, 8u, 2u, 128u>", 2},  // f = 2: t = ceil(128 / 64)
      {82, 4000, 256, 40, nullptr, "k1004<64u, 64u, 8u, 1u, 128u>", 8},
      {82, 256, 256, 24, nullptr, "k1004<64u, 32u, 8u, 2u, 128u>", 2},  // ceil(K / 128) = 2
      {8, 4096, 2048, 100, nullptr, "k1012<64u, 2u, 8u>", 1},           // 10 x 32 >= 13 x 8
      {82, 4096, 512, 150, nullptr, "k1012<64u, 3u, 8u>", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kernel << " k " << c.k << " n " << c.n << " m " << c.m);
    quillet::testing::ScopedEnv env("QL_KS_NZ_MUL", c.mul ? std::optional<std::string_view>(c.mul) : std::nullopt);
    Device dev(8, 6, c.sms);
    auto o = make(dev, c.k, c.n, c.m, true);
    rt::set_launch_logging(true);
    ASSERT_EQ((dev.call<144>(o.qs, o.d, o.xq, o.xs, o.bias, o.ws, o.y, int(c.k), int(c.n), int(c.m))), 0);
    const auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), c.splits > 1 ? 2u : 1u);
    EXPECT_EQ(recs[0].kernel, c.kernel);
    EXPECT_EQ(recs[0].grid.z, c.splits);
    EXPECT_EQ(recs[0].grid.x, (c.n + 63) / 64);
    if (c.splits > 1) {
      EXPECT_EQ(recs[1].kernel, "k1008");
      EXPECT_EQ(recs[1].grid.x, (c.n * c.m + 255) / 256);
    }
    // The split sum adds the planes in order, then the bias.
    const auto got = dev.download<float>(o.y, std::uint64_t{c.n} * c.m);
    const std::uint32_t blocks = c.k / 32, chunks = (blocks + 3) / 4;
    for (std::uint32_t r = 0; r < c.m; r += 7)
      for (std::uint32_t col = 0; col < c.n; col += 5) {
        float want = 0.0f;
        for (std::uint32_t j = 0; j < c.splits; ++j) {
          const std::uint32_t b0 = std::min(blocks, 4 * (chunks * j / c.splits));
          const std::uint32_t b1 = std::min(blocks, 4 * (chunks * (j + 1) / c.splits));
          const float part = ref_q8_q8(o.w, col, o.a, r, b0, b1);
          want = j == 0 ? part : want + part;
        }
        want += o.bias_host[col];
        ASSERT_EQ(got[std::uint64_t{r} * c.n + col], want) << r << " " << col;
      }
  }
}

TEST(Q8Mma, SplitKRefusals) {
  Device dev;
  const DevPtr z = 0;
  EXPECT_EQ((dev.call<100>(z, z, z, z, z, z, 64, 64, 193)), 1);
  EXPECT_EQ((dev.call<100>(z, z, z, z, z, z, 4000, 64, 100)), 1);  // K / 32 odd above 64 rows
  EXPECT_EQ((dev.call<100>(z, z, z, z, z, z, 4100, 64, 8)), 1);
  EXPECT_EQ((dev.call<100>(z, z, z, z, z, z, 4100, 0, 8)), 0);
  auto o = make(dev, 64, 64, 192);
  EXPECT_EQ((dev.call<100>(o.qs, o.d, o.xq, o.xs, o.ws, o.y, 64, 64, 192)), 0);
  expect_exact(dev, o, 64, 192);
}

}  // namespace
}  // namespace quillet::packs::cuda::test

namespace quillet::packs::cuda::test {
namespace {

// The fused Q/K/V product equals the split product summed in order plus the
// bias, handed to the rotary-and-append step of slots 150 and 162.
TEST(Q8Mma, FusedQkvRopeAppendEqualsProductThenAppend) {
  for (const bool paged : {false, true}) {
    SCOPED_TRACE(paged ? "paged" : "contiguous");
    Device dev;
    const std::uint32_t k = 256, hq = 4, hkv = 2, dh = 64, n = dh * (hq + 2 * hkv), m = 3, cap = 16;
    auto o = make(dev, k, n, m, true);
    const DevPtr slices = dev.alloc_bytes(4ull * 8 * n * m), q1 = dev.alloc_bytes(4ull * m * hq * dh),
                 q2 = dev.alloc_bytes(4ull * m * hq * dh);
    const std::uint64_t cache_bytes = 2ull * 2 * cap * hkv * dh;
    const DevPtr kc1 = dev.upload(std::vector<std::uint8_t>(cache_bytes, 0)),
                 vc1 = dev.upload(std::vector<std::uint8_t>(cache_bytes, 0)),
                 kc2 = dev.upload(std::vector<std::uint8_t>(cache_bytes, 0)),
                 vc2 = dev.upload(std::vector<std::uint8_t>(cache_bytes, 0));
    const DevPtr pos = dev.upload(std::vector<std::uint32_t>{3, 5, 7}), slots = dev.upload(std::vector<std::uint32_t>{0, 1, 0});
    const DevPtr table = dev.upload(std::vector<std::uint32_t>{1, 0});  // one page a slot
    const float f[6] = {0.75f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    rt::set_launch_logging(true);
    const int status =
        paged ? dev.call<163>(o.qs, o.d, o.xq, o.xs, o.bias, slices, q1, kc1, vc1, pos, slots, k, hq, hkv, dh, f[0],
                              f[1], f[2], f[3], f[4], f[5], m, table, 1u, 0u)
              : dev.call<154>(o.qs, o.d, o.xq, o.xs, o.bias, slices, q1, kc1, vc1, pos, slots, k, hq, hkv, dh, cap,
                              f[0], f[1], f[2], f[3], f[4], f[5], m, 0u);
    ASSERT_EQ(status, 0);
    const auto recs = rt::take_launch_records();
    ASSERT_GE(recs.size(), 3u);
    EXPECT_EQ(recs[0].kernel, "k1004<64u, 16u, 8u, 2u, 128u>");
    EXPECT_EQ(recs[0].grid.x, 8u);
    EXPECT_EQ(recs[0].grid.z, 2u);  // min(ceil(2 x 82 / 8), 8, ceil(256 / 128))
    EXPECT_EQ(recs[1].kernel, "k0650<f16>");
    std::vector<float> qkv(std::uint64_t{n} * m);
    for (std::uint32_t r = 0; r < m; ++r)
      for (std::uint32_t c = 0; c < n; ++c)
        qkv[r * n + c] = (ref_q8_q8(o.w, c, o.a, r, 0, 4) + ref_q8_q8(o.w, c, o.a, r, 4, 8)) + o.bias_host[c];
    const DevPtr qkvd = dev.upload(qkv);
    const int ref = paged ? dev.call<162>(qkvd, q2, kc2, vc2, pos, slots, hq, hkv, dh, f[0], f[1], f[2], f[3], f[4],
                                          f[5], m, table, 1u, 0u)
                          : dev.call<150>(qkvd, q2, kc2, vc2, pos, slots, hq, hkv, dh, cap, f[0], f[1], f[2], f[3],
                                          f[4], f[5], m, 0u);
    ASSERT_EQ(ref, 0);
    EXPECT_EQ(dev.download<float>(q1, m * hq * dh), dev.download<float>(q2, m * hq * dh));
    EXPECT_EQ(dev.download<std::uint8_t>(kc1, cache_bytes), dev.download<std::uint8_t>(kc2, cache_bytes));
    EXPECT_EQ(dev.download<std::uint8_t>(vc1, cache_bytes), dev.download<std::uint8_t>(vc2, cache_bytes));
  }
  Device dev;
  const DevPtr z = 0;
  EXPECT_EQ((dev.call<154>(z, z, z, z, z, z, z, z, z, z, z, 64u, 1u, 1u, 8u, 16u, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 3u, 0u)),
            1);  // N = 24 is not a multiple of 16
  EXPECT_EQ((dev.call<154>(z, z, z, z, z, z, z, z, z, z, z, 64u, 1u, 1u, 64u, 16u, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 65u, 0u)),
            1);
  EXPECT_EQ((dev.call<154>(z, z, z, z, z, z, z, z, z, z, z, 7u, 0u, 0u, 64u, 16u, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 3u, 0u)),
            0);
}

}  // namespace
}  // namespace quillet::packs::cuda::test
