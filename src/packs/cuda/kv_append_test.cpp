#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "packs/cuda/attention_launchers.hpp"
#include "packs/cuda/attention_test_support.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using test::Device;
using test::random_floats;

// YaRN parameters with every term active (ramp, magnitude correction).
constexpr float kRope[6] = {0.6f, 0.5f, 4.0f, 20.0f, 1.0f, 1.1f};

// Splits fused rows [H q | Hkv k | Hkv v] x D into three planes.
struct Planes {
  std::vector<float> q, k, v;
};
Planes split(const std::vector<float>& qkv, std::uint32_t rows, std::uint32_t H, std::uint32_t KH, std::uint32_t D) {
  Planes p;
  for (std::uint32_t r = 0; r < rows; ++r) {
    const float* row = qkv.data() + std::uint64_t{r} * (H + 2 * KH) * D;
    p.q.insert(p.q.end(), row, row + H * D);
    p.k.insert(p.k.end(), row + H * D, row + (H + KH) * D);
    p.v.insert(p.v.end(), row + (H + KH) * D, row + (H + 2 * KH) * D);
  }
  return p;
}

TEST(FusedQkNormRopeAppend, WritesTheBytesOfTheSeparateSteps) {
  const std::uint32_t rows = 5, H = 4, KH = 2, D = 128, cap = 32;
  for (std::uint32_t fp8 : {0u, 1u}) {
    Device dev;
    const auto qkv = random_floats(std::size_t{rows} * (H + 2 * KH) * D, 3, -3.0f, 3.0f);
    const auto wq = random_floats(D, 4, 0.5f, 1.5f), wk = random_floats(D, 5, 0.5f, 1.5f);
    const std::vector<std::uint32_t> pos = {0, 7, 31, 3, 16}, slots = {1, 0, 1, 2, 2};
    const std::uint64_t cache_bytes = 3ull * cap * KH * D * (fp8 ? 1 : 2);
    const float eps = 1e-5f;
    DevPtr dqkv = dev.upload(qkv), dwq = dev.upload(wq), dwk = dev.upload(wk), dpos = dev.upload(pos),
           dslot = dev.upload(slots);
    // Fused.
    DevPtr q_out = dev.alloc_bytes(std::uint64_t{rows} * H * D * 4);
    DevPtr kc = dev.upload(std::vector<std::uint8_t>(cache_bytes)), vc = dev.upload(std::vector<std::uint8_t>(cache_bytes));
    ASSERT_EQ(dev.call<139>(dqkv, dwq, dwk, q_out, kc, vc, dpos, dslot, H, KH, std::int32_t(D), std::int32_t(cap), eps,
                            kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows, std::int32_t(fp8)),
              0);
    // Separate: rmsnorm over head rows, rotation, appends.
    const Planes p = split(qkv, rows, H, KH, D);
    DevPtr q = dev.upload(p.q), k = dev.upload(p.k), v = dev.upload(p.v);
    ASSERT_EQ(dev.call<25>(q, dwq, q, D, eps, rows * H), 0);
    ASSERT_EQ(dev.call<25>(k, dwk, k, D, eps, rows * KH), 0);
    ASSERT_EQ(dev.call<26>(q, dpos, H, D, kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows), 0);
    ASSERT_EQ(dev.call<26>(k, dpos, KH, D, kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows), 0);
    DevPtr kc2 = dev.upload(std::vector<std::uint8_t>(cache_bytes)),
           vc2 = dev.upload(std::vector<std::uint8_t>(cache_bytes));
    ASSERT_EQ(dev.call<27>(k, kc2, dpos, dslot, KH * D, cap, rows, fp8), 0);
    ASSERT_EQ(dev.call<27>(v, vc2, dpos, dslot, KH * D, cap, rows, fp8), 0);
    EXPECT_EQ(dev.download<float>(q_out, p.q.size()), dev.download<float>(q, p.q.size()));
    EXPECT_EQ(dev.download<std::uint8_t>(kc, cache_bytes), dev.download<std::uint8_t>(kc2, cache_bytes));
    EXPECT_EQ(dev.download<std::uint8_t>(vc, cache_bytes), dev.download<std::uint8_t>(vc2, cache_bytes));
    // The single-kind forms agree too.
    DevPtr q_out2 = dev.alloc_bytes(p.q.size() * 4);
    ASSERT_EQ(dev.call<135>(dev.upload(p.q), dwq, q_out2, dpos, H, std::int32_t(D), eps, kRope[0], kRope[1], kRope[2],
                            kRope[3], kRope[4], kRope[5], rows),
              0);
    EXPECT_EQ(dev.download<float>(q_out2, p.q.size()), dev.download<float>(q, p.q.size()));
    DevPtr kc3 = dev.upload(std::vector<std::uint8_t>(cache_bytes));
    ASSERT_EQ(dev.call<136>(dev.upload(p.k), dwk, kc3, dpos, dslot, KH, std::int32_t(D), std::int32_t(cap), eps,
                            kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows, std::int32_t(fp8)),
              0);
    EXPECT_EQ(dev.download<std::uint8_t>(kc3, cache_bytes), dev.download<std::uint8_t>(kc2, cache_bytes));
  }
}

