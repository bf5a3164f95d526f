#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "numeric/activations.hpp"
#include "packs/cuda/kquant_launchers.hpp"
#include "packs/cuda/kquant_test_support.hpp"
#include "packs/cuda/moe_launchers.hpp"
#include "packs/cuda/ops_test_support.hpp"
#include "simd/level.hpp"

namespace quillet::packs::cuda {
namespace {

using test::Device;
using namespace test::kqt;

struct Case {
  std::uint32_t tg, tu, td, k, f, e, slots, rows;
  RouteShape shape;
};

// Unsorted: gate/up per slot, host quantization of the pair rows, down summed per token.
std::vector<float> run_unsorted(Device& dev, const Layer& l, const PairRef& want_h) {
  DevPtr ids = dev.upload(l.ids), w = dev.upload(l.weights);
  DevPtr h = dev.alloc_bytes(4ull * l.rows * l.slots * l.f);
  EXPECT_EQ(dev.call<214>(l.gate.qs, l.gate.meta, l.up.qs, l.up.meta, ids, l.x.q, l.x.d, l.x.sums, h, l.k, l.f, l.slots,
                          l.rows, l.gate.type, l.up.type),
            0);
  const auto hv = dev.download<float>(h, std::uint64_t{l.rows} * l.slots * l.f);
  for (std::size_t i = 0; i < hv.size(); ++i) EXPECT_NEAR(hv[i], want_h.h[i], want_h.h_err[i]) << "gate/up " << i;
  const Act hq = quantize_rows(dev, hv, l.f);
  DevPtr out = dev.alloc_bytes(4ull * l.rows * l.k);
  EXPECT_EQ(dev.call<215>(l.down.qs, l.down.meta, ids, w, hq.q, hq.d, hq.sums, out, l.f, l.k, l.slots, l.rows,
                          l.down.type),
            0);
  return dev.download<float>(out, std::uint64_t{l.rows} * l.k);
}

// Sorted: align, grouped gate/up into 8-bit sorted rows, grouped down into
// pair rows, combine into a zeroed output.
std::vector<float> run_sorted(Device& dev, const Layer& l) {
  const std::uint32_t pairs = l.rows * l.slots, bm = 32;
  const std::uint32_t blocks = (pairs + (bm - 1) * l.e + bm - 1) / bm;
  DevPtr ids = dev.upload(l.ids), w = dev.upload(l.weights);
  DevPtr srow = dev.alloc_bytes(4ull * blocks * bm), sslot = dev.alloc_bytes(4ull * blocks * bm),
         bexp = dev.alloc_bytes(4ull * blocks);
  EXPECT_EQ(dev.call<35>(ids, srow, sslot, bexp, std::int32_t(l.rows), std::int32_t(l.slots), l.e, std::int32_t(blocks)), 0);
  DevPtr hq = dev.alloc_bytes(std::uint64_t{blocks} * bm * l.f), hs = dev.alloc_bytes(4ull * blocks * bm * l.f / 32);
  DevPtr sums = dev.alloc_bytes(4ull * blocks * bm * l.f / 16);
  EXPECT_EQ(dev.call<216>(l.gate.qs, l.gate.meta, l.up.qs, l.up.meta, srow, bexp, l.x.q, l.x.d, l.x.sums, hq, hs, l.k,
                          l.f, blocks, l.gate.type),
            0);
  DevPtr rows = dev.alloc_bytes(4ull * pairs * l.k);
  EXPECT_EQ(dev.call<217>(l.down.qs, l.down.meta, srow, sslot, bexp, w, hq, hs, sums, rows, l.f, l.k, l.slots, blocks,
                          l.down.type),
            0);
  DevPtr out = dev.upload(std::vector<float>(std::size_t{l.rows} * l.k, 0.0f));
  EXPECT_EQ(dev.call<92>(rows, out, l.k, std::int32_t(l.slots), l.rows), 0);
  return dev.download<float>(out, std::uint64_t{l.rows} * l.k);
}

TEST(MoeKquant, AWholeLayerEqualsThePerTokenReferenceOnBothPaths) {
  const Case cases[] = {
      {kq::kQ4K, kq::kQ4K, kq::kQ6K, 512, 256, 8, 2, 1, RouteShape::Random},    // one token
      {kq::kQ6K, kq::kQ6K, kq::kQ4K, 256, 256, 16, 4, 3, RouteShape::Random},   // fewer tokens than experts
      {kq::kQ5K, kq::kQ5K, kq::kIq4Xs, 256, 512, 8, 1, 40, RouteShape::OneExpert},  // all on one expert
      {kq::kIq4Xs, kq::kIq4Xs, kq::kQ4_0, 256, 256, 6, 3, 20, RouteShape::Random},
      {kq::kQ4_0, kq::kQ4_0, kq::kQ5K, 256, 256, 4, 2, 9, RouteShape::Random},
  };
  for (simd::Level level : simd::available_levels()) {
    simd::ScopedLevel scoped(level);
    for (const Case& c : cases) {
      Device dev;
      const Layer l = make_layer(dev, c.tg, c.tu, c.td, c.k, c.f, c.e, c.slots, c.rows, c.shape, 31 * c.tg + c.rows);
      const PairRef h = gate_up_reference(l);
      const OutRef want = layer_reference(l, h);
      const auto plain = run_unsorted(dev, l, h);
      const auto sorted = run_sorted(dev, l);
      for (std::size_t i = 0; i < want.y.size(); ++i) {
        ASSERT_NEAR(plain[i], want.y[i], want.err[i]) << "unsorted " << simd::level_name(level) << " type " << c.tg << " " << i;
        ASSERT_NEAR(sorted[i], want.y[i], want.err[i]) << "sorted " << simd::level_name(level) << " type " << c.tg << " " << i;
      }
    }
  }
}

TEST(MoeKquant, GroupedGateUpWritesEachPairAtItsSortedPosition) {
  Device dev;
  const Layer l = make_layer(dev, kq::kQ4K, kq::kQ4K, kq::kQ4K, 256, 256, 4, 2, 3, RouteShape::Random, 5);
  const PairRef h = gate_up_reference(l);
  const std::uint32_t blocks = (6 + 31 * 4 + 31) / 32;
  DevPtr srow = dev.alloc_bytes(4ull * blocks * 32), sslot = dev.alloc_bytes(4ull * blocks * 32),
         bexp = dev.alloc_bytes(4ull * blocks);
  ASSERT_EQ(dev.call<35>(dev.upload(l.ids), srow, sslot, bexp, 3, 2, 4u, std::int32_t(blocks)), 0);
  DevPtr hq = dev.alloc_bytes(blocks * 32 * 256), hs = dev.alloc_bytes(4 * blocks * 32 * 8);
  ASSERT_EQ(dev.call<216>(l.gate.qs, l.gate.meta, l.up.qs, l.up.meta, srow, bexp, l.x.q, l.x.d, l.x.sums, hq, hs, 256u,
                          256u, blocks, kq::kQ4K),
            0);
  const auto rows = dev.download<std::uint32_t>(srow, blocks * 32), slots = dev.download<std::uint32_t>(sslot, blocks * 32);
  const auto q = dev.download<std::int8_t>(hq, blocks * 32 * 256);
  const auto d = dev.download<float>(hs, blocks * 32 * 8);
  int seen = 0;
  for (std::uint32_t p = 0; p < blocks * 32; ++p) {
    if (rows[p] >= 3) continue;
    ++seen;
    const std::uint32_t pair = rows[p] * 2 + slots[p];
    for (std::uint32_t c = 0; c < 256; ++c) {
      const double want = h.h[pair * 256 + c];
      EXPECT_NEAR(d[p * 8 + c / 32] * q[p * 256 + c], want, d[p * 8 + c / 32] * 0.5 + h.h_err[pair * 256 + c]) << p;
    }
  }
  EXPECT_EQ(seen, 6);
}

TEST(MoeKquant, Refusals) {
  Device dev;
  DevPtr p = dev.alloc_bytes(1 << 16);
  EXPECT_EQ(dev.call<214>(p, p, p, p, p, p, p, DevPtr{0}, p, 256u, 32u, 8u, 1u, 14u, 12u), 1) << "the up type needs sums";
  EXPECT_EQ(dev.call<214>(p, p, p, p, p, p, p, p, p, 256u, 0u, 8u, 1u, 14u, 12u), 0);
  EXPECT_EQ(dev.call<215>(p, p, p, p, p, p, p, p, 256u, 32u, 17u, 1u, 14u), 1) << "k above 16";
  EXPECT_EQ(dev.call<216>(p, p, p, p, p, p, p, p, p, p, p, 256u, 32u, 1u, 11u), 1) << "Q3_K";
  EXPECT_EQ(dev.call<216>(p, p, p, p, p, p, p, p, p, p, p, 256u, 48u, 1u, 14u), 1) << "N not a multiple of 32";
  EXPECT_EQ(dev.call<217>(p, p, p, p, p, p, p, p, p, p, 288u, 32u, 2u, 1u, 14u), 1) << "K not a multiple of 256";
  EXPECT_EQ(dev.call<217>(p, p, p, p, p, p, p, p, p, p, 288u, 32u, 2u, 0u, 14u), 0);
  // Block size of the per-slot gate/up: K / 16 up to a multiple of 32, within 32 .. 256.
  for (auto [k, threads] : {std::pair{256u, 32u}, std::pair{2048u, 128u}, std::pair{8192u, 256u}}) {
    Device d2;
    DevPtr big = d2.alloc_bytes(std::uint64_t{k} * 64);
    platform::cuda::set_launch_logging(true);
    ASSERT_EQ(d2.call<214>(big, big, big, big, d2.upload(std::vector<std::uint32_t>{0}), big, big, big, big, k, 1u, 1u,
                           1u, 14u, 14u),
              0);
    const auto recs = platform::cuda::take_launch_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].block.x, threads) << k;
  }
}

