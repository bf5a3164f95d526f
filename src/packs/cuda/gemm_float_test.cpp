// The f32, bf16 and f16 GEMMs: their elections through the launch log on the
// device profiles that matter, and every result against the lane dot of
// gemm_core.hpp (split products: the planes' dots added in order).
#include <gtest/gtest.h>

#include "packs/cuda/builtin.hpp"
#include "packs/cuda/launchers.hpp"
#include "packs/cuda/matmul_test_support.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::packs::cuda::test {
namespace {

using quillet::testing::ScopedEnv;

std::optional<std::string_view> env(const char* v) { return v ? std::optional<std::string_view>(v) : std::nullopt; }

// The lane dot of rows w[n] and x[m] over [k0, k1), lanes relative to k0.
float lane_dot(const std::vector<float>& w, const std::vector<float>& x, std::uint32_t k, std::uint32_t n,
               std::uint32_t m, std::uint32_t k0, std::uint32_t k1) {
  return ref_lane_dot(w.data() + std::uint64_t{n} * k + k0, x.data() + std::uint64_t{m} * k + k0, k1 - k0);
}

struct Kernels {
  std::vector<rt::LaunchRecord> recs;
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto& r : recs) v.push_back(r.kernel);
    return v;
  }
};
Kernels take() { return {rt::take_launch_records()}; }

// Values exactly representable in f16 and bf16, so every form widens to the same f32.
std::vector<float> narrow_values(std::size_t n, std::uint32_t seed) {
  auto v = random_floats(n, seed);
  for (auto& x : v) x = numeric::f16_to_f32(numeric::f32_to_f16(numeric::bf16_to_f32(numeric::f32_to_bf16(x))));
  return v;
}

// ---- f32 ---------------------------------------------------------------------