TEST(FusedQkNormRopeAppend, ShapesAndGeometry) {
  Device dev;
  rt::set_launch_logging(true);
  DevPtr buf = dev.alloc_bytes(1 << 20), idx = dev.upload(std::vector<std::uint32_t>(64, 0));
  // kv_width 1024 and 3 rows: 4 x 3 blocks.
  ASSERT_EQ(dev.call<27>(buf, buf, idx, idx, 1024u, 4u, 3u, 0u), 0);
  // 16 query heads, 8 KV heads, 5 rows: 160 head items in 20 blocks.
  ASSERT_EQ(dev.call<139>(buf, buf, buf, buf, buf, buf, idx, idx, 16u, 8u, 128, 8, 1e-6f, 1.f, 1.f, 0.f, 0.f, 0.f,
                          1.f, 5u, 0),
            0);
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kernel, "k0660<f16>");
  EXPECT_EQ(recs[0].grid.x, 4u);
  EXPECT_EQ(recs[0].grid.y, 3u);
  EXPECT_EQ(recs[1].kernel, "k1109<f16>");
  EXPECT_EQ(recs[1].grid.x, 20u);
  EXPECT_EQ(dev.call<135>(buf, buf, buf, idx, 4u, 64, 1e-6f, 1.f, 1.f, 0.f, 0.f, 0.f, 1.f, 2u), 1);
  EXPECT_EQ(dev.call<136>(buf, buf, buf, idx, idx, 0u, 64, 8, 1e-6f, 1.f, 1.f, 0.f, 0.f, 0.f, 1.f, 2u, 0), 0);
  EXPECT_EQ(dev.call<139>(buf, buf, buf, buf, buf, buf, idx, idx, 4u, 2u, 64, 8, 1e-6f, 1.f, 1.f, 0.f, 0.f, 0.f, 1.f,
                          0u, 0),
            0);
  EXPECT_TRUE(rt::take_launch_records().empty());
}

