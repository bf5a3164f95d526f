#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numeric/activations.hpp"
#include "numeric/gguf_codecs.hpp"
#include "packs/cuda/kquant_launchers.hpp"
#include "packs/cuda/kquant_records.hpp"
#include "packs/cuda/kquant_test_support.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "simd/level.hpp"

namespace quillet::packs::cuda {
namespace {

using test::Device;
using namespace test::kqt;

TEST(KquantGemm, EveryProductMatchesTheDequantizedProductAtEveryLevel) {
  struct Shape {
    std::uint32_t k, n, m;
  };
  const Shape shapes[] = {{256, 33, 1}, {512, 130, 3}, {768, 64, 17}, {512, 100, 64}, {256, 260, 130}};
  for (simd::Level level : simd::available_levels()) {
    simd::ScopedLevel scoped(level);
    for (std::uint32_t type : kAllTypes) {
      for (const Shape& sh : shapes) {
        Device dev;
        const Weight w = make_weight(dev, type, sh.k, sh.n, 100 * type + sh.n);
        const Act x = make_act(dev, sh.k, sh.m, 7 + sh.m);
        const auto want = reference(w, x);
        const auto tol = tolerance(w, x);
        auto check = [&](const char* what, DevPtr y, std::uint32_t rows) {
          const auto got = dev.download<float>(y, std::uint64_t{rows} * sh.n);
          for (std::uint64_t i = 0; i < got.size(); ++i)
            ASSERT_NEAR(got[i], want[i], tol[i]) << what << " type " << type << " level " << simd::level_name(level)
                                                 << " k " << sh.k << " n " << sh.n << " m " << sh.m << " at " << i;
        };
        DevPtr y = dev.alloc_bytes(4ull * sh.m * sh.n);
        ASSERT_EQ(dev.call<212>(w.qs, w.meta, x.q, x.d, x.sums, y, sh.k, sh.n, sh.m, type), 0);
        check("dp4a", y, sh.m);
        ASSERT_EQ(dev.call<218>(w.qs, w.meta, x.q, x.d, x.sums, y, sh.k, sh.n, type), 0);
        check("gemv_w4a8", y, 1);
        if (sh.m >= 2 && sh.m <= 5) {
          ASSERT_EQ(dev.call<233>(w.qs, w.meta, x.q, x.d, x.sums, y, sh.k, sh.n, sh.m, type), 0);
          check("gemv_w4a8_nc", y, sh.m);
        }
        if (sh.m <= 64) {
          DevPtr ws = dev.alloc_bytes(4ull * sh.n * 512);
          ASSERT_EQ(dev.call<213>(w.qs, w.meta, x.q, x.d, x.sums, ws, y, sh.k, sh.n, sh.m, type), 0);
          check("mma_ks", y, sh.m);
        }
        DevPtr mmq = dev.upload(mmq_of(x));
        DevPtr msums = dev.alloc_bytes(4);
        ASSERT_EQ(dev.call<210>(w.qs, w.meta, mmq, msums, y, sh.k, sh.n, sh.m, type), 0);
        check("w4a8", y, sh.m);
        ASSERT_EQ(dev.call<316>(w.qs, w.meta, mmq, msums, y, sh.k, sh.n, sh.m, type), 0);
        check("w4a8_pipe2", y, sh.m);
      }
    }
  }
}

TEST(KquantGemm, GluAndMultiReadOneRowForSeveralWeights) {
  for (simd::Level level : simd::available_levels()) {
    simd::ScopedLevel scoped(level);
    Device dev;
    const std::uint32_t k = 512, n = 70;
    const Weight g = make_weight(dev, kq::kQ4K, k, n, 1), u = make_weight(dev, kq::kQ6K, k, n, 2),
                 v = make_weight(dev, kq::kIq4Xs, k, 40, 3);
    const Act x = make_act(dev, k, 1, 4);
    const auto gw = reference(g, x), uw = reference(u, x), vw = reference(v, x);
    DevPtr y = dev.alloc_bytes(4 * n);
    ASSERT_EQ(dev.call<324>(g.qs, g.meta, u.qs, u.meta, x.q, x.d, x.sums, y, k, n, kq::kQ4K, kq::kQ6K), 0);
    const auto got = dev.download<float>(y, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const float want = gw[i] / (1.0f + std::exp(-gw[i])) * uw[i];
      EXPECT_NEAR(got[i], want, 1e-3f * (1.0f + std::fabs(want))) << i;
    }
    DevPtr y0 = dev.alloc_bytes(4 * n), y1 = dev.alloc_bytes(4 * n), y2 = dev.alloc_bytes(4 * 40);
    ASSERT_EQ(dev.call<319>(g.qs, g.meta, y0, n, kq::kQ4K, u.qs, u.meta, y1, n, kq::kQ6K, v.qs, v.meta, y2, 40u,
                            kq::kIq4Xs, x.q, x.d, x.sums, k, 3u),
              0);
    const auto a = dev.download<float>(y0, n), b = dev.download<float>(y1, n), c = dev.download<float>(y2, 40);
    const auto ta = tolerance(g, x), tb = tolerance(u, x), tc = tolerance(v, x);
    for (std::uint32_t i = 0; i < n; ++i) {
      EXPECT_NEAR(a[i], gw[i], ta[i]);
      EXPECT_NEAR(b[i], uw[i], tb[i]);
    }
    for (std::uint32_t i = 0; i < 40; ++i) EXPECT_NEAR(c[i], vw[i], tc[i]);
  }
}

TEST(KquantGemm, RefusalsComeBeforeAnyLaunch) {
  Device dev;
  DevPtr p = dev.alloc_bytes(1 << 16);
  struct Case {
    const char* what;
    int got, want;
  };
  const Case cases[] = {
      {"q4k no sums", dev.call<212>(p, p, p, p, DevPtr{0}, p, 256u, 4u, 2u, kq::kQ4K), 1},
      {"q6k no sums", dev.call<212>(p, p, p, p, DevPtr{0}, p, 256u, 0u, 2u, kq::kQ6K), 0},
      {"k 4100", dev.call<218>(p, p, p, p, p, p, 4100u, 4u, kq::kQ6K), 1},
      {"q3k", dev.call<218>(p, p, p, p, p, p, 256u, 4u, 11u), 1},
      {"nc 1 col", dev.call<233>(p, p, p, p, p, p, 256u, 4u, 1u, kq::kQ6K), 1},
      {"nc 6 cols", dev.call<233>(p, p, p, p, p, p, 256u, 4u, 6u, kq::kQ6K), 1},
      {"ks m 65", dev.call<213>(p, p, p, p, p, p, p, 256u, 4u, 65u, kq::kQ6K), 1},
      {"glu n 0", dev.call<324>(p, p, p, p, p, p, p, p, 256u, 0u, kq::kQ6K, kq::kQ6K), 1},
      {"glu q4k no sums", dev.call<324>(p, p, p, p, p, p, DevPtr{0}, p, 256u, 4u, kq::kQ6K, kq::kQ4K), 1},
      {"multi 4", dev.call<319>(p, p, p, 4u, 14u, p, p, p, 4u, 14u, p, p, p, 4u, 14u, p, p, p, 256u, 4u), 1},
      {"multi 0 rows", dev.call<319>(p, p, p, 4u, 14u, p, p, p, 0u, 14u, p, p, p, 0u, 0u, p, p, p, 256u, 2u), 1},
      {"w4a8 q4k no sums", dev.call<210>(p, p, p, DevPtr{0}, p, 256u, 4u, 4u, kq::kQ4K), 1},
      {"w4a8 m 0", dev.call<315>(p, p, p, DevPtr{0}, p, 4100u, 4u, 0u, 99u), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(KquantGemm, SplitKAndBlockShapesFollowTheDeviceAndTheShape) {
  struct Case {
    std::uint32_t k, n, m;
    std::vector<std::string> kernels;
    platform::cuda::Dim3 grid;
  };
  const Case cases[] = {
      {4096, 4096, 16, {"k0635<12u, 16u, 2u>", "k1008"}, {64, 1, 3}},
      {4096, 16384, 17, {"k0635<12u, 32u, 2u>"}, {256, 1, 1}},
      {256, 64, 33, {"k0635<12u, 64u, 2u>"}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    Device dev;
    DevPtr big = dev.alloc_bytes(std::uint64_t{c.n} * c.k);
    platform::cuda::set_launch_logging(true);
    ASSERT_EQ(dev.call<213>(big, big, big, big, big, big, big, c.k, c.n, c.m, kq::kQ4K), 0);
    const auto recs = platform::cuda::take_launch_records();
    ASSERT_EQ(recs.size(), c.kernels.size());
    for (std::size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].kernel, c.kernels[i]);
    EXPECT_EQ(recs[0].grid.x, c.grid.x);
    EXPECT_EQ(recs[0].grid.z, c.grid.z);
  }
  // The gemv block size: 512 below 2048 rows, 256 for Q6_K, else the occupancy choice.
  struct Threads {
    std::uint32_t k, n, type, want;
  };
  for (Threads t : {Threads{4096, 1000, kq::kQ4K, 512}, Threads{4096, 4096, kq::kQ6K, 256},
                    Threads{4096, 4096, kq::kQ4K, 128}, Threads{16384, 4096, kq::kQ4K, 512}}) {
    Device dev;
    DevPtr big = dev.alloc_bytes(std::uint64_t{t.n} * t.k);
    platform::cuda::set_launch_logging(true);
    ASSERT_EQ(dev.call<218>(big, big, big, big, big, big, t.k, t.n, t.type), 0);
    const auto recs = platform::cuda::take_launch_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].block.x, t.want) << t.k << " " << t.n;
  }
}

TEST(KquantGemm, ARefusedSharedMemoryRaiseIsTheStatusOfEveryCall) {
  platform::cuda::DeviceProfile small;
  small.smem_per_block_optin = 90000;
  Device dev(small);
  DevPtr p = dev.alloc_bytes(1 << 20);
  const int first = dev.call<316>(p, p, p, p, p, 256u, 4u, 4u, kq::kQ6K);
  EXPECT_NE(first, 0);
  EXPECT_EQ(dev.call<316>(p, p, p, p, p, 256u, 4u, 4u, kq::kQ6K), first);
  EXPECT_EQ(dev.call<316>(p, p, p, p, p, 256u, 4u, 4u, kq::kQ4K), 0) << "79,872 bytes fit";
}

}  // namespace
}  // namespace quillet::packs::cuda
