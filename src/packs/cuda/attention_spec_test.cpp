#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "packs/cuda/attention_launchers.hpp"
#include "packs/cuda/attention_test_support.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using quillet::testing::ScopedEnv;
using test::Device;
using test::KvFixture;
using test::random_floats;

// Verify rows: `seqs` sequences of `width` consecutive positions each, the
// last row of a sequence at `end[i]`.
struct Verify {
  std::uint32_t rows = 0;
  std::vector<std::uint32_t> pos, slot;
  std::vector<float> q;
};

Verify make_verify(const KvFixture& f, std::uint32_t seqs, std::uint32_t width, std::uint32_t heads,
                   std::uint32_t seed) {
  Verify v;
  std::mt19937 rng(seed);
  for (std::uint32_t i = 0; i < seqs; ++i) {
    const std::uint32_t last = width - 1 + rng() % (f.capacity - width + 1);
    for (std::uint32_t j = 0; j < width; ++j) {
      v.slot.push_back(i % f.n_slots);
      v.pos.push_back(last - (width - 1) + j);
    }
  }
  v.rows = seqs * width;
  v.q = random_floats(std::size_t{v.rows} * heads * f.head_dim, seed + 1, -1.0f, 1.0f);
  return v;
}

void expect_verify(const KvFixture& f, std::uint32_t heads, const Verify& v, const std::vector<float>& out,
                   float scale, double tol, const std::string& what) {
  const std::uint32_t d = f.head_dim, g = heads / f.n_kv_heads;
  for (std::uint32_t r = 0; r < v.rows; ++r)
    for (std::uint32_t h = 0; h < heads; ++h) {
      const auto want = test::ref_attention(f, v.q.data() + (std::uint64_t{r} * heads + h) * d, v.slot[r], h / g, 0,
                                            v.pos[r], scale, std::nullopt);
      for (std::uint32_t i = 0; i < d; ++i)
        ASSERT_NEAR(out[(std::uint64_t{r} * heads + h) * d + i], want[i], tol)
            << what << " row " << r << " head " << h << " dim " << i;
    }
}

struct Shape {
  std::uint32_t H, KH, D, width;
  bool fp8;
};

TEST(SpecAttention, SplitAndFinalizeMatchTheReference) {
  // Flash arms need QUILLET_SPEC_FA off compute capability 10; the fallback
  // serves what they do not.
  const Shape shapes[] = {{8, 4, 128, 3, false}, {8, 4, 256, 4, true}, {8, 1, 64, 2, false}, {4, 4, 64, 1, true}};
  for (bool flash : {false, true}) {
    ScopedEnv env("QUILLET_SPEC_FA", flash ? std::optional<std::string_view>("1") : std::nullopt);
    for (const Shape& s : shapes) {
      Device dev;
      const KvFixture f = test::make_kv(5, 40, s.KH, s.D, true, s.fp8, s.D + s.width);
      const Verify v = make_verify(f, 5, s.width, s.H, 17);
      const float scale = 0.1f;
      DevPtr q = dev.upload(v.q), k = dev.upload(f.k), vv = dev.upload(f.v), pos = dev.upload(v.pos),
             slot = dev.upload(v.slot), tab = dev.upload(f.table);
      const std::uint32_t splits = 3;
      DevPtr part = dev.alloc_bytes(std::uint64_t{v.rows} * s.H * splits * s.D * 4),
             ml = dev.alloc_bytes(std::uint64_t{v.rows} * s.H * splits * 8), out = dev.alloc_bytes(v.q.size() * 4);
      ASSERT_EQ(dev.call<177>(q, k, vv, part, ml, pos, slot, tab, f.pages_per_slot, s.H, s.KH, s.D, f.kv_width, 0u,
                              splits, v.rows, s.width, scale, s.fp8 ? 1u : 0u),
                0);
      ASSERT_EQ(dev.call<41>(part, ml, DevPtr{0}, out, s.H, s.D, splits, v.rows), 0);
      const std::string what = std::string(flash ? "flash " : "fallback ") + std::to_string(s.D);
      expect_verify(f, s.H, v, dev.download<float>(out, v.q.size()), scale, 2e-4, what);
      if (flash) {
        DevPtr out2 = dev.alloc_bytes(v.q.size() * 4);
        ASSERT_EQ(dev.call<266>(q, k, vv, out2, ml, pos, slot, tab, f.pages_per_slot, s.H, s.KH, s.D, f.kv_width, 0u,
                                v.rows, s.width, scale, s.fp8 ? 1u : 0u),
                  0)
            << what;
        expect_verify(f, s.H, v, dev.download<float>(out2, v.q.size()), scale, 2e-4, "finalize " + what);
      }
    }
  }
}