TEST(FusedRopeAppend, PagedAndContiguousFormsMatchSeparateSteps) {
  const std::uint32_t rows = 4, H = 4, KH = 2, D = 64;
  for (std::uint32_t fp8 : {0u, 1u}) {
    Device dev;
    const auto qkv = random_floats(std::size_t{rows} * (H + 2 * KH) * D, 8);
    const std::vector<std::uint32_t> pos = {0, 17, 5, 40}, slots = {0, 1, 1, 0};
    const std::vector<std::uint32_t> table = {5, 2, 7, 0, 3, 6, 1, 4};  // 4 pages per slot
    const std::uint32_t pps = 4;
    const std::uint64_t bytes = 8ull * 16 * KH * D * (fp8 ? 1 : 2);
    DevPtr dpos = dev.upload(pos), dslot = dev.upload(slots), dtab = dev.upload(table);
    const Planes p = split(qkv, rows, H, KH, D);
    // Paged fused (162) against rotation (26) and paged appends (158).
    DevPtr q_out = dev.alloc_bytes(p.q.size() * 4);
    DevPtr kc = dev.upload(std::vector<std::uint8_t>(bytes)), vc = dev.upload(std::vector<std::uint8_t>(bytes));
    ASSERT_EQ(dev.call<162>(dev.upload(qkv), q_out, kc, vc, dpos, dslot, H, KH, D, kRope[0], kRope[1], kRope[2],
                            kRope[3], kRope[4], kRope[5], rows, dtab, pps, fp8),
              0);
    DevPtr q = dev.upload(p.q), k = dev.upload(p.k), v = dev.upload(p.v);
    ASSERT_EQ(dev.call<26>(q, dpos, H, D, kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows), 0);
    ASSERT_EQ(dev.call<26>(k, dpos, KH, D, kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows), 0);
    DevPtr kc2 = dev.upload(std::vector<std::uint8_t>(bytes)), vc2 = dev.upload(std::vector<std::uint8_t>(bytes));
    ASSERT_EQ(dev.call<158>(k, kc2, dpos, dslot, dtab, pps, KH * D, rows, fp8), 0);
    ASSERT_EQ(dev.call<158>(v, vc2, dpos, dslot, dtab, pps, KH * D, rows, fp8), 0);
    EXPECT_EQ(dev.download<float>(q_out, p.q.size()), dev.download<float>(q, p.q.size()));
    EXPECT_EQ(dev.download<std::uint8_t>(kc, bytes), dev.download<std::uint8_t>(kc2, bytes));
    EXPECT_EQ(dev.download<std::uint8_t>(vc, bytes), dev.download<std::uint8_t>(vc2, bytes));
    // The page table decides where row 1 (slot 1, position 17) lands: page table[4 + 1] = 6, row 1.
    const auto kb = dev.download<std::uint8_t>(kc, bytes);
    const std::uint64_t at = (6ull * 16 + 1) * KH * D * (fp8 ? 1 : 2);
    bool any = false;
    for (std::uint64_t i = 0; i < KH * D * (fp8 ? 1 : 2); ++i) any |= kb[at + i] != 0;
    EXPECT_TRUE(any);

    // Adjacent-pair form (318) against rope_yarn_batch_norm (308) and paged appends.
    DevPtr q3 = dev.upload(p.q), k3 = dev.upload(p.k), v3 = dev.upload(p.v);
    DevPtr kc3 = dev.upload(std::vector<std::uint8_t>(bytes)), vc3 = dev.upload(std::vector<std::uint8_t>(bytes));
    ASSERT_EQ(dev.call<318>(q3, k3, v3, kc3, vc3, dpos, dslot, dtab, pps, H, KH, D, kRope[0], kRope[1], kRope[2],
                            kRope[3], kRope[4], kRope[5], rows, fp8),
              0);
    DevPtr q4 = dev.upload(p.q), k4 = dev.upload(p.k);
    ASSERT_EQ(dev.call<308>(q4, dpos, H, D, kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows), 0);
    ASSERT_EQ(dev.call<308>(k4, dpos, KH, D, kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows), 0);
    DevPtr kc4 = dev.upload(std::vector<std::uint8_t>(bytes)), vc4 = dev.upload(std::vector<std::uint8_t>(bytes));
    ASSERT_EQ(dev.call<158>(k4, kc4, dpos, dslot, dtab, pps, KH * D, rows, fp8), 0);
    ASSERT_EQ(dev.call<158>(dev.upload(p.v), vc4, dpos, dslot, dtab, pps, KH * D, rows, fp8), 0);
    EXPECT_EQ(dev.download<float>(q3, p.q.size()), dev.download<float>(q4, p.q.size()));
    EXPECT_EQ(dev.download<std::uint8_t>(kc3, bytes), dev.download<std::uint8_t>(kc4, bytes));
    EXPECT_EQ(dev.download<std::uint8_t>(vc3, bytes), dev.download<std::uint8_t>(vc4, bytes));
  }
}

