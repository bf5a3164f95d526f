#include "simd/level.hpp"

#include <gtest/gtest.h>

#include "testing/scoped_env.hpp"

namespace quillet::simd {
namespace {

TEST(SimdLevel, NamesRoundTripAndUnknownNamesAreRejected) {
  for (Level l : {Level::Portable, Level::Avx2, Level::Avx512}) EXPECT_EQ(parse_level(level_name(l)), l);
  EXPECT_EQ(parse_level("AVX2"), Level::Avx2);
  EXPECT_EQ(parse_level("avx"), std::nullopt);
  EXPECT_EQ(parse_level(""), std::nullopt);
  EXPECT_EQ(parse_level("avx512 "), std::nullopt);
}

TEST(SimdLevel, BestLevelFollowsTheCpuFeatures) {
  const CpuFeatures& f = cpu_features();
  const Level best = best_level();
  if (best >= Level::Avx2) {
    EXPECT_TRUE(f.avx2 && f.fma && f.f16c);
  }
  if (best == Level::Avx512) {
    EXPECT_TRUE(f.avx512f && f.avx512bw && f.avx512vl && f.avx512dq);
  }
  ASSERT_FALSE(available_levels().empty());
  EXPECT_EQ(available_levels().front(), Level::Portable);
  EXPECT_EQ(available_levels().back(), best);
}

TEST(SimdLevel, ForcingNeverExceedsTheCpuAndResetRestoresTheSetting) {
  testing::ScopedEnv env("QLDEV_ISA", std::nullopt);
  reset_level();
  EXPECT_EQ(level(), best_level());
  {
    ScopedLevel forced(Level::Avx512);
    EXPECT_EQ(forced.level(), best_level());
    EXPECT_EQ(level(), best_level());
  }
  {
    ScopedLevel forced(Level::Portable);
    EXPECT_EQ(level(), Level::Portable);
    EXPECT_FALSE(extras().avx512_vnni);
    EXPECT_FALSE(extras().avx512_bf16);
  }
  EXPECT_EQ(level(), best_level());
}

TEST(SimdLevel, SettingLowersTheLevelAndBadValuesFallBackToTheBest) {
  struct Case {
    const char* value;
    Level expected;
  };
  const Case cases[] = {
      {"portable", Level::Portable},
      {"Portable", Level::Portable},
      {"avx2", std::min(Level::Avx2, best_level())},
      {"avx512", best_level()},  // clamped on a CPU without it
      {"sse9", best_level()},
      {"", best_level()},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env("QLDEV_ISA", c.value);
    reset_level();
    EXPECT_EQ(level(), c.expected) << c.value;
  }
  reset_level();
}

}  // namespace
}  // namespace quillet::simd