// The grouped products of Q5_K and Q6_K need more than 48 KiB of shared
// memory: a device that refuses the raise gets its error from every call of
// that launcher and type, without a launch; Q4_K fits without a raise.
TEST(MoeKquant, ARefusedSharedMemoryRaiseIsTheStatusOfEveryGroupedCall) {
  platform::cuda::DeviceProfile small;
  small.smem_per_block_optin = 50000;
  Device dev(small);
  DevPtr p = dev.alloc_bytes(1 << 16), pad = dev.upload(std::vector<std::uint32_t>(32, kMoePad));
  platform::cuda::set_launch_logging(true);
  const int gate_up = dev.call<216>(p, p, p, p, pad, pad, p, p, p, p, p, 256u, 32u, 1u, kq::kQ6K);
  EXPECT_NE(gate_up, 0);
  EXPECT_EQ(dev.call<216>(p, p, p, p, pad, pad, p, p, p, p, p, 256u, 32u, 1u, kq::kQ6K), gate_up);
  const int down = dev.call<217>(p, p, pad, pad, pad, p, p, p, p, p, 256u, 32u, 1u, 1u, kq::kQ6K);
  EXPECT_NE(down, 0);
  EXPECT_EQ(dev.call<217>(p, p, pad, pad, pad, p, p, p, p, p, 256u, 32u, 1u, 1u, kq::kQ6K), down);
  EXPECT_NE(dev.call<217>(p, p, pad, pad, pad, p, p, p, p, p, 256u, 32u, 1u, 1u, kq::kQ5K), 0) << "51,200 bytes";
  EXPECT_TRUE(platform::cuda::take_launch_records().empty());
  EXPECT_EQ(dev.call<216>(p, p, p, p, pad, pad, p, p, p, p, p, 256u, 32u, 1u, kq::kQ4K), 0) << "47,104 bytes fit";
}

}  // namespace
}  // namespace quillet::packs::cuda