TEST(NormRopeBatch, FlagsPickTheUnfusedSequence) {
  const std::uint32_t rows = 3, H = 4, KH = 2, D = 64;
  const float eps = 1e-6f;
  for (bool flags : {true, false}) {
    Device dev;
    const auto q = random_floats(rows * H * D, 1), k = random_floats(rows * KH * D, 2), v = random_floats(rows * KH * D, 3);
    const auto wq = random_floats(D, 4, 0.5f, 1.5f), wk = random_floats(D, 5, 0.5f, 1.5f);
    const auto factors = random_floats(D / 2, 6, 1.0f, 4.0f);
    const std::vector<std::uint32_t> pos = {3, 100, 9};
    DevPtr dq = dev.upload(q), dk = dev.upload(k), dv = dev.upload(v), dwq = dev.upload(wq), dwk = dev.upload(wk),
           dpos = dev.upload(pos), dfac = dev.upload(factors);
    DevPtr qo = dev.alloc_bytes(q.size() * 4), ko = dev.alloc_bytes(k.size() * 4), vo = dev.alloc_bytes(v.size() * 4);
    const std::int32_t f = flags ? 1 : 0;
    ASSERT_EQ(dev.call<366>(dq, dk, dv, dwq, dwk, qo, ko, vo, dpos, dfac, H, KH, D, eps, kRope[0], kRope[1], kRope[2],
                            kRope[3], kRope[4], kRope[5], rows, 0, 0, f, f),
              0);
    // Unfused: norms, rope_factors_batch (168) or its adjacent form (364), value norm or copy.
    DevPtr q2 = dev.upload(q), k2 = dev.upload(k);
    ASSERT_EQ(dev.call<25>(q2, dwq, q2, D, eps, rows * H), 0);
    ASSERT_EQ(dev.call<25>(k2, dwk, k2, D, eps, rows * KH), 0);
    if (flags) {
      ASSERT_EQ(dev.call<168>(q2, dpos, dfac, H, D, kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows), 0);
      ASSERT_EQ(dev.call<168>(k2, dpos, dfac, KH, D, kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows), 0);
    } else {
      ASSERT_EQ(dev.call<364>(q2, dpos, dfac, H, D, kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows), 0);
      ASSERT_EQ(dev.call<364>(k2, dpos, dfac, KH, D, kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows), 0);
    }
    EXPECT_EQ(dev.download<float>(qo, q.size()), dev.download<float>(q2, q.size()));
    EXPECT_EQ(dev.download<float>(ko, k.size()), dev.download<float>(k2, k.size()));
    const auto got_v = dev.download<float>(vo, v.size());
    for (std::uint32_t r = 0; r < rows * KH; ++r) {
      double ss = 0;
      for (std::uint32_t i = 0; i < D; ++i) ss += double(v[r * D + i]) * v[r * D + i];
      const double inv = flags ? 1.0 / std::sqrt(ss / D + eps) : 1.0;
      for (std::uint32_t i = 0; i < D; ++i) ASSERT_NEAR(got_v[r * D + i], v[r * D + i] * inv, 1e-5);
    }
  }
}

TEST(NormRopeBatch, DispatchChoices) {
  Device dev;
  rt::set_launch_logging(true);
  DevPtr b = dev.alloc_bytes(1 << 20), pos = dev.upload(std::vector<std::uint32_t>(16, 1));
  auto call = [&](std::uint32_t nkv, std::uint32_t d, std::int32_t in_bf16, std::int32_t out_half) {
    return dev.call<366>(b, b, b, b, b, b, b, b, pos, DevPtr{0}, 4u, nkv, d, 1e-6f, 1.f, 1.f, 0.f, 0.f, 0.f, 1.f, 2u,
                         in_bf16, out_half, 1, 1);
  };
  EXPECT_EQ(call(2, 96, 0, 1), 1);  // f16 outputs need head_dim a multiple of 64 up to 256
  ASSERT_EQ(call(2, 128, 0, 1), 0);
  ASSERT_EQ(call(2, 320, 1, 0), 0);
  ASSERT_EQ(call(0, 128, 0, 0), 0);  // no KV heads: query heads only
  auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].kernel, "k1116<true,false,true,true>");
  EXPECT_EQ(recs[1].kernel, "k1114<true,true,true>");
  EXPECT_EQ(recs[2].kernel, "k1116<true,false,false,true>");
  EXPECT_EQ(recs[2].grid.x, (2u * 4 + 7) / 8);
  // Slot 198 is slot 366 with f32 in, f32 out and both variants on.
  ASSERT_EQ(dev.call<198>(b, b, b, b, b, b, b, b, pos, DevPtr{0}, 4u, 2u, 128u, 1e-6f, 1.f, 1.f, 0.f, 0.f, 0.f, 1.f,
                          2u),
            0);
  recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel, "k1116<true,false,false,true>");
}

