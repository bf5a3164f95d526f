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

}  // namespace
}  // namespace quillet::simd
