// Q8_0 planes: the repack byte for byte, the f16 expansion, and every product
// with f32 activations (raw blocks and planes, one to a few rows, two and
// three weights at once) against the lane-dot reference of dequantized
// weights, bit for bit, and against a plain double product.
#include <gtest/gtest.h>

#include "packs/cuda/matmul_test_support.hpp"

namespace quillet::packs::cuda::test {
namespace {

TEST(Q8Planes, RepackWritesEachBlockAndNothingElse) {
  Device dev;
  const auto w = random_q8_weight(96, 1, 1);  // 3 blocks
  const DevPtr src = dev.upload(w.raw);
  std::vector<std::uint8_t> guard(96 + 16, 0xAB), dguard(6 + 4, 0xCD);
  const DevPtr qs = dev.upload(guard), d = dev.upload(dguard);
  ASSERT_EQ((dev.call<52>(src, qs, d, std::uint64_t{3})), 0);
  const auto got_q = dev.download<std::int8_t>(qs, guard.size());
  const auto got_d = dev.download<std::uint16_t>(d, 5);
  for (int i = 0; i < 96; ++i) EXPECT_EQ(got_q[i], w.qs[i]) << i;
  for (std::size_t i = 96; i < guard.size(); ++i) EXPECT_EQ(static_cast<std::uint8_t>(got_q[i]), 0xAB);
  for (int b = 0; b < 3; ++b) EXPECT_EQ(got_d[b], w.d[b]);
  EXPECT_EQ(got_d[3], 0xCDCD);
  EXPECT_EQ((dev.call<52>(src, qs, d, std::uint64_t{0})), 0);
}

TEST(Q8Planes, DequantToF16RoundsEachValue) {
  Device dev;
  const auto w = random_q8_weight(64, 2, 2);
  const DevPtr qs = dev.upload(w.qs), d = dev.upload(w.d), out = dev.alloc_bytes(2 * 128);
  ASSERT_EQ((dev.call<60>(qs, d, out, std::uint64_t{128})), 0);
  const auto got = dev.download<std::uint16_t>(out, 128);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(got[i], numeric::f32_to_f16(w.value(i / 64, i % 64))) << i;
}

struct Shape {
  std::uint32_t k, n, m;
};

// Runs one f32-activation product and checks every result.
template <class Call>
void check_f32_product(const Shape& s, bool with_bias, Call call) {
  Device dev;
  const auto w = random_q8_weight(s.k, s.n, s.k + s.n);
  const auto x = random_floats(std::uint64_t{s.k} * s.m, s.m + 7);
  const auto bias = random_floats(s.n, 99);
  const DevPtr raw = dev.upload(w.raw), qs = dev.upload(w.qs), d = dev.upload(w.d), xd = dev.upload(x);
  const DevPtr bd = with_bias ? dev.upload(bias) : 0;
  const DevPtr y = dev.alloc_bytes(4ull * s.n * s.m);
  ASSERT_EQ(call(dev, raw, qs, d, bd, xd, y), 0);
  const auto got = dev.download<float>(y, std::uint64_t{s.n} * s.m);
  for (std::uint32_t m = 0; m < s.m; ++m)
    for (std::uint32_t n = 0; n < s.n; ++n) {
      float want = ref_q8_f32(w, n, x.data() + std::uint64_t{m} * s.k);
      if (with_bias) want += bias[n];
      ASSERT_EQ(got[std::uint64_t{m} * s.n + n], want) << "m " << m << " n " << n << " k " << s.k;
      const double plain = plain_q8_dot(w, n, x.data() + std::uint64_t{m} * s.k) + (with_bias ? bias[n] : 0.0);
      expect_close(got[std::uint64_t{m} * s.n + n], plain, std::sqrt(double(s.k)), "plain");
    }
}

const Shape kShapes[] = {{32, 1, 1}, {64, 17, 3}, {4096, 16, 1}, {160, 65, 16}, {256, 24, 17}, {96, 25, 25}};

TEST(Q8Planes, ProductsWithF32ActivationsMatchTheReference) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(::testing::Message() << "k " << s.k << " n " << s.n << " m " << s.m);
    check_f32_product(s, true, [&](Device& dev, DevPtr raw, DevPtr, DevPtr, DevPtr b, DevPtr x, DevPtr y) {
      return dev.call<18>(raw, b, x, y, s.k, s.n, s.m);
    });
    check_f32_product(s, true, [&](Device& dev, DevPtr, DevPtr qs, DevPtr d, DevPtr b, DevPtr x, DevPtr y) {
      return dev.call<58>(qs, d, b, x, y, s.k, s.n, s.m);
    });
    if (s.m <= 16)
      check_f32_product(s, false, [&](Device& dev, DevPtr, DevPtr qs, DevPtr d, DevPtr, DevPtr x, DevPtr y) {
        return dev.call<62>(qs, d, DevPtr{0}, x, y, s.k, s.n, s.m);
      });
    if (s.m == 1) {
      check_f32_product(s, true, [&](Device& dev, DevPtr, DevPtr qs, DevPtr d, DevPtr b, DevPtr x, DevPtr y) {
        return dev.call<53>(qs, d, b, x, y, s.k, s.n);
      });
      check_f32_product(s, false, [&](Device& dev, DevPtr raw, DevPtr, DevPtr, DevPtr b, DevPtr x, DevPtr y) {
        return dev.call<13>(raw, b, x, y, s.k, s.n);
      });
    }
  }
}

