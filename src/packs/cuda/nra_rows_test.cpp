#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "packs/cuda/ops_test_support.hpp"

namespace quillet::packs::cuda {
namespace {

namespace rt = platform::cuda;
using test::Device;
using test::random_floats;
using Bytes = std::vector<std::uint8_t>;

constexpr float kRope[6] = {0.75f, 0.5f, 4.0f, 20.0f, 1.0f, 1.1f};

// Heads [first, first + n) of `rows` rows of `pitch` values, `step` apart
// from `offset`, as dense rows of n x d.
std::vector<float> heads_of(const std::vector<float>& src, std::uint32_t rows, std::uint32_t pitch,
                            std::uint32_t offset, std::uint32_t n, std::uint32_t step, std::uint32_t d) {
  std::vector<float> out;
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t h = 0; h < n; ++h) {
      const auto* p = src.data() + std::size_t{r} * pitch + offset + std::size_t{h} * step;
      out.insert(out.end(), p, p + d);
    }
  return out;
}

struct Expected {
  std::vector<float> q;
  Bytes k_cache, v_cache;
};

// The separate launchers: norm (25), rotary (26 whole heads, or 47 over the
// first 64 values by section), then the paged append (158).
Expected unfused(Device& dev, const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                 DevPtr wq, DevPtr wk, DevPtr pos, DevPtr section_pos, DevPtr slots, DevPtr table, std::uint32_t rows,
                 std::uint32_t H, std::uint32_t KH, std::uint32_t D, std::uint32_t fp8, std::uint64_t cache_bytes) {
  DevPtr dq = dev.upload(q), dk = dev.upload(k);
  EXPECT_EQ(dev.call<25>(dq, wq, dq, D, 1e-6f, rows * H), 0);
  EXPECT_EQ(dev.call<25>(dk, wk, dk, D, 1e-6f, rows * KH), 0);
  for (auto [x, n] : {std::pair{dq, H}, std::pair{dk, KH}}) {
    if (section_pos != 0) {
      EXPECT_EQ(dev.call<47>(x, section_pos, rows, n, D, 64u, kRope[0], kRope[1], kRope[2], kRope[3], kRope[4],
                             kRope[5], 11u, 11u, 10u, 0u),
                0);
    } else {
      EXPECT_EQ(dev.call<26>(x, pos, n, D, kRope[0], kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], rows), 0);
    }
  }
  DevPtr kc = dev.upload(Bytes(cache_bytes)), vc = dev.upload(Bytes(cache_bytes));
  EXPECT_EQ(dev.call<158>(dk, kc, pos, slots, table, 2u, KH * D, rows, fp8), 0);
  EXPECT_EQ(dev.call<158>(dev.upload(v), vc, pos, slots, table, 2u, KH * D, rows, fp8), 0);
  return {dev.download<float>(dq, q.size()), dev.download<std::uint8_t>(kc, cache_bytes),
          dev.download<std::uint8_t>(vc, cache_bytes)};
}

struct Cache {
  DevPtr pos, section_pos, slots, table;
};
Cache cache_of(Device& dev, std::uint32_t rows) {
  std::vector<std::uint32_t> pos(rows), sec(4 * rows);
  for (std::uint32_t r = 0; r < rows; ++r) {
    pos[r] = 5 + 9 * r;
    for (std::uint32_t s = 0; s < 4; ++s) sec[s * rows + r] = pos[r] + 3 * s * (r % 2);  // image rows differ
  }
  return {dev.upload(pos), dev.upload(sec), dev.upload(std::vector<std::uint32_t>(rows, 1)),
          dev.upload(std::vector<std::uint32_t>{2, 3, 0, 1})};
}

// One gated projection row [q0 g0 q1 g1 | k | v] per token, head_dim 256.
TEST(QkNraRows, GatedProjectionRowsEqualTheSeparateSteps) {
  const std::uint32_t rows = 3, H = 2, KH = 1, D = 256, pitch = 2 * H * D + 2 * KH * D + 32;
  for (std::uint32_t fp8 : {0u, 1u}) {
    SCOPED_TRACE(fp8);
    Device dev;
    const auto src = random_floats(std::size_t{rows} * pitch, 1 + fp8, -3, 3);
    const auto wq = random_floats(D, 3, 0.5f, 1.5f), wk = random_floats(D, 4, 0.5f, 1.5f);
    DevPtr dwq = dev.upload(wq), dwk = dev.upload(wk);
    const Cache c = cache_of(dev, rows);
    const std::uint64_t cache_bytes = 4ull * 16 * KH * D * (fp8 ? 1 : 2);
    const std::uint32_t q_off = 32, k_off = q_off + 2 * H * D, v_off = k_off + KH * D;
    const auto want = unfused(dev, heads_of(src, rows, pitch, q_off, H, 2 * D, D), heads_of(src, rows, pitch, k_off, KH, D, D),
                              heads_of(src, rows, pitch, v_off, KH, D, D), dwq, dwk, c.pos, c.section_pos, c.slots,
                              c.table, rows, H, KH, D, fp8, cache_bytes);
    DevPtr q = dev.alloc_bytes(4ull * rows * H * D), gate = dev.alloc_bytes(4ull * rows * H * D);
    DevPtr kc = dev.upload(Bytes(cache_bytes)), vc = dev.upload(Bytes(cache_bytes));
    rt::set_launch_logging(true);
    ASSERT_EQ(dev.call<309>(dev.upload(src), q_off, pitch, k_off, v_off, dwq, dwk, q, gate, kc, vc, c.pos, c.slots,
                            c.section_pos, c.table, 2u, H, KH, D, 64u, 1e-6f, kRope[0], kRope[1], kRope[2], kRope[3],
                            kRope[4], kRope[5], 11, 11, 10, 0, rows, fp8),
              0);
    const auto recs = rt::take_launch_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].kernel, fp8 ? "k0684<256,64,e4m3,true,true>" : "k0684<256,64,half,true,true>");
    EXPECT_EQ(recs[0].grid.x, 2u);  // 3 rows x 4 head items over 8 a block
    rt::set_launch_logging(false);
    EXPECT_EQ(dev.download<float>(q, want.q.size()), want.q);
    EXPECT_EQ(dev.download<float>(gate, want.q.size()), heads_of(src, rows, pitch, q_off + D, H, 2 * D, D));
    EXPECT_EQ(dev.download<std::uint8_t>(kc, cache_bytes), want.k_cache);
    EXPECT_EQ(dev.download<std::uint8_t>(vc, cache_bytes), want.v_cache);
  }
}

