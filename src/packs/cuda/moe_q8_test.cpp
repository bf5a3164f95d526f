#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "packs/cuda/builtin.hpp"
#include "packs/cuda/kquant_test_support.hpp"
#include "packs/cuda/moe_launchers.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "simd/level.hpp"

namespace quillet::packs::cuda {
namespace {

using test::Device;
using namespace test::kqt;

// The per-slot up product of `which` (101, 220, 228, 415, 450 with rpb).
std::vector<float> up_slots(Device& dev, const Layer& l, int which, std::int32_t rpb = 0) {
  DevPtr ids = dev.upload(l.ids), h = dev.alloc_bytes(4ull * l.rows * l.slots * l.f);
  const auto k = std::int32_t(l.k), f = std::int32_t(l.f), s = std::int32_t(l.slots), r = std::int32_t(l.rows);
  int st = -1;
  switch (which) {
    case 101: st = dev.call<101>(l.gate.qs, l.gate.meta, l.up.qs, l.up.meta, ids, l.x.q, l.x.d, h, k, f, s, r); break;
    case 220: st = dev.call<220>(l.gate.qs, l.gate.meta, l.up.qs, l.up.meta, ids, l.x.q, l.x.d, h, k, f, s, r); break;
    case 228: st = dev.call<228>(l.gate.qs, l.gate.meta, l.up.qs, l.up.meta, ids, l.x.q, l.x.d, h, k, f, s, r); break;
    case 415: st = dev.call<415>(l.up.qs, l.up.meta, ids, l.x.q, l.x.d, h, k, f, s, r); break;
    case 450: st = dev.call<450>(l.up.qs, l.up.meta, ids, l.x.q, l.x.d, h, k, f, s, r, rpb); break;
  }
  EXPECT_EQ(st, 0) << which;
  return dev.download<float>(h, std::uint64_t{l.rows} * l.slots * l.f);
}

std::vector<float> down_slots(Device& dev, const Layer& l, const Act& hq, bool dec2) {
  DevPtr ids = dev.upload(l.ids), w = dev.upload(l.weights), out = dev.alloc_bytes(4ull * l.rows * l.k);
  const auto k = std::int32_t(l.f), n = std::int32_t(l.k), s = std::int32_t(l.slots), r = std::int32_t(l.rows);
  const int st = dec2 ? dev.call<229>(l.down.qs, l.down.meta, ids, w, hq.q, hq.d, out, k, n, s, r)
                      : dev.call<102>(l.down.qs, l.down.meta, ids, w, hq.q, hq.d, out, k, n, s, r);
  EXPECT_EQ(st, 0);
  return dev.download<float>(out, std::uint64_t{l.rows} * l.k);
}

// Sorted pipeline: align (bm 32 with slot 35, 64 with 147), up, down into
// pair rows, combine. `mma` uses the quantizing up and the tile down.
std::vector<float> sorted_layer(Device& dev, const Layer& l, bool mma, bool gelu, std::int32_t bm) {
  const std::uint32_t pairs = l.rows * l.slots;
  const std::uint32_t blocks = (pairs + (bm - 1) * l.e + bm - 1) / bm;
  DevPtr ids = dev.upload(l.ids), w = dev.upload(l.weights);
  DevPtr srow = dev.alloc_bytes(4ull * blocks * bm), sslot = dev.alloc_bytes(4ull * blocks * bm),
         bexp = dev.alloc_bytes(4ull * blocks);
  const auto r = std::int32_t(l.rows), s = std::int32_t(l.slots), nb = std::int32_t(blocks);
  EXPECT_EQ(bm == 32 ? dev.call<35>(ids, srow, sslot, bexp, r, s, l.e, nb)
                     : dev.call<147>(ids, srow, sslot, bexp, r, s, l.e, bm, nb),
            0);
  const auto k = std::int32_t(l.k), f = std::int32_t(l.f);
  DevPtr hq = dev.alloc_bytes(std::uint64_t{blocks} * bm * l.f), hd = dev.alloc_bytes(4ull * blocks * bm * l.f / 32);
  if (mma) {
    const int st = gelu ? dev.call<222>(l.gate.qs, l.gate.meta, l.up.qs, l.up.meta, srow, bexp, l.x.q, l.x.d, hq, hd, k,
                                        f, nb, bm)
                        : dev.call<106>(l.gate.qs, l.gate.meta, l.up.qs, l.up.meta, srow, bexp, l.x.q, l.x.d, hq, hd, k,
                                        f, nb, bm);
    EXPECT_EQ(st, 0);
  } else {
    DevPtr h = dev.alloc_bytes(4ull * blocks * bm * l.f);
    EXPECT_EQ(dev.call<104>(l.gate.qs, l.gate.meta, l.up.qs, l.up.meta, srow, bexp, l.x.q, l.x.d, h, k, f, nb), 0);
    // Only the rows of pair positions are written; quantize those on the host.
    auto rows = dev.download<float>(h, std::uint64_t{blocks} * bm * l.f);
    const auto pos = dev.download<std::uint32_t>(srow, std::uint64_t{blocks} * bm);
    for (std::size_t p = 0; p < pos.size(); ++p)
      if (pos[p] >= l.rows) std::fill_n(rows.begin() + p * l.f, l.f, 0.0f);
    const Act q = quantize_rows(dev, rows, l.f);
    hq = q.q;
    hd = q.d;
  }
  DevPtr pair_rows = dev.alloc_bytes(4ull * pairs * l.k);
  const auto dk = std::int32_t(l.f), dn = std::int32_t(l.k);
  EXPECT_EQ(mma ? dev.call<107>(l.down.qs, l.down.meta, srow, sslot, bexp, w, hq, hd, pair_rows, dk, dn, s, nb, bm)
                : dev.call<105>(l.down.qs, l.down.meta, srow, sslot, bexp, w, hq, hd, pair_rows, dk, dn, s, nb),
            0);
  DevPtr out = dev.upload(std::vector<float>(std::size_t{l.rows} * l.k, 0.0f));
  EXPECT_EQ(dev.call<92>(pair_rows, out, l.k, s, l.rows), 0);
  return dev.download<float>(out, std::uint64_t{l.rows} * l.k);
}

TEST(MoeQ8, ALayerEqualsThePerTokenReferenceOnEveryPath) {
  struct Case {
    std::uint32_t k, f, e, slots, rows;
    RouteShape shape;
  };
  const Case cases[] = {{256, 256, 8, 2, 1, RouteShape::Random},
                        {512, 256, 16, 4, 3, RouteShape::Random},
                        {256, 256, 4, 1, 70, RouteShape::OneExpert},
                        {256, 512, 6, 3, 24, RouteShape::Random}};
  for (simd::Level level : simd::available_levels()) {
    simd::ScopedLevel scoped(level);
    for (const Case& c : cases) {
      for (bool gelu : {false, true}) {
        Device dev;
        const Layer l = make_layer(dev, kQ8_0, kQ8_0, kQ8_0, c.k, c.f, c.e, c.slots, c.rows, c.shape, 7 * c.rows + gelu);
        const PairRef h = gate_up_reference(l, gelu ? Glu::Gelu : Glu::Silu);
        const OutRef want = layer_reference(l, h);
        const auto up = up_slots(dev, l, gelu ? 220 : 101);
        for (std::size_t i = 0; i < up.size(); ++i) ASSERT_NEAR(up[i], h.h[i], h.h_err[i]) << "up " << i;
        if (gelu) EXPECT_EQ(up_slots(dev, l, 228), up) << "the decode form computes the same values";
        const Act hq = quantize_rows(dev, up, l.f);
        const auto plain = down_slots(dev, l, hq, false);
        EXPECT_EQ(down_slots(dev, l, hq, true), plain);
        std::vector<std::vector<float>> outs = {plain, sorted_layer(dev, l, true, gelu, 32),
                                                sorted_layer(dev, l, true, gelu, 64)};
        if (!gelu) outs.push_back(sorted_layer(dev, l, false, false, 32));
        for (std::size_t o = 0; o < outs.size(); ++o)
          for (std::size_t i = 0; i < want.y.size(); ++i)
            ASSERT_NEAR(outs[o][i], want.y[i], want.err[i]) << "path " << o << " level " << simd::level_name(level);
      }
    }
  }
}

TEST(MoeQ8, SquaredReluUpMatchesAtEveryRowsPerBlockAndSorted) {
  Device dev;
  const Layer l = make_layer(dev, kQ8_0, kQ8_0, kQ8_0, 256, 256, 8, 2, 5, RouteShape::Random, 3);
  const PairRef h = gate_up_reference(l, Glu::Relu2);
  const auto base = up_slots(dev, l, 415);
  for (std::size_t i = 0; i < base.size(); ++i) ASSERT_NEAR(base[i], h.h[i], h.h_err[i]) << i;
  for (std::int32_t rpb : {0, 2, 4, 8, 16}) EXPECT_EQ(up_slots(dev, l, 450, rpb), base) << rpb;
  // Sorted: row p of the output is the pair placed at position p.
  const std::uint32_t blocks = (10 + 31 * 8 + 31) / 32;
  DevPtr srow = dev.alloc_bytes(4 * blocks * 32), sslot = dev.alloc_bytes(4 * blocks * 32), bexp = dev.alloc_bytes(4 * blocks);
  ASSERT_EQ(dev.call<35>(dev.upload(l.ids), srow, sslot, bexp, 5, 2, 8u, std::int32_t(blocks)), 0);
  DevPtr out = dev.alloc_bytes(4ull * blocks * 32 * 256);
  ASSERT_EQ(dev.call<416>(l.up.qs, l.up.meta, srow, bexp, l.x.q, l.x.d, out, 256, 256, std::int32_t(blocks)), 0);
  const auto rows = dev.download<std::uint32_t>(srow, blocks * 32), slots = dev.download<std::uint32_t>(sslot, blocks * 32);
  const auto got = dev.download<float>(out, std::uint64_t{blocks} * 32 * 256);
  for (std::uint32_t p = 0; p < blocks * 32; ++p) {
    if (rows[p] >= 5) continue;
    const std::uint32_t pair = rows[p] * 2 + slots[p];
    for (std::uint32_t c = 0; c < 256; ++c) ASSERT_EQ(got[p * 256 + c], base[pair * 256 + c]);
  }
}

TEST(MoeQ8, ZeroWorkAndRefusals) {
  Device dev;
  DevPtr p = dev.alloc_bytes(1 << 16);
  struct Case {
    const char* what;
    int got, want;
  };
  const Case cases[] = {
      {"rows 0", dev.call<101>(p, p, p, p, p, p, p, p, 288, 64, 8, 0), 0},
      {"dp4a K 288 accepted", dev.call<101>(p, p, p, p, p, p, p, p, 288, 0, 8, 1), 0},
      {"K 100", dev.call<101>(p, p, p, p, p, p, p, p, 100, 64, 8, 1), 1},
      {"sorted K 288", dev.call<104>(p, p, p, p, p, p, p, p, p, 288, 64, 1), 1},
      {"down k 17", dev.call<102>(p, p, p, p, p, p, p, 256, 64, 17, 1), 1},
      {"dec2 k 9", dev.call<229>(p, p, p, p, p, p, p, 256, 64, 9, 1), 1},
      {"relu2 rpb 3", dev.call<450>(p, p, p, p, p, p, 256, 64, 1, 1, 3), 1},
      {"mma N 48", dev.call<107>(p, p, p, p, p, p, p, p, p, 256, 48, 2, 1, 32), 1},
      {"mma blocks 0", dev.call<107>(p, p, p, p, p, p, p, p, p, 100, 48, 2, 0, 32), 0},
      {"mma up N 48", dev.call<106>(p, p, p, p, p, p, p, p, p, p, 256, 48, 1, 32), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The tile of the mma forms follows M: 63 takes the 32-row kernel, 64 the 64-row one.
  platform::cuda::set_launch_logging(true);
  (void)dev.call<106>(p, p, p, p, dev.upload(std::vector<std::uint32_t>(64, kMoePad)),
                      dev.upload(std::vector<std::uint32_t>(1, kMoePad)), p, p, p, p, 256, 32, 1, 63);
  (void)dev.call<106>(p, p, p, p, dev.upload(std::vector<std::uint32_t>(64, kMoePad)),
                      dev.upload(std::vector<std::uint32_t>(1, kMoePad)), p, p, p, p, 256, 32, 1, 64);
  const auto recs = platform::cuda::take_launch_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].kernel, "k1070<32u, true, false>");
  EXPECT_EQ(recs[0].dynamic_smem, 48640u);
  EXPECT_EQ(recs[1].kernel, "k1070<64u, false, false>");
  EXPECT_EQ(recs[1].dynamic_smem, 38912u);
}

TEST(MoeQ8, SlotSeventyTwoMultipliesAnyNumberOfRows) {
  Device dev;
  const Weight w = make_weight(dev, kQ8_0, 256, 9, 1);
  const Act x = make_act(dev, 256, 33, 2);
  DevPtr y = dev.alloc_bytes(4 * 33 * 9);
  platform::cuda::set_launch_logging(true);
  ASSERT_EQ(dev.call<72>(w.qs, w.meta, x.q, x.d, y, 256u, 9u, 33u), 0);
  const auto recs = platform::cuda::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].grid.x, 2u);
  EXPECT_EQ(recs[0].grid.z, 2u);
  const auto want = reference(w, x), tol = tolerance(w, x);
  const auto got = dev.download<float>(y, 33 * 9);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol[i]) << i;
  EXPECT_EQ(dev.call<72>(w.qs, w.meta, x.q, x.d, y, 256u, 0u, 33u), 0);
}

