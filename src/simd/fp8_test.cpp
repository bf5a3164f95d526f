#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "numeric/float_formats.hpp"
#include "simd/vec.hpp"

namespace quillet::simd {
namespace {

TEST(E4m3Widening, EveryCodeMatchesTheScalarFormatAtEveryLevel) {
  std::vector<std::uint8_t> codes(256 + 19);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i * 7);  // tails too
  for (Level l : available_levels()) {
    ScopedLevel scoped(l);
    std::vector<float> got(codes.size());
    e4m3_to_f32(got.data(), codes.data(), codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      const float want = numeric::e4m3_to_f32(codes[i]);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got[i])) << int(codes[i]);
        EXPECT_EQ(std::signbit(got[i]), std::signbit(want));
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want))
            << level_name(l) << " code " << int(codes[i]);
      }
    }
  }
}

// The scaled forms equal the exact value times the scale (one rounding), per
// run and per 32-code block, NaN codes staying NaN.
TEST(E4m3Widening, ScaledRunsAndBlocksAtEveryLevel) {
  std::vector<std::uint8_t> codes(3 * 32);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  const float scales[3] = {0x1p-9f, 3.0f, 0x1p100f};
  auto same = [](float got, float want) {
    return std::isnan(want) ? std::isnan(got)
                            : std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want);
  };
  for (Level l : available_levels()) {
    ScopedLevel scoped(l);
    std::vector<float> run(codes.size() - 5), blocks(codes.size());
    e4m3_to_f32_scaled(run.data(), codes.data(), run.size(), 0.375f);
    e4m3_blocks_to_f32(blocks.data(), codes.data(), scales, 3);
    for (std::size_t i = 0; i < codes.size(); ++i) {
      const float v = numeric::e4m3_to_f32(codes[i]);
      if (i < run.size()) EXPECT_TRUE(same(run[i], v * 0.375f)) << level_name(l) << " " << i;
      EXPECT_TRUE(same(blocks[i], v * scales[i / 32])) << level_name(l) << " " << i;
    }
  }
}

// The fused widen-and-dot forms equal the double sum of the widened, scaled
// codes times x up to f32 summation (lengths with tails of every size).
TEST(E4m3Widening, FusedDotsMatchTheWidenedSumAtEveryLevel) {
  constexpr std::size_t kBlocks = 7;
  std::vector<std::uint8_t> codes(32 * kBlocks);
  std::vector<float> x(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(i * 29 + 3);
    codes[i] = (c & 0x7F) == 0x7F ? static_cast<std::uint8_t>(c - 1) : c;  // no NaN codes
    x[i] = std::sin(0.37f * static_cast<float>(i)) * 2.5f;
  }
  const float scales[kBlocks] = {0x1p-9f, 1.0f, 0x1p110f, 0x1p-20f, 0.5f, 4.0f, 0x1p-130f};  // huge and subnormal too
  for (Level l : available_levels()) {
    ScopedLevel scoped(l);
    for (const float sc : {0.375f, 0x1p110f})
      for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{37}, codes.size()}) {
        double want = 0.0, mag = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double t = double(numeric::e4m3_to_f32(codes[i])) * sc * x[i];
          want += t;
          mag += std::fabs(t);
        }
        EXPECT_NEAR(e4m3_dot_scaled(codes.data(), x.data(), n, sc), want, mag * 0x1p-20 + 1e-30)
            << level_name(l) << " n " << n << " scale " << sc;
      }
    for (std::size_t nb = 0; nb <= kBlocks; ++nb) {
      double want = 0.0, mag = 0.0;
      for (std::size_t i = 0; i < 32 * nb; ++i) {
        const double t = double(numeric::e4m3_to_f32(codes[i])) * scales[i / 32] * x[i];
        want += t;
        mag += std::fabs(t);
      }
      EXPECT_NEAR(e4m3_blocks_dot(codes.data(), scales, x.data(), nb), want, mag * 0x1p-20 + 1e-30)
          << level_name(l) << " blocks " << nb;
    }
    // A NaN code poisons the sum as the widened row would.
    std::vector<std::uint8_t> bad(codes.begin(), codes.begin() + 32);
    bad[9] = 0x7F;
    EXPECT_TRUE(std::isnan(e4m3_blocks_dot(bad.data(), scales, x.data(), 1))) << level_name(l);
    EXPECT_TRUE(std::isnan(e4m3_dot_scaled(bad.data(), x.data(), 32, 1.0f))) << level_name(l);
  }
}

}  // namespace
}  // namespace quillet::simd