TEST(Q8Planes, SmallProductRefusesMoreThanSixteenRows) {
  Device dev;
  EXPECT_EQ((dev.call<62>(DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, 64u, 8u, 17u)), 1);
  EXPECT_EQ((dev.call<62>(DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, 64u, 0u, 17u)), 0);
  EXPECT_EQ((dev.call<58>(DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, DevPtr{0}, 64u, 8u, 0u)), 0);
}

TEST(Q8Planes, GemmGridCoversSixteenRowsPerBlock) {
  Device dev;
  rt::set_launch_logging(true);
  const auto w = random_q8_weight(64, 3, 5);
  const DevPtr qs = dev.upload(w.qs), d = dev.upload(w.d), x = dev.alloc_bytes(4 * 64 * 17),
               y = dev.alloc_bytes(4 * 3 * 17);
  ASSERT_EQ((dev.call<58>(qs, d, DevPtr{0}, x, y, 64u, 3u, 17u)), 0);
  const auto recs = rt::take_launch_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].kernel, "k1037");
  EXPECT_EQ(recs[0].grid.x, 3u);
  EXPECT_EQ(recs[0].grid.y, 2u);
  EXPECT_EQ(recs[0].dynamic_smem, 8u);
}

TEST(Q8Planes, GemvOfZeroRowsFailsAtLaunchWithoutZeroTest) {
  Device dev;
  const DevPtr p = dev.alloc_bytes(64);
  EXPECT_NE((dev.call<13>(p, DevPtr{0}, p, p, 32u, 0u)), 0);  // empty grid
  EXPECT_EQ((dev.call<53>(p, p, DevPtr{0}, p, p, 32u, 0u)), 0);
}

TEST(Q8Planes, TwoWeightsShareOneInput) {
  Device dev;
  const std::uint32_t k = 128, m = 5;
  const auto w1 = random_q8_weight(k, 7, 11), w2 = random_q8_weight(k, 9, 12);
  const auto x = random_floats(k * m, 13);
  const DevPtr q1 = dev.upload(w1.qs), d1 = dev.upload(w1.d), q2 = dev.upload(w2.qs), d2 = dev.upload(w2.d);
  const DevPtr xd = dev.upload(x), y1 = dev.alloc_bytes(4 * 7 * m), y2 = dev.alloc_bytes(4 * 9 * m);
  ASSERT_EQ((dev.call<164>(q1, d1, q2, d2, xd, y1, y2, k, 7u, 9u, m)), 0);
  const auto g1 = dev.download<float>(y1, 7 * m), g2 = dev.download<float>(y2, 9 * m);
  for (std::uint32_t r = 0; r < m; ++r) {
    for (std::uint32_t n = 0; n < 7; ++n) EXPECT_EQ(g1[r * 7 + n], ref_q8_f32(w1, n, x.data() + r * k));
    for (std::uint32_t n = 0; n < 9; ++n) EXPECT_EQ(g2[r * 9 + n], ref_q8_f32(w2, n, x.data() + r * k));
  }
  // N1 = 0 computes the second weight only.
  std::vector<float> sentinel(7 * m, -3.0f);
  const DevPtr y1b = dev.upload(sentinel);
  ASSERT_EQ((dev.call<164>(q1, d1, q2, d2, xd, y1b, y2, k, 0u, 9u, m)), 0);
  EXPECT_EQ(dev.download<float>(y1b, 7 * m), sentinel);
}