// The work-item forms (compute capability 9 and above): items per expert
// (each expert's pairs split over two items), checked against the decode
// forms they reorganise.
TEST(MoeQ8, WorkItemFormsEqualTheDecodeForms) {
  Device dev(9, 0, 132);
  const Layer l = make_layer(dev, kQ8_0, kQ8_0, kQ8_0, 256, 512, 6, 3, 7, RouteShape::Random, 5);
  std::vector<std::uint32_t> list0, list1{0}, list2;
  for (std::uint32_t e = 0; e < l.e; ++e) {
    std::vector<std::uint32_t> pairs;
    for (std::uint32_t p = 0; p < l.rows * l.slots; ++p)
      if (l.ids[p] == e) pairs.push_back(p);
    const std::size_t half = pairs.size() / 2;
    for (auto [a, b] : {std::pair{std::size_t{0}, half}, std::pair{half, pairs.size()}}) {
      list0.push_back(a == b ? kMoePad : e);
      list2.insert(list2.end(), pairs.begin() + a, pairs.begin() + b);
      list1.push_back(static_cast<std::uint32_t>(list2.size()));
    }
  }
  const auto gy = static_cast<std::uint32_t>(list0.size());
  DevPtr l0 = dev.upload(list0), l1 = dev.upload(list1), l2 = dev.upload(list2);
  const std::uint32_t pairs = l.rows * l.slots;
  DevPtr h = dev.alloc_bytes(4ull * pairs * l.f);
  for (std::uint32_t target : {0u, 3u, 1000u}) {
    ASSERT_EQ(dev.call<235>(l.gate.qs, l.gate.meta, l.up.qs, l.up.meta, l0, l1, l2, l.x.q, l.x.d, h, l.k, l.f, l.slots,
                            gy, target),
              0);
    EXPECT_EQ(dev.download<float>(h, std::uint64_t{pairs} * l.f), up_slots(dev, l, 228)) << target;
  }
  const auto up = up_slots(dev, l, 228);
  const Act hq = quantize_rows(dev, up, l.f);
  DevPtr rows = dev.alloc_bytes(4ull * pairs * l.k), w = dev.upload(l.weights);
  ASSERT_EQ(dev.call<236>(l.down.qs, l.down.meta, l0, l1, l2, w, hq.q, hq.d, rows, l.f, l.k, l.slots, gy, 4u), 0);
  DevPtr out = dev.upload(std::vector<float>(std::size_t{l.rows} * l.k, 0.0f));
  ASSERT_EQ(dev.call<92>(rows, out, l.k, std::int32_t(l.slots), l.rows), 0);
  const auto want = down_slots(dev, l, hq, true), got = dev.download<float>(out, std::uint64_t{l.rows} * l.k);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5f * (1.0f + std::fabs(want[i]))) << i;
}