TEST(KvNormRopeAppend, KeysNormalisedRotatedAndAppended) {
  const std::uint32_t rows = 3, KH = 2, D = 128, pps = 2;
  for (std::uint32_t fp8 : {0u, 1u}) {
    Device dev;
    const auto k = random_floats(rows * KH * D, 1), v = random_floats(rows * KH * D, 2);
    const auto wk = random_floats(D, 3, 0.5f, 1.5f);
    const std::vector<std::uint32_t> pos = {0, 20, 5}, slots = {1, 1, 0}, table = {3, 0, 1, 2};
    const std::uint64_t bytes = 4ull * 16 * KH * D * (fp8 ? 1 : 2);
    DevPtr dpos = dev.upload(pos), dslot = dev.upload(slots), dtab = dev.upload(table), dwk = dev.upload(wk);
    DevPtr kc = dev.upload(std::vector<std::uint8_t>(bytes)), vc = dev.upload(std::vector<std::uint8_t>(bytes));
    ASSERT_EQ(dev.call<367>(dev.upload(k), dev.upload(v), dwk, kc, vc, dpos, dslot, DevPtr{0}, dtab, pps, KH, D, 1e-5f,
                            kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows, fp8, 0u, 0u, 1u),
              0);
    DevPtr k2 = dev.upload(k);
    ASSERT_EQ(dev.call<25>(k2, dwk, k2, D, 1e-5f, rows * KH), 0);
    ASSERT_EQ(dev.call<26>(k2, dpos, KH, D, kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows), 0);
    DevPtr kc2 = dev.upload(std::vector<std::uint8_t>(bytes)), vc2 = dev.upload(std::vector<std::uint8_t>(bytes));
    ASSERT_EQ(dev.call<158>(k2, kc2, dpos, dslot, dtab, pps, KH * D, rows, fp8), 0);
    ASSERT_EQ(dev.call<158>(dev.upload(v), vc2, dpos, dslot, dtab, pps, KH * D, rows, fp8), 0);
    EXPECT_EQ(dev.download<std::uint8_t>(kc, bytes), dev.download<std::uint8_t>(kc2, bytes));
    EXPECT_EQ(dev.download<std::uint8_t>(vc, bytes), dev.download<std::uint8_t>(vc2, bytes));
  }
  Device dev;
  DevPtr b = dev.alloc_bytes(4096);
  EXPECT_EQ(dev.call<367>(b, b, b, b, b, b, b, b, b, 1u, 2u, 384u, 1e-5f, 1.f, 1.f, 0.f, 0.f, 0.f, 1.f, 1u, 0u, 0u, 0u,
                          1u),
            1);
}

// Slots 278 and 293 are slot 367 with fixed flags: same cache bytes, same kernel.
TEST(KvNormRopeAppend, FixedFlagFormsForwardToTheDispatcher) {
  const std::uint32_t rows = 2, KH = 2, D = 128, pps = 2;
  Device dev;
  rt::set_launch_logging(true);
  const auto k = random_floats(rows * KH * D, 4), v = random_floats(rows * KH * D, 5);
  const std::vector<std::uint32_t> pos = {3, 17}, slots = {0, 1}, table = {1, 0, 3, 2};
  const std::uint64_t bytes = 4ull * 16 * KH * D;
  DevPtr dk = dev.upload(k), dv = dev.upload(v), dwk = dev.upload(random_floats(D, 6, 0.5f, 1.5f));
  DevPtr dpos = dev.upload(pos), dslot = dev.upload(slots), dtab = dev.upload(table);
  auto run = [&](int form) {
    DevPtr kc = dev.upload(std::vector<std::uint8_t>(bytes)), vc = dev.upload(std::vector<std::uint8_t>(bytes));
    int st = -1;
    if (form == 278) {
      st = dev.call<278>(dk, dv, dwk, kc, vc, dpos, dslot, DevPtr{0}, dtab, pps, KH, D, 1e-5f, kRope[0], kRope[1],
                         kRope[2], kRope[3], kRope[4], kRope[5], rows, 1u);
    } else if (form == 293) {
      st = dev.call<293>(dk, dv, dwk, kc, vc, dpos, dslot, DevPtr{0}, dtab, pps, KH, D, 1e-5f, kRope[0], kRope[1],
                         kRope[2], kRope[3], kRope[4], kRope[5], rows, 1u, 0u);
    } else {
      st = dev.call<367>(dk, dv, dwk, kc, vc, dpos, dslot, DevPtr{0}, dtab, pps, KH, D, 1e-5f, kRope[0], kRope[1],
                         kRope[2], kRope[3], kRope[4], kRope[5], rows, 1u, 0u, 7u, 256u);  // flags by != 0
    }
    EXPECT_EQ(st, 0) << form;
    return std::make_pair(dev.download<std::uint8_t>(kc, bytes), dev.download<std::uint8_t>(vc, bytes));
  };
  const auto want = run(367);
  EXPECT_EQ(run(278), want);
  EXPECT_EQ(run(293), want);
  const auto names = test::launched_kernels();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[1], names[0]);
  EXPECT_EQ(names[2], names[0]);
  DevPtr b = dev.alloc_bytes(64);
  EXPECT_EQ(dev.call<278>(b, b, b, b, b, b, b, b, b, 1u, 2u, 384u, 1e-5f, 1.f, 1.f, 0.f, 0.f, 0.f, 1.f, 1u, 0u), 1);
  EXPECT_EQ(dev.call<293>(b, b, b, b, b, b, b, b, b, 1u, 0u, 384u, 1e-5f, 1.f, 1.f, 0.f, 0.f, 0.f, 1.f, 1u, 0u, 0u), 0);
}