struct Bufs {
  DevPtr q, k, v, out, ml, pos, slot, table;
  explicit Bufs(Device& dev) {
    q = dev.alloc_bytes(4 << 20);
    k = dev.alloc_bytes(1 << 20);
    v = dev.alloc_bytes(1 << 20);
    out = dev.alloc_bytes(16 << 20);
    ml = dev.alloc_bytes(1 << 20);
    pos = dev.upload(std::vector<std::uint32_t>(64, 5));
    slot = dev.upload(std::vector<std::uint32_t>(64, 0));
    table = dev.upload(std::vector<std::uint32_t>(64, 0));
  }
  int split(Device& dev, std::uint32_t H, std::uint32_t KH, std::uint32_t D, std::uint32_t mode, std::uint32_t rows,
            std::uint32_t width, std::uint32_t fp8, std::uint32_t half_q = 0) {
    return dev.call<298>(q, k, v, out, ml, pos, slot, table, 4u, H, KH, D, KH * D, 0u, mode, rows, width, 1.0f, fp8,
                         half_q);
  }
};

TEST(SpecAttentionLaunch, ShapeRefusals) {
  Device dev;
  Bufs b(dev);
  rt::set_launch_logging(true);
  EXPECT_EQ(b.split(dev, 8, 4, 128, 2, 9, 9, 0), -2);   // spec_width 9
  EXPECT_EQ(b.split(dev, 8, 4, 128, 2, 10, 4, 0), -2);  // rows not a multiple
  EXPECT_EQ(b.split(dev, 8, 4, 128, 0, 8, 4, 0), 0);    // no splits
  EXPECT_EQ(b.split(dev, 12, 4, 128, 2, 12, 4, 0), -2); // fallback with group 3
  // Three sequences take the fallback; finalize there is refused.
  EXPECT_EQ(b.split(dev, 8, 4, 128, 0x80000001u, 12, 4, 0), -2);
  EXPECT_EQ(dev.call<266>(b.q, b.k, b.v, b.out, b.ml, b.pos, b.slot, b.table, 4u, 8u, 4u, 128u, 512u, 0u, 12u, 4u,
                          1.0f, 0u),
            -2);
  EXPECT_EQ(b.split(dev, 8, 4, 128, 2, 12, 4, 0, 1), -3);  // half queries have no fallback kernel
  ASSERT_EQ(b.split(dev, 8, 4, 128, 2, 12, 4, 0), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel, "k0137<f16,16>");
  EXPECT_EQ(recs[0].grid.x, 4u * 2 / 2);
  EXPECT_EQ(recs[0].grid.y, 3u);
  EXPECT_EQ(recs[0].grid.z, 2u);
}

TEST(SpecAttentionLaunch, GroupSixFp8Arm) {
  {
    Device dev(8, 9);
    Bufs b(dev);
    rt::set_launch_logging(true);
    ASSERT_EQ(b.split(dev, 24, 4, 256, 2, 12, 3, 1), 0);
    auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, "k0134<32,2,256,0,true,true,true,float,true,true,6>");
    EXPECT_EQ(recs[0].dynamic_smem, 49664u);
    EXPECT_EQ(b.split(dev, 24, 4, 256, 2, 12, 3, 1, 1), -3);
  }
  {
    Device dev(8, 6);
    Bufs b(dev);
    rt::set_launch_logging(true);
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(b.split(dev, 24, 4, 256, 2, 12, 3, 1), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[fp8-mma] sm_86 has no e4m3 mma"), std::string::npos) << err;
    auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, "k0137<e4m3,16>");
  }
}

TEST(SpecAttentionLaunch, RegisterResidentArmsFollowTheirSwitches) {
  ScopedEnv env("QUILLET_SPEC_FA", "1");
  env.set("QUILLET_SPEC_VR", "0");
  Device dev(8, 9);
  Bufs b(dev);
  rt::set_launch_logging(true);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(b.split(dev, 8, 4, 256, 2, 16, 4, 1), 0);  // FP8, group 2, S = 8
  ASSERT_EQ(b.split(dev, 8, 4, 256, 2, 16, 4, 1), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[spec-krs] PT=32 TPW=1 HD=256 VR=0 QK8=0 DBK=0 P8=0 KVS=0\n");
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kernel, "k0134<32,1,256,1,false,false,false,float,false,false,0>");
  EXPECT_EQ(recs[0].dynamic_smem, 2u * ((256 + 120) * 16 + 48 * 256) + 1024);
}