TEST(GemmF32, GeneralProductElection) {
  struct Case {
    const char* tf32;
    std::uint32_t k, n, m;
    const char* kernel;
    rt::Dim3 grid;
  };
  const Case cases[] = {
      {nullptr, 64, 64, 2, "k0557<3u>", {1, 2, 1}},
      {"p", 64, 64, 2, "k0557<1u>", {1, 2, 1}},
      {"0", 64, 64, 2, "k0555<2u, 2u>", {1, 2, 1}},
      {"0", 32, 10240, 1, "k0555<4u, 4u>", {1, 160, 1}},
      {"0", 32, 5120, 33, "k0555<2u, 4u>", {2, 80, 1}},
      {nullptr, 40, 64, 15, "k0738<4u>", {64, 4, 1}},
      {nullptr, 40, 64, 16, "k0740<4u>", {8, 4, 1}},
      {nullptr, 40, 60, 16, "k0738<4u>", {60, 4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    ScopedEnv e("QUILLET_GEMMF32_TF32", env(c.tf32));
    Device dev;
    const auto w = random_floats(std::uint64_t{c.k} * c.n, 1), x = random_floats(std::uint64_t{c.k} * c.m, 2);
    const DevPtr wd = dev.upload(w), xd = dev.upload(x), y = dev.alloc_bytes(4ull * c.n * c.m);
    rt::set_launch_logging(true);
    ASSERT_EQ((dev.call<208>(wd, xd, y, c.k, c.n, c.m)), 0);
    const auto k = take();
    ASSERT_EQ(k.names(), std::vector<std::string>{c.kernel});
    EXPECT_EQ(k.recs[0].grid.x, c.grid.x);
    EXPECT_EQ(k.recs[0].grid.y, c.grid.y);
    const auto got = dev.download<float>(y, std::uint64_t{c.n} * c.m);
    for (std::uint32_t r = 0; r < c.m; r += 5)
      for (std::uint32_t col = 0; col < c.n; col += 7)
        ASSERT_EQ(got[std::uint64_t{r} * c.n + col], lane_dot(w, x, c.k, col, r, 0, c.k));
  }
}

TEST(GemmF32, RouterProductElection) {
  struct Case {
    const char* ks;
    const char* router_gemm;
    const char* tt;
    std::uint32_t k, n, m;
    std::vector<std::string> kernels;
    rt::Dim3 grid;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 32, 128, 8, {"k0738<2u>"}, {128, 4, 1}},
      {nullptr, nullptr, nullptr, 32, 96, 100, {"k0740<2u>"}, {12, 50, 1}},
      {nullptr, nullptr, nullptr, 32, 96, 1000, {"k0740<4u>"}, {12, 250, 1}},
      {nullptr, nullptr, "3", 32, 96, 100, {"k0740<2u>"}, {12, 50, 1}},
      {nullptr, nullptr, "1", 32, 96, 100, {"k0740<1u>"}, {12, 100, 1}},
      {nullptr, "1", nullptr, 32, 96, 1024, {"k0555<2u, 2u>"}, {32, 3, 1}},
      {"1", nullptr, nullptr, 2048, 128, 2048, {"k0556<4u, 2u>", "k0368"}, {32, 4, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernels.front());
    ScopedEnv e1("QUILLET_F32NT_KS", env(c.ks)), e2("QUILLET_ROUTER_GEMM", env(c.router_gemm)),
        e3("QUILLET_ROUTER_TT", env(c.tt));
    Device dev;
    const auto w = random_floats(std::uint64_t{c.k} * c.n, 3), x = random_floats(std::uint64_t{c.k} * c.m, 4);
    const DevPtr wd = dev.upload(w), xd = dev.upload(x), y = dev.alloc_bytes(4ull * c.n * c.m);
    rt::set_launch_logging(true);
    ASSERT_EQ((dev.call<95>(wd, xd, y, c.k, c.n, c.m)), 0);
    const auto k = take();
    ASSERT_EQ(k.names(), c.kernels);
    EXPECT_EQ(k.recs[0].grid.x, c.grid.x);
    EXPECT_EQ(k.recs[0].grid.y, c.grid.y);
    EXPECT_EQ(k.recs[0].grid.z, c.grid.z);
    const auto got = dev.download<float>(y, std::uint64_t{c.n} * c.m);
    const std::uint32_t splits = c.grid.z, ks = splits > 1 ? (c.k / 32 + splits - 1) / splits * 32 : c.k;
    for (std::uint32_t r = 0; r < c.m; r += 37)
      for (std::uint32_t col = 0; col < c.n; col += 11) {
        float want = 0.0f;
        for (std::uint32_t j = 0; j < splits; ++j) {
          const std::uint32_t k0 = std::min(j * ks, c.k), k1 = j + 1 == splits ? c.k : std::min(k0 + ks, c.k);
          const float part = lane_dot(w, x, c.k, col, r, k0, k1);
          want = j == 0 ? part : want + part;
        }
        ASSERT_EQ(got[std::uint64_t{r} * c.n + col], want) << r << " " << col;
      }
  }
}

TEST(GemmF32, SplitTemporaryThatCannotBeAllocatedIsStatusTwo) {
  ScopedEnv e("QUILLET_F32NT_KS", "1");
  Device dev;
  const DevPtr p = dev.alloc_bytes(4 * 64 * 2048);
  rt::inject_fault(rt::Api::MallocAsync, 2);
  rt::set_launch_logging(true);
  EXPECT_EQ((dev.call<95>(p, p, p, 64u, 32u, 1024u)), 2);
  EXPECT_TRUE(take().recs.empty());
}

// The fused gate product equals the batch product followed by the ab gates,
// bit for bit, for odd and even row counts; empty shapes launch nothing.
TEST(GemmF32, AbGateMatchesProductThenGates) {
  struct Case {
    std::uint32_t k, heads, m;
  };
  for (const Case c : {Case{64, 4, 5}, Case{100, 3, 1}, Case{2048, 32, 16}}) {
    SCOPED_TRACE(c.m);
    Device dev;
    const std::uint32_t n = 2 * c.heads;
    const auto w = random_floats(std::uint64_t{c.k} * n, 11), x = random_floats(std::uint64_t{c.k} * c.m, 12);
    auto decay = random_floats(c.heads, 13), dt_bias = random_floats(c.heads, 14);
    for (float& v : decay) v = -std::fabs(v) - 0.1f;
    const DevPtr wd = dev.upload(w), xd = dev.upload(x), pd = dev.upload(decay), qd = dev.upload(dt_bias);
    const std::uint64_t outs = std::uint64_t{c.heads} * c.m;
    const DevPtr ab = dev.alloc_bytes(8 * outs), g1 = dev.alloc_bytes(4 * outs), b1 = dev.alloc_bytes(4 * outs),
                 g2 = dev.alloc_bytes(4 * outs), b2 = dev.alloc_bytes(4 * outs);
    ASSERT_EQ((dev.call<95>(wd, xd, ab, c.k, n, c.m)), 0);
    ASSERT_EQ((dev.call<165>(ab, pd, qd, g1, b1, c.m, c.heads)), 0);
    rt::set_launch_logging(true);
    ASSERT_EQ((dev.call<234>(wd, xd, pd, qd, g2, b2, c.k, c.heads, c.m)), 0);
    const auto k = take();
    ASSERT_EQ(k.names(), std::vector<std::string>{"k0736<2u>"});
    EXPECT_EQ(k.recs[0].grid.x, c.heads);
    EXPECT_EQ(k.recs[0].grid.y, (c.m + 1) / 2);
    EXPECT_EQ(k.recs[0].block.x, 256u);
    EXPECT_EQ(dev.download<float>(g2, outs), dev.download<float>(g1, outs));
    EXPECT_EQ(dev.download<float>(b2, outs), dev.download<float>(b1, outs));
    // Channel 0 of the product is head 0's alpha row: a plain dot of weight row 0.
    const auto ab_host = dev.download<float>(ab, 2 * outs);
    for (std::uint32_t r = 0; r < c.m; ++r) {
      double alpha = 0.0;
      for (std::uint32_t i = 0; i < c.k; ++i) alpha += double(w[i]) * x[std::uint64_t{r} * c.k + i];
      EXPECT_NEAR(ab_host[std::uint64_t{r} * n], alpha, 1e-4 * c.k);
    }
  }
  Device dev;
  const DevPtr p = dev.alloc_bytes(64);
  rt::set_launch_logging(true);
  EXPECT_EQ((dev.call<234>(p, p, p, p, p, p, 32u, 0u, 3u)), 0);
  EXPECT_EQ((dev.call<234>(p, p, p, p, p, p, 32u, 4u, 0u)), 0);
  EXPECT_TRUE(take().recs.empty());
}

// ---- bf16 ---------------------------------------------------------------------

struct Bf16Case {
  std::vector<float> w, x, bias;
  std::vector<std::uint16_t> w16;
  DevPtr wd = 0, xd = 0, bd = 0;
};
Bf16Case bf16_operands(Device& dev, std::uint32_t k, std::uint32_t n, std::uint32_t m) {
  Bf16Case c;
  c.w = narrow_values(std::uint64_t{k} * n, 5);
  c.x = random_floats(std::uint64_t{k} * m, 6);
  c.bias = random_floats(n, 7);
  for (float v : c.w) c.w16.push_back(numeric::f32_to_bf16(v));
  c.wd = dev.upload(c.w16);
  c.xd = dev.upload(c.x);
  c.bd = dev.upload(c.bias);
  return c;
}

TEST(GemmBf16, RowProductsAndTheirRefusals) {
  Device dev;
  const std::uint32_t k = 48, n = 20;
  auto c = bf16_operands(dev, k, n, 8);
  const DevPtr y = dev.alloc_bytes(4 * n * 8);
  rt::set_launch_logging(true);
  ASSERT_EQ((dev.call<351>(c.wd, c.bd, c.xd, y, k, n)), 0);
  ASSERT_EQ((dev.call<390>(c.wd, c.bd, c.xd, y, k, n, 3u)), 0);
  ASSERT_EQ((dev.call<352>(c.wd, DevPtr{0}, c.xd, y, 40u, n, 8u)), 0);  // any K
  EXPECT_EQ(take().names(), (std::vector<std::string>{"k0157", "k0159<4u>", "k0153"}));
  EXPECT_EQ((dev.call<390>(c.wd, c.bd, c.xd, y, k, n, 9u)), -2);
  EXPECT_EQ((dev.call<390>(c.wd, c.bd, c.xd, y, 1000u, n, 3u)), -2);
  EXPECT_EQ((dev.call<391>(c.wd, c.bd, c.xd, y, k, n, 8u)), -2);
  EXPECT_EQ((dev.call<391>(c.wd, c.bd, c.xd, y, k, n, 0u)), 0);
  EXPECT_EQ((dev.call<424>(c.wd, c.xd, y, y, y, k, 0u, 0u, 4u)), 0);
  EXPECT_TRUE(take().recs.empty());
  ASSERT_EQ((dev.call<390>(c.wd, c.bd, c.xd, y, k, n, 5u)), 0);
  const auto got = dev.download<float>(y, n * 5);
  for (std::uint32_t r = 0; r < 5; ++r)
    for (std::uint32_t col = 0; col < n; ++col)
      ASSERT_EQ(got[r * n + col], lane_dot(c.w, c.x, k, col, r, 0, k) + c.bias[col]);
}

TEST(GemmBf16, TileChoiceAndSplitK) {
  struct Case {
    int sms;
    std::uint32_t k, n, m;
    const char* no_split;
    const char* kernel;
    std::uint32_t splits;
  };
  const Case cases[] = {
      {82, 32, 64, 9, nullptr, "k0155<32u, 32u, 4u, 2u, 128u, 1u, 2u, false, false>", 1},   // 2 tiles, one K chunk
      {4, 4096, 64, 16, nullptr, "k0155<32u, 32u, 4u, 2u, 128u, 1u, 2u, false, true>", 8},  // g = 8, n = 8
      {4, 2560, 64, 16, nullptr, "k0155<32u, 32u, 4u, 2u, 128u, 1u, 2u, false, true>", 5},
      {4, 2560, 64, 16, "1", "k0155<32u, 32u, 4u, 2u, 128u, 1u, 2u, false, false>", 1},
      {82, 32, 128, 33, nullptr, "k0155<64u, 64u, 8u, 3u, 32u, 2u, 2u, false, false>", 1},
      {148, 16, 4096, 200, nullptr, "k0155<64u, 64u, 8u, 3u, 32u, 2u, 2u, false, false>", 1},
      {40, 16, 4096, 200, nullptr, "k0155<128u, 128u, 8u, 3u, 32u, 4u, 4u, false, false>", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kernel << " k " << c.k << " sms " << c.sms);
    ScopedEnv e("QUILLET_NO_BF16_KSPLIT", env(c.no_split));
    Device dev(8, 6, c.sms);
    auto o = bf16_operands(dev, c.k, c.n, c.m);
    const DevPtr y = dev.alloc_bytes(4ull * c.n * c.m);
    rt::set_launch_logging(true);
    ASSERT_EQ((dev.call<391>(o.wd, o.bd, o.xd, y, c.k, c.n, c.m)), 0);
    const auto k = take();
    ASSERT_EQ(k.recs.size(), c.splits > 1 ? 2u : 1u);
    EXPECT_EQ(k.recs[0].kernel, c.kernel);
    EXPECT_EQ(k.recs[0].grid.z, c.splits);
    if (c.splits > 1) EXPECT_EQ(k.recs[1].kernel, "k0160");
    const auto got = dev.download<float>(y, std::uint64_t{c.n} * c.m);
    const std::uint32_t g = (c.k + 511) / 512, per = (g + c.splits - 1) / c.splits;
    for (std::uint32_t r = 0; r < c.m; r += 13)
      for (std::uint32_t col = 0; col < c.n; col += 17) {
        float want = 0.0f;
        for (std::uint32_t j = 0; j < c.splits; ++j) {
          const std::uint32_t k0 = std::min(c.k, j * per * 512), k1 = std::min(c.k, (j + 1) * per * 512);
          const float part = lane_dot(o.w, o.x, c.k, col, r, k0, k1);
          want = j == 0 ? part : want + part;
        }
        ASSERT_EQ(got[std::uint64_t{r} * c.n + col], want + o.bias[col]) << r << " " << col;
      }
  }
}

TEST(GemmBf16, FusedQkvScattersColumns) {
  for (std::uint32_t m : {4u, 12u, 40u}) {
    SCOPED_TRACE(m);
    Device dev(8, 6, 4);
    const std::uint32_t k = 1024, nq = 64, nkv = 32, nc = nq + 2 * nkv;
    auto o = bf16_operands(dev, k, nc, m);
    const DevPtr yq = dev.alloc_bytes(4 * nq * m), yk = dev.alloc_bytes(4 * nkv * m), yv = dev.alloc_bytes(4 * nkv * m);
    rt::set_launch_logging(true);
    ASSERT_EQ((dev.call<424>(o.wd, o.xd, yq, yk, yv, k, nq, nkv, m)), 0);
    const auto names = take().names();
    const char* want_kernel = m <= 8    ? "k0155<32u, 32u, 4u, 2u, 128u, 1u, 2u, true, true>"
                              : m <= 16 ? "k0155<32u, 32u, 4u, 3u, 64u, 1u, 2u, true, true>"
                                        : "k0155<64u, 32u, 8u, 4u, 64u, 2u, 1u, true, true>";
    EXPECT_EQ(names.front(), want_kernel);
    const auto q = dev.download<float>(yq, nq * m), kk = dev.download<float>(yk, nkv * m),
               v = dev.download<float>(yv, nkv * m);
    auto want = [&](std::uint32_t col, std::uint32_t r) {
      return lane_dot(o.w, o.x, k, col, r, 0, 512) + lane_dot(o.w, o.x, k, col, r, 512, 1024);
    };
    for (std::uint32_t r = 0; r < m; ++r) {
      EXPECT_EQ(q[r * nq + 5], want(5, r));
      EXPECT_EQ(kk[r * nkv + 0], want(nq, r));
      EXPECT_EQ(v[r * nkv + 0], want(nq + nkv, r));
      EXPECT_EQ(v[r * nkv + 31], want(nc - 1, r));
    }
  }
}

// ---- f16 ----------------------------------------------------------------------

rt::DeviceProfile profile(int major, int minor, int sms, std::uint32_t optin) {
  rt::DeviceProfile p;
  p.cc_major = major;
  p.cc_minor = minor;
  p.sm_count = sms;
  p.smem_per_block_optin = optin;
  p.smem_per_sm = optin + 1024;
  return p;
}

struct F16Case {
  rt::DeviceProfile device;
  std::uint32_t k, n, m;
  float beta;
  std::vector<std::string> kernels;  // the launches, the last one the result's
};

void check_f16(const F16Case& c) {
  Device dev(c.device);
  const auto w = narrow_values(std::uint64_t{c.k} * c.n, 8), x = narrow_values(std::uint64_t{c.k} * c.m, 9);
  std::vector<std::uint16_t> w16, x16;
  for (float v : w) w16.push_back(numeric::f32_to_f16(v));
  for (float v : x) x16.push_back(numeric::f32_to_f16(v));
  auto y0 = random_floats(std::uint64_t{c.n} * c.m, 10);
  const DevPtr a = dev.upload(w16), b = dev.upload(x16), y = dev.upload(y0);
  rt::set_launch_logging(true);
  ASSERT_EQ((dev.call<383>(a, b, y, c.beta, c.k, c.n, c.m)), 0);
  EXPECT_EQ(take().names(), c.kernels);
  const auto got = dev.download<float>(y, std::uint64_t{c.n} * c.m);
  for (std::uint32_t r = 0; r < c.m; r += 7)
    for (std::uint32_t col = 0; col < c.n; col += 61) {
      const float d = lane_dot(w, x, c.k, col, r, 0, c.k);
      const float want = c.beta == 0.0f ? d : std::fma(c.beta, y0[std::uint64_t{r} * c.n + col], d);
      ASSERT_EQ(got[std::uint64_t{r} * c.n + col], want) << r << " " << col;
    }
}

TEST(GemmF16, ChainOnGenerationsBeforeTen) {
  const auto ada = profile(8, 9, 128, 101376);
  const F16Case cases[] = {
      {ada, 100, 64, 3, 0.0f, {"k0348<4, 4>"}},
      {ada, 512, 4096, 1, 0.0f, {"k0350<1u>"}},
      {ada, 512, 256, 3, 1.0f, {"k0350<4u>"}},
      {ada, 512, 4096, 6, 0.0f, {"k0336<64u, 64u, 8u, 3u, 32u, 2u, 2u>"}},
      {ada, 64, 256, 100, 0.5f, {"k0336<128u, 128u, 8u, 3u, 32u, 4u, 4u>"}},
      {ada, 24576, 8, 3, 0.0f, {"k0336<64u, 64u, 8u, 3u, 32u, 2u, 2u>"}},  // 192 KiB of rows: gemv declines
      {profile(12, 0, 128, 101376), 256, 2048, 16, 0.0f, {"k0336<64u, 64u, 8u, 3u, 32u, 2u, 2u>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kernels.back() << " k " << c.k << " n " << c.n << " m " << c.m);
    check_f16(c);
  }
}

TEST(GemmF16, ChainOnComputeCapabilityTen) {
  const auto b200 = profile(10, 0, 148, 232448);
  const F16Case cases[] = {
      // 40 tiles of 32 rows fit one wave and 32 K + 131456 <= 232448.
      {b200, 64, 1280, 16, 0.0f, {"k0338<8u, 32u>"}},
      // 600 and 300 blocks fit neither weight-streaming form: split-K.
      {b200, 64, 9600, 32, 0.0f, {"k0342<4u>"}},
      {b200, 64, 256, 200, 0.0f, {"k0336<128u, 128u, 8u, 3u, 32u, 4u, 4u>"}},
      {b200, 64, 512, 256, 0.0f, {"k0346<4u, 1u, 128u>"}},
      {b200, 64, 512, 256, 0.5f, {"k0340<4u>"}},  // every cluster instance declines beta 0.5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kernels.back() << " k " << c.k << " n " << c.n << " m " << c.m);
    check_f16(c);
  }
  {
    ScopedEnv e("QUILLET_NO_F16TC5", "1");
    check_f16({b200, 64, 1280, 16, 0.0f, {"k0336<64u, 64u, 8u, 3u, 32u, 2u, 2u>"}});
  }
  {
    Device dev(b200);
    set_f16_mmaf(0);
    const DevPtr a = dev.alloc_bytes(2 * 1280 * 64), b = dev.alloc_bytes(2 * 16 * 64), y = dev.alloc_bytes(4 * 16 * 1280);
    rt::set_launch_logging(true);
    ASSERT_EQ((dev.call<383>(a, b, y, 0.0f, 64u, 1280u, 16u)), 0);
    EXPECT_EQ(take().names().front().substr(0, 5), "k0342");
    set_f16_mmaf(1);
  }
  // Without room for the tensor-core kernels' shared memory their limit
  // raises fail, their launches fail, count as declined, and the chain ends
  // in the generic tile.
  check_f16({profile(10, 0, 148, 101376),
             64,
             1280,
             16,
             0.0f,
             {"k0338<8u, 32u>", "k0342<4u>", "k0336<64u, 64u, 8u, 3u, 32u, 2u, 2u>"}});
}

TEST(GemmF16, BetaZeroIgnoresNaNAndBetaOneAccumulates) {
  Device dev;
  const std::uint32_t k = 64, n = 8, m = 2;
  const auto w = narrow_values(k * n, 11), x = narrow_values(k * m, 12);
  std::vector<std::uint16_t> w16, x16;
  for (float v : w) w16.push_back(numeric::f32_to_f16(v));
  for (float v : x) x16.push_back(numeric::f32_to_f16(v));
  const DevPtr a = dev.upload(w16), b = dev.upload(x16), y = dev.upload(std::vector<float>(n * m, std::nanf("")));
  ASSERT_EQ((dev.call<383>(a, b, y, 0.0f, k, n, m)), 0);
  ASSERT_EQ((dev.call<383>(a, b, y, 1.0f, k, n, m)), 0);
  const auto got = dev.download<float>(y, n * m);
  for (std::uint32_t r = 0; r < m; ++r)
    for (std::uint32_t c = 0; c < n; ++c) {
      const float d = lane_dot(w, x, k, c, r, 0, k);
      EXPECT_EQ(got[r * n + c], std::fma(1.0f, d, d));
    }
  EXPECT_EQ((dev.call<383>(a, b, y, 0.0f, k, n, 0u)), 0);
}

}  // namespace
}  // namespace quillet::packs::cuda::test