TEST(GemmaQkv, NormalisesRotatesAndAppends) {
  const std::uint32_t rows = 2, H = 2, KH = 1, D = 64, cap = 8;
  Device dev;
  const auto q = random_floats(rows * H * D, 1), k = random_floats(rows * KH * D, 2), v = random_floats(rows * KH * D, 3);
  const auto wq = random_floats(D, 4, 0.5f, 1.5f), wk = random_floats(D, 5, 0.5f, 1.5f);
  std::vector<float> freq(D / 2);
  for (std::uint32_t i = 0; i < D / 2; ++i) freq[i] = std::pow(10000.0f, -2.0f * i / D);
  const std::vector<std::uint32_t> pos = {2, 5}, slots = {0, 1};
  DevPtr dq = dev.upload(q), dk = dev.upload(k), dv = dev.upload(v), aux = dev.alloc_bytes(q.size() * 4);
  DevPtr kc = dev.upload(std::vector<std::uint8_t>(2ull * cap * D * 2)), vc = dev.upload(std::vector<std::uint8_t>(2ull * cap * D * 2));
  ASSERT_EQ(dev.call<174>(dq, dk, dv, dev.upload(wq), dev.upload(wk), aux, kc, vc, dev.upload(pos), dev.upload(slots),
                          dev.upload(freq), DevPtr{0}, 0u, H, KH, D, cap, rows, 1e-6f, 1e-6f),
            0);
  const auto got_q = dev.download<float>(dq, q.size()), got_aux = dev.download<float>(aux, q.size());
  EXPECT_EQ(got_q, got_aux);
  // Query head 1 of row 1 by hand: RMS norm with wq, NeoX rotation by 5 x freq[i].
  std::vector<double> h(D);
  double ss = 0;
  for (std::uint32_t i = 0; i < D; ++i) ss += double(q[(1 * H + 1) * D + i]) * q[(1 * H + 1) * D + i];
  for (std::uint32_t i = 0; i < D; ++i) h[i] = q[(1 * H + 1) * D + i] / std::sqrt(ss / D + 1e-6) * wq[i];
  for (std::uint32_t i = 0; i < D / 2; ++i) {
    const double th = 5.0 * freq[i], a = h[i], b = h[i + D / 2];
    ASSERT_NEAR(got_q[(1 * H + 1) * D + i], a * std::cos(th) - b * std::sin(th), 1e-4);
    ASSERT_NEAR(got_q[(1 * H + 1) * D + i + D / 2], a * std::sin(th) + b * std::cos(th), 1e-4);
  }
  // Values: unit-weight RMS norm, stored as f16 at (slot 1, position 5).
  const auto vb = dev.download<std::uint16_t>(vc, 2ull * cap * D);
  double vs = 0;
  for (std::uint32_t i = 0; i < D; ++i) vs += double(v[D + i]) * v[D + i];
  for (std::uint32_t i = 0; i < D; ++i)
    ASSERT_NEAR(numeric::f16_to_f32(vb[(1 * cap + 5) * D + i]), v[D + i] / std::sqrt(vs / D + 1e-6), 2e-3);
}

TEST(ByteRowsCopy, CopiesIndexedRows) {
  Device dev;
  std::vector<std::uint8_t> src(64);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i + 1);
  DevPtr dst = dev.upload(std::vector<std::uint8_t>(64, 0));
  const std::vector<std::uint32_t> a = {3, 0}, b = {1, 2};
  ASSERT_EQ(dev.call<374>(dev.upload(src), dst, dev.upload(a), dev.upload(b), DevPtr{0}, 8u, 5u, 2u), 0);
  const auto got = dev.download<std::uint8_t>(dst, 64);
  for (std::uint32_t j = 0; j < 5; ++j) {
    EXPECT_EQ(got[8 + j], src[24 + j]);
    EXPECT_EQ(got[16 + j], src[j]);
  }
  EXPECT_EQ(got[8 + 5], 0);
  EXPECT_EQ(dev.call<374>(DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, 8u, 5u, 0u), 0);
}

}  // namespace
}  // namespace quillet::packs::cuda