// Separate q, k and v buffers at their own offsets and pitches, head_dim 128:
// whole-head rotation, or the first 64 values by section.
TEST(QkNraRows, SeparateSourcesWholeOrSectionedRotation) {
  const std::uint32_t rows = 3, H = 2, KH = 2, D = 128;
  const std::uint32_t qp = 300, qo = 20, kp = 260, ko = 4, vp = 256;
  for (bool sectioned : {false, true}) {
    SCOPED_TRACE(sectioned);
    Device dev;
    const auto qs = random_floats(rows * qp, 5, -2, 2), ks = random_floats(rows * kp, 6, -2, 2),
               vs = random_floats(rows * vp, 7, -2, 2);
    DevPtr dwq = dev.upload(random_floats(D, 8, 0.5f, 1.5f)), dwk = dev.upload(random_floats(D, 9, 0.5f, 1.5f));
    const Cache c = cache_of(dev, rows);
    const DevPtr sec = sectioned ? c.section_pos : 0;
    const std::uint64_t cache_bytes = 4ull * 16 * KH * D * 2;
    const auto want = unfused(dev, heads_of(qs, rows, qp, qo, H, D, D), heads_of(ks, rows, kp, ko, KH, D, D),
                              heads_of(vs, rows, vp, 0, KH, D, D), dwq, dwk, c.pos, sec, c.slots, c.table, rows, H, KH,
                              D, 0, cache_bytes);
    DevPtr q = dev.alloc_bytes(4ull * rows * H * D);
    DevPtr kc = dev.upload(Bytes(cache_bytes)), vc = dev.upload(Bytes(cache_bytes));
    ASSERT_EQ(dev.call<306>(dev.upload(qs), qo, qp, dev.upload(ks), ko, kp, dev.upload(vs), vp, dwq, dwk, q, kc, vc,
                            c.pos, c.slots, sec, c.table, 2u, H, KH, D, sectioned ? 64u : 0u, 1e-6f, kRope[0],
                            kRope[1], kRope[2], kRope[3], kRope[4], kRope[5], 11, 11, 10, 0, rows, 0u),
              0);
    EXPECT_EQ(dev.download<float>(q, want.q.size()), want.q);
    EXPECT_EQ(dev.download<std::uint8_t>(kc, cache_bytes), want.k_cache);
    EXPECT_EQ(dev.download<std::uint8_t>(vc, cache_bytes), want.v_cache);
  }
}

TEST(QkNraRows, ShapeChecksBeforeAnyLaunch) {
  Device dev;
  rt::set_launch_logging(true);
  DevPtr b = dev.upload(Bytes(1 << 20));  // zero positions and values
  auto lag = [&](DevPtr sec, std::uint32_t H, std::uint32_t D, std::uint32_t rot, std::uint32_t rows) {
    return dev.call<306>(b, 0u, 0u, b, 0u, 0u, b, 0u, b, b, b, b, b, b, DevPtr{0}, sec, DevPtr{0}, 64u, H, 1u, D, rot,
                         1e-6f, 1.f, 1.f, 0.f, 0.f, 0.f, 1.f, 32, 0, 0, 0, rows, 0u);
  };
  auto q36 = [&](DevPtr sec, std::uint32_t KH, std::uint32_t D, std::uint32_t rot, std::uint32_t rows) {
    return dev.call<309>(b, 0u, 0u, 0u, 0u, b, b, b, b, b, b, b, DevPtr{0}, sec, DevPtr{0}, 64u, 1u, KH, D, rot, 1e-6f,
                         1.f, 1.f, 0.f, 0.f, 0.f, 1.f, 32, 0, 0, 0, rows, 0u);
  };
  EXPECT_EQ(lag(0, 1, 128, 0, 0), 0);
  EXPECT_EQ(lag(0, 0, 64, 0, 1), 0);  // no query heads: nothing to do before the checks
  EXPECT_EQ(lag(0, 1, 64, 0, 1), 1);
  EXPECT_EQ(lag(b, 1, 128, 32, 1), 1);  // sectioned rotation needs 64 rotated values
  EXPECT_EQ(q36(b, 1, 128, 64, 1), 1);
  EXPECT_EQ(q36(b, 1, 256, 32, 1), 1);
  EXPECT_EQ(q36(0, 1, 256, 64, 1), 1);  // section positions are required
  EXPECT_EQ(q36(b, 0, 128, 32, 1), 0);
  EXPECT_TRUE(test::launched_kernels().empty());
  EXPECT_EQ(lag(0, 1, 128, 32, 1), 0);  // rotated count unchecked without sections
  EXPECT_EQ(test::launched_kernels(), std::vector<std::string>{"k0684<128,64,half,false,false>"});
  rt::set_launch_logging(false);
}

}  // namespace
}  // namespace quillet::packs::cuda