TEST(SpecAttentionLaunch, FlashMainOrCompactArmForHalfCaches) {
  ScopedEnv env("QUILLET_SPEC_FA", "1");
  // Half cache, head_dim 256, group 2, width 4: S = 8, P = 16.
  const std::uint32_t M = (2 * (256 + 18) + 204) * 16 + 256 * (256 + 8);
  const std::uint32_t C = 2 * (64 * (256 + 8) + 16 * (256 + 8 + 112));
  for (std::uint32_t per_sm : {102400u, 233472u}) {
    // 100 KiB a multiprocessor holds two compact blocks but not two main ones.
    rt::DeviceProfile p = test::profile();
    p.smem_per_sm = per_sm;
    Device dev(p);
    Bufs b(dev);
    rt::set_launch_logging(true);
    ASSERT_EQ(b.split(dev, 8, 4, 256, 2, 16, 4, 0), 0);
    auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 1u);
    if (per_sm == 102400u) {
      EXPECT_EQ(recs[0].kernel, "k0133<32,1,false,true,256,1,false,false>");
      EXPECT_EQ(recs[0].dynamic_smem, C);
    } else {
      EXPECT_EQ(recs[0].kernel, "k0133<32,1,true,true,256,1,false,false>");
      EXPECT_EQ(recs[0].dynamic_smem, M);
    }
    EXPECT_EQ(recs[0].grid.x, 4u);
    EXPECT_EQ(recs[0].grid.y, 4u);
    EXPECT_EQ(b.split(dev, 8, 4, 256, 2, 16, 4, 0, 1), -3);
  }
}

TEST(SpecAttentionLaunch, FinE4ServesOneShape) {
  rt::DeviceProfile p = test::profile(10, 0, 148);
  p.smem_per_block_optin = 232448;
  p.smem_per_sm = 233472;
  Device dev(p);
  Bufs b(dev);
  rt::set_launch_logging(true);
  auto call = [&](std::uint32_t rows, std::uint32_t width) {
    return dev.call<423>(b.q, b.k, b.v, b.out, b.ml, b.pos, b.slot, b.table, 4u, 16u, 1u, 256u, 256u, 0u, rows, width,
                         1.0f, 1u);
  };
  ASSERT_EQ(call(12, 3), 0);
  EXPECT_EQ(call(9, 3), -2);   // three sequences
  EXPECT_EQ(call(16, 2), -2);  // spec_width 2
  EXPECT_EQ(call(0, 3), 0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel, "k0133<32,4,true,true,256,4,true,true>");
  EXPECT_EQ(recs[0].grid.x, 1u);
  EXPECT_EQ(recs[0].grid.y, 4u);
  EXPECT_EQ(recs[0].dynamic_smem, 103680u);
}

TEST(SpecAttentionLaunch, LcoVerifyRules) {
  Device dev;
  Bufs b(dev);
  auto call = [&](std::uint32_t S, std::uint32_t Q, std::uint32_t V, std::uint32_t H, std::uint32_t KH,
                  std::uint32_t D) {
    return dev.call<270>(b.q, b.k, b.v, b.out, b.ml, DevPtr{0}, DevPtr{0}, DevPtr{0}, b.pos, b.slot, b.table, 4u, H,
                         KH, D, KH * D, 0u, S, Q, V, 1.0f, 1u);
  };
  EXPECT_EQ(call(1, 16, 4, 4, 2, 256), -2);
  EXPECT_EQ(call(17, 16, 4, 4, 2, 256), -2);
  EXPECT_EQ(call(4, 16, 4, 4, 2, 256), -2);  // LCO switch unset
  ScopedEnv env("QUILLET_SPEC_LCO", "1");
  env.set("QUILLET_SPEC_FA", "1");
  reset_pack_caches_for_testing();
  rt::set_launch_logging(true);
  ASSERT_EQ(call(4, 16, 4, 4, 2, 256), 0);
  EXPECT_EQ(call(4, 12, 4, 4, 2, 256), -2);  // three sequences
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel, "k0135<32,1,256,1,false>");
  EXPECT_EQ(recs[0].dynamic_smem, 37632u);
  EXPECT_EQ(recs[0].grid.x, 2u);
  EXPECT_EQ(recs[0].grid.y, 4u);
  EXPECT_EQ(recs[0].grid.z, 4u);
}

}  // namespace
}  // namespace quillet::packs::cuda