TEST(Q8Planes, MultiSegmentGemvWritesEachSegment) {
  Device dev;
  const std::uint32_t k = 64;
  const auto a = random_q8_weight(k, 5, 21), b = random_q8_weight(k, 3, 22), c = random_q8_weight(k, 4, 23);
  const auto x = random_floats(k, 24);
  const DevPtr xd = dev.upload(x);
  DevPtr q[3], d[3], y[3];
  const Q8Weight* ws[3] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    q[i] = dev.upload(ws[i]->qs);
    d[i] = dev.upload(ws[i]->d);
    y[i] = dev.alloc_bytes(4 * ws[i]->n);
  }
  ASSERT_EQ((dev.call<317>(q[0], d[0], DevPtr{0}, y[0], 5u, q[1], d[1], DevPtr{0}, y[1], 3u, q[2], d[2], DevPtr{0},
                           y[2], 4u, xd, k, 3u)),
            0);
  for (int i = 0; i < 3; ++i) {
    const auto got = dev.download<float>(y[i], ws[i]->n);
    for (std::uint32_t n = 0; n < ws[i]->n; ++n) EXPECT_EQ(got[n], ref_q8_f32(*ws[i], n, x.data())) << i;
  }
  const DevPtr z = 0;
  EXPECT_EQ((dev.call<317>(z, z, z, z, 1u, z, z, z, z, 1u, z, z, z, z, 1u, z, k, 0u)), 1);
  EXPECT_EQ((dev.call<317>(z, z, z, z, 1u, z, z, z, z, 1u, z, z, z, z, 1u, z, k, 4u)), 1);
  // Rows of the unused third segment do not count.
  EXPECT_EQ((dev.call<317>(z, z, z, z, 0u, z, z, z, z, 0u, z, z, z, z, 5u, z, k, 2u)), 0);
}

TEST(Q8Planes, GemvOverQ8ActivationsUsesTheExactIntegerForm) {
  Device dev;
  const std::uint32_t k = 256, n = 19;
  const auto w = random_q8_weight(k, n, 31);
  const auto a = random_q8_act(k, 1, 32);
  std::vector<std::uint16_t> half_scales(a.s.size());
  for (std::size_t i = 0; i < a.s.size(); ++i) half_scales[i] = numeric::f32_to_f16(a.s[i]);
  const DevPtr raw = dev.upload(w.raw), qs = dev.upload(w.qs), d = dev.upload(w.d), xq = dev.upload(a.q),
               xs = dev.upload(a.s), xh = dev.upload(half_scales), y = dev.alloc_bytes(4 * n);
  ASSERT_EQ((dev.call<20>(raw, DevPtr{0}, xq, xs, y, k, n)), 0);
  auto got = dev.download<float>(y, n);
  for (std::uint32_t r = 0; r < n; ++r) EXPECT_EQ(got[r], ref_q8_q8(w, r, a, 0, 0, k / 32));
  // Half activation scales: the reference with the scales rounded to f16.
  Q8Act ah = a;
  for (std::size_t i = 0; i < a.s.size(); ++i) ah.s[i] = numeric::f16_to_f32(half_scales[i]);
  ASSERT_EQ((dev.call<56>(qs, d, xq, xh, DevPtr{0}, y, k, n)), 0);
  got = dev.download<float>(y, n);
  for (std::uint32_t r = 0; r < n; ++r) EXPECT_EQ(got[r], ref_q8_q8(w, r, ah, 0, 0, k / 32));
}

}  // namespace
}  // namespace quillet::packs::cuda::test