TEST(MoeQ8, WorkItemFormsSplitColumnsAndRefuseBelowNine) {
  EXPECT_EQ(moe_mt_columns(2048, 0, 288, 4), 8u);
  EXPECT_EQ(moe_mt_columns(2880, 4, 448, 16), 32u);
  EXPECT_EQ(moe_mt_columns(2880, 1000, 448, 16), 2880u);
  EXPECT_EQ(moe_mt_columns(8, 0, 448, 16), 16u);
  {
    Device dev(9, 0, 132);
    DevPtr p = dev.alloc_bytes(1 << 16);
    DevPtr none = dev.upload(std::vector<std::uint32_t>(2, kMoePad)), zeros = dev.upload(std::vector<std::uint32_t>(3, 0));
    struct Case {
      const char* what;
      int got, want;
    };
    const Case cases[] = {
        {"gate/up N 0", dev.call<235>(p, p, p, p, p, p, p, p, p, p, 100u, 0u, 1u, 1u, 0u), 0},
        {"gate/up gy 0", dev.call<235>(p, p, p, p, p, p, p, p, p, p, 100u, 64u, 1u, 0u, 0u), 0},
        {"gate/up K 288", dev.call<235>(p, p, p, p, p, p, p, p, p, p, 288u, 64u, 1u, 1u, 0u), 1},
        {"gate/up k 9", dev.call<235>(p, p, p, p, p, p, p, p, p, p, 256u, 64u, 9u, 1u, 0u), 1},
        {"down K 40", dev.call<236>(p, p, p, p, p, p, p, p, p, 40u, 64u, 1u, 1u, 0u), 1},
        {"down N 40", dev.call<236>(p, p, p, p, p, p, p, p, p, 64u, 40u, 1u, 1u, 0u), 1},
        {"down k 9", dev.call<236>(p, p, p, p, p, p, p, p, p, 64u, 64u, 9u, 1u, 0u), 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    platform::cuda::set_launch_logging(true);
    ASSERT_EQ(dev.call<235>(p, p, p, p, none, zeros, p, p, p, p, 256u, 2048u, 1u, 2u, 0u), 0);
    ASSERT_EQ(dev.call<236>(p, p, none, zeros, p, p, p, p, p, 256u, 2880u, 1u, 2u, 4u), 0);
    const auto recs = platform::cuda::take_launch_records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].grid.x, 256u);
    EXPECT_EQ(recs[0].grid.y, 2u);
    EXPECT_EQ(recs[0].block.x, 160u);
    EXPECT_EQ(recs[0].dynamic_smem, 2u * (13 * 256 + 12 * 16 + 4 * 8));
    EXPECT_EQ(recs[1].grid.x, 90u);
    EXPECT_EQ(recs[1].dynamic_smem, 2u * (4 * (8 + 8 * 16 + 8 * 256) + 256));
  }
  Device dev(8, 9, 128);
  EXPECT_EQ(builtin_pack_kernels()->slot(235), nullptr) << "the pack leaves them empty below 9";
  EXPECT_EQ(builtin_pack_kernels()->slot(236), nullptr);
  DevPtr p = dev.alloc_bytes(1 << 12);
  EXPECT_EQ(launch_q8_0_moe_gate_up_mt_geglu(p, p, p, p, p, p, p, p, p, p, 256, 64, 1, 1, 0, dev.stream()), 801);
  EXPECT_EQ(launch_q8_0_moe_down_mt(p, p, p, p, p, p, p, p, p, 0, 0, 1, 0, 0, dev.stream()), 801);
}

}  // namespace
}  // namespace quillet::packs::cuda
