#include "simd/vec.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>


namespace quillet::simd {

inline void PrintTo(Level level, std::ostream* os) { *os << level_name(level); }

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::size_t kSizes[] = {0, 1, 7, 8, 15, 16, 31, 32, 33, 63, 100, 4096, 4099};

std::vector<float> random_row(std::size_t n, unsigned seed, float lo = -3.0f, float hi = 3.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The documented lane rule, written out plainly: element i into lane i % 32,
// fused products at the vector levels, then the halving tree.
template <class Term>
float lane_rule(std::size_t n, Level lv, Term term) {
  float l[32] = {};
  for (std::size_t i = 0; i < n; ++i) {
    auto [p, q, add] = term(i);
    float& acc = l[i % 32];
    if (add) {
      acc = acc + p;
    } else if (lv == Level::Portable) {
      const float prod = p * q;
      acc = acc + prod;
    } else {
      acc = std::fma(p, q, acc);
    }
  }
  for (std::size_t w = 16; w >= 1; w /= 2)
    for (std::size_t j = 0; j < w; ++j) l[j] = l[j] + l[j + w];
  return l[0];
}

struct Term {
  float p, q;
  bool add;
};

class SimdLevels : public ::testing::TestWithParam<Level> {
 protected:
  void SetUp() override {
    if (GetParam() > best_level()) GTEST_SKIP() << "CPU lacks " << level_name(GetParam());
    forced_.emplace(GetParam());
  }
  void TearDown() override { forced_.reset(); }
  std::optional<ScopedLevel> forced_;
};

TEST_P(SimdLevels, ReductionsFollowTheLaneRuleBitForBit) {
  const Level lv = GetParam();
  for (std::size_t n : kSizes) {
    const auto a = random_row(n, 1), b = random_row(n, 2);
    const float mean = 0.37f;
    EXPECT_EQ(bits(sum(a.data(), n)), bits(lane_rule(n, lv, [&](std::size_t i) { return Term{a[i], 0, true}; })))
        << n;
    EXPECT_EQ(bits(sum_squares(a.data(), n)),
              bits(lane_rule(n, lv, [&](std::size_t i) { return Term{a[i], a[i], false}; })))
        << n;
    EXPECT_EQ(bits(dot(a.data(), b.data(), n)),
              bits(lane_rule(n, lv, [&](std::size_t i) { return Term{a[i], b[i], false}; })))
        << n;
    EXPECT_EQ(bits(sum_squares_centered(a.data(), mean, n)), bits(lane_rule(n, lv, [&](std::size_t i) {
                const float d = a[i] - mean;
                return Term{d, d, false};
              })))
        << n;
    std::vector<std::uint16_t> h(n), bf(n);
    for (std::size_t i = 0; i < n; ++i) h[i] = simd::f32_to_f16(a[i]), bf[i] = simd::f32_to_bf16(a[i]);
    EXPECT_EQ(bits(dot_f16(h.data(), b.data(), n)), bits(lane_rule(n, lv, [&](std::size_t i) {
                return Term{simd::f16_to_f32(h[i]), b[i], false};
              })))
        << n;
    EXPECT_EQ(bits(dot_bf16(bf.data(), b.data(), n)), bits(lane_rule(n, lv, [&](std::size_t i) {
                return Term{simd::bf16_to_f32(bf[i]), b[i], false};
              })))
        << n;
  }
}

TEST_P(SimdLevels, ResultsDoNotDependOnWhereTheRowSits) {
  // A row alone and the same row inside a batch at an odd offset.
  const std::size_t n = 4099;
  const auto row = random_row(n, 3);
  std::vector<float> batch(n + 5, 9.0f);
  std::memcpy(batch.data() + 3, row.data(), n * sizeof(float));
  const float* moved = batch.data() + 3;
  EXPECT_EQ(bits(sum_squares(row.data(), n)), bits(sum_squares(moved, n)));
  EXPECT_EQ(bits(dot(row.data(), row.data(), n)), bits(dot(moved, moved, n)));
  EXPECT_EQ(bits(max(row.data(), n)), bits(max(moved, n)));
  EXPECT_EQ(argmax(row.data(), n), argmax(moved, n));
}

TEST_P(SimdLevels, MaxAndArgmaxTreatNaNAsMinusInfinityAndTakeTheFirstBest) {
  struct Case {
    std::vector<float> row;
    float max;
    std::size_t argmax;
  };
  std::vector<float> late(100, -1.0f);
  late[77] = 5.0f;
  late[90] = 5.0f;
  std::vector<float> tail(70, 0.0f);
  tail[69] = kNaN;
  tail[68] = 1.0f;
  std::vector<float> lane_tie(64, -2.0f);
  lane_tie[40] = 3.0f;  // lane 8, later index
  lane_tie[9] = 3.0f;   // lane 9, earlier index
  const Case cases[] = {
      {{}, -kInf, 0},
      {{kNaN}, -kInf, 0},
      {{kNaN, kNaN, -kInf}, -kInf, 0},
      {{-kInf, kNaN, -5.0f}, -5.0f, 2},
      {{kNaN, 2.0f, kInf, kInf}, kInf, 2},
      {late, 5.0f, 77},
      {tail, 1.0f, 68},
      {lane_tie, 3.0f, 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(max(c.row.data(), c.row.size())), bits(c.max)) << c.row.size();
    EXPECT_EQ(argmax(c.row.data(), c.row.size()), c.argmax) << c.row.size();
  }
  for (std::size_t n : kSizes) {
    const auto a = random_row(n, 4);
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i)
      if (a[i] > a[best]) best = i;
    EXPECT_EQ(argmax(a.data(), n), best) << n;
    if (n > 0) {
      EXPECT_EQ(max(a.data(), n), a[best]) << n;
    }
  }
}

TEST_P(SimdLevels, FindGreaterStopsAtTheFirstValueAboveTheThreshold) {
  std::vector<float> x(200, 1.0f);
  x[3] = kNaN;
  EXPECT_EQ(find_greater(x.data(), x.size(), 1.0f), x.size());
  EXPECT_EQ(find_greater(x.data(), x.size(), kNaN), x.size());
  EXPECT_EQ(find_greater(x.data(), 0, -kInf), 0u);
  for (std::size_t at : {0u, 5u, 17u, 31u, 32u, 63u, 150u, 199u}) {
    std::vector<float> y = x;
    y[at] = 2.0f;
    if (at + 1 < y.size()) y[at + 1] = 3.0f;
    EXPECT_EQ(find_greater(y.data(), y.size(), 1.5f), at);
    EXPECT_EQ(find_greater(y.data() + at + 1, y.size() - at - 1, 2.5f), at + 1 < y.size() ? 0u : y.size() - at - 1);
  }
}

TEST_P(SimdLevels, RowOperationsRoundOncePerStepAndWorkInPlace) {
  for (std::size_t n : kSizes) {
    const auto a = random_row(n, 5), b = random_row(n, 6);
    const float s = 0.731f;
    std::vector<float> y(n), want(n);
    scale(y.data(), a.data(), s, n);
    for (std::size_t i = 0; i < n; ++i) want[i] = a[i] * s;
    EXPECT_EQ(y, want) << "scale " << n;
    add(y.data(), a.data(), b.data(), n);
    for (std::size_t i = 0; i < n; ++i) want[i] = a[i] + b[i];
    EXPECT_EQ(y, want) << "add " << n;
    mul(y.data(), a.data(), b.data(), n);
    for (std::size_t i = 0; i < n; ++i) want[i] = a[i] * b[i];
    EXPECT_EQ(y, want) << "mul " << n;
    scale_mul(y.data(), a.data(), s, b.data(), n);
    for (std::size_t i = 0; i < n; ++i) want[i] = (a[i] * s) * b[i];
    EXPECT_EQ(y, want) << "scale_mul " << n;
    y = b;
    axpy(y.data(), s, a.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const float p = s * a[i];
      want[i] = b[i] + p;
    }
    EXPECT_EQ(y, want) << "axpy " << n;
    y = a;
    scale(y.data(), y.data(), s, n);
    for (std::size_t i = 0; i < n; ++i) want[i] = a[i] * s;
    EXPECT_EQ(y, want) << "scale in place " << n;
  }
}

TEST_P(SimdLevels, RotationsMatchTheScalarPairFormula) {
  for (std::size_t n : kSizes) {
    const auto a = random_row(n, 10), b = random_row(n, 11), c = random_row(n, 12, -1, 1), s = random_row(n, 13, -1, 1);
    std::vector<float> ra = a, rb = b, inter(2 * n);
    for (std::size_t i = 0; i < n; ++i) inter[2 * i] = a[i], inter[2 * i + 1] = b[i];
    rotate(ra.data(), rb.data(), c.data(), s.data(), n);
    rotate_interleaved(inter.data(), c.data(), s.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const float ac = a[i] * c[i], bs = b[i] * s[i], as = a[i] * s[i], bc = b[i] * c[i];
      ASSERT_EQ(bits(ra[i]), bits(ac - bs)) << n << " " << i;
      ASSERT_EQ(bits(rb[i]), bits(as + bc)) << n << " " << i;
      ASSERT_EQ(bits(inter[2 * i]), bits(ac - bs)) << n << " " << i;
      ASSERT_EQ(bits(inter[2 * i + 1]), bits(as + bc)) << n << " " << i;
    }
  }
}

// Special values first, then random bit patterns, in a length with a tail.
std::vector<float> conversion_inputs() {
  std::vector<float> v = {0.0f,   -0.0f,   1.0f,    -1.0f,     65504.0f, 65519.0f, 65520.0f, 1e9f,    -1e9f,
                          kInf,   -kInf,   kNaN,    -kNaN,     6e-8f,    3e-8f,    2.9e-8f,  1e-40f,  -1e-45f,
                          0.333f, 1.0009765625f, 1.00048828125f, 3.4028235e38f};
  for (std::uint32_t payload : {0x7F800001u, 0xFF812345u, 0x7FBFFFFFu, 0x7FC00001u})
    v.push_back(std::bit_cast<float>(payload));
  std::mt19937 rng(7);
  while (v.size() < 1000 + 13) v.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
  return v;
}

TEST_P(SimdLevels, RowConversionsMatchTheScalarConversionsBitForBit) {
  // Every half and bfloat16 pattern widens exactly, NaN payloads included.
  std::vector<std::uint16_t> all(65536 + 3);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
  std::vector<float> wide(all.size());
  f16_to_f32(wide.data(), all.data(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(bits(wide[i]), bits(simd::f16_to_f32(all[i]))) << std::hex << all[i];
  bf16_to_f32(wide.data(), all.data(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(bits(wide[i]), bits(simd::bf16_to_f32(all[i]))) << std::hex << all[i];

  const auto in = conversion_inputs();
  std::vector<std::uint16_t> narrow(in.size());
  f32_to_f16(narrow.data(), in.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    ASSERT_EQ(narrow[i], simd::f32_to_f16(in[i])) << std::hex << bits(in[i]);
  f32_to_bf16(narrow.data(), in.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    ASSERT_EQ(narrow[i], simd::f32_to_bf16(in[i])) << std::hex << bits(in[i]);
}

TEST_P(SimdLevels, Int8DotsAreExact) {
  std::mt19937 rng(8);
  for (std::size_t n : kSizes) {
    std::vector<std::int8_t> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<std::int8_t>(rng()), b[i] = static_cast<std::int8_t>(rng());
    if (n > 2) a[0] = b[0] = a[1] = -128, b[1] = 127;  // the pairs that saturate 16-bit sums
    std::int32_t want = 0;
    for (std::size_t i = 0; i < n; ++i) want += a[i] * b[i];
    EXPECT_EQ(dot_i8(a.data(), b.data(), n), want) << n;
  }
  std::vector<std::int8_t> all_min(4096, -128);
  EXPECT_EQ(dot_i8(all_min.data(), all_min.data(), all_min.size()), 4096 * 16384);

  // Blocks at a Q8_0 stride, in place.
  const std::size_t blocks = 11, stride = 34;
  std::vector<std::int8_t> qa(blocks * stride), qb(blocks * stride);
  for (auto& x : qa) x = static_cast<std::int8_t>(rng());
  for (auto& x : qb) x = static_cast<std::int8_t>(rng());
  std::vector<std::int32_t> out(blocks);
  dot_i8_blocks32(out.data(), qa.data() + 2, stride, qb.data() + 2, stride, blocks);
  for (std::size_t k = 0; k < blocks; ++k) {
    std::int32_t want = 0;
    for (std::size_t i = 0; i < 32; ++i) want += qa[k * stride + 2 + i] * qb[k * stride + 2 + i];
    EXPECT_EQ(out[k], want) << k;
  }
}

TEST_P(SimdLevels, Q8BlockDotFollowsItsLaneRule) {
  std::mt19937 rng(9);
  for (std::size_t blocks : {0u, 1u, 7u, 8u, 9u, 128u, 131u}) {
    std::vector<std::uint8_t> a(blocks * 34), b(blocks * 34);
    for (auto& x : a) x = static_cast<std::uint8_t>(rng());
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    for (std::size_t k = 0; k < blocks; ++k) {  // finite, modest scales
      const std::uint16_t da = simd::f32_to_f16(0.001f * static_cast<float>(rng() % 1000 + 1));
      const std::uint16_t db = simd::f32_to_f16(-0.002f * static_cast<float>(rng() % 1000 + 1));
      std::memcpy(&a[k * 34], &da, 2);
      std::memcpy(&b[k * 34], &db, 2);
    }
    float lanes[8] = {};
    for (std::size_t k = 0; k < blocks; ++k) {
      std::uint16_t da, db;
      std::memcpy(&da, &a[k * 34], 2);
      std::memcpy(&db, &b[k * 34], 2);
      std::int32_t is = 0;
      for (std::size_t i = 0; i < 32; ++i)
        is += static_cast<std::int8_t>(a[k * 34 + 2 + i]) * static_cast<std::int8_t>(b[k * 34 + 2 + i]);
      const float p = simd::f16_to_f32(da) * simd::f16_to_f32(db);
      const float s = static_cast<float>(is);
      float& acc = lanes[k % 8];
      if (GetParam() == Level::Portable) {
        const float t = p * s;
        acc = acc + t;
      } else {
        acc = std::fma(p, s, acc);
      }
    }
    for (std::size_t w = 4; w >= 1; w /= 2)
      for (std::size_t j = 0; j < w; ++j) lanes[j] = lanes[j] + lanes[j + w];
    EXPECT_EQ(bits(dot_q8_0(a.data(), b.data(), blocks)), bits(lanes[0])) << blocks;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SimdLevels, ::testing::Values(Level::Portable, Level::Avx2, Level::Avx512),
                         [](const auto& info) { return std::string(level_name(info.param)); });

}  // namespace
}  // namespace quillet::simd
