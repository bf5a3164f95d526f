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

}  // namespace
}  // namespace quillet::simd
