#include "simd/math.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quillet::simd {

inline void PrintTo(Level level, std::ostream* os) { *os << level_name(level); }

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Distance in representable floats (same sign assumed by the callers).
std::int64_t ulps(float a, float b) {
  return std::abs(static_cast<std::int64_t>(bits(a)) - static_cast<std::int64_t>(bits(b)));
}

std::vector<float> inputs() {
  std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 1e-8f, -1e-8f, 0.5f, 10.0f, -10.0f, 88.0f, 88.72f, 88.73f,
                          89.0f, -87.3f, -88.0f, -100.0f, -103.9f, -104.0f, -200.0f, 200.0f, kInf, -kInf};
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> wide(-110.0f, 95.0f), narrow(-4.0f, 4.0f);
  for (int i = 0; i < 3000; ++i) v.push_back(wide(rng)), v.push_back(narrow(rng));
  v.push_back(std::nanf(""));  // tail lane
  return v;
}

class SimdMath : public ::testing::TestWithParam<Level> {
 protected:
  void SetUp() override {
    if (GetParam() > best_level()) GTEST_SKIP() << "CPU lacks " << level_name(GetParam());
    forced_.emplace(GetParam());
  }
  std::optional<ScopedLevel> forced_;
};

TEST_P(SimdMath, ExpIsWithinAnUlpOfTheExactValueAndRowsMatchTheScalarBits) {
  const auto x = inputs();
  std::vector<float> y(x.size());
  exp(y.data(), x.data(), x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    ASSERT_EQ(bits(y[i]), bits(exp(x[i]))) << x[i];
    if (std::isnan(x[i])) {
      EXPECT_TRUE(std::isnan(y[i]));
      continue;
    }
    const float want = static_cast<float>(std::exp(static_cast<double>(x[i])));
    EXPECT_LE(ulps(y[i], want), 1) << x[i] << " gave " << y[i] << " not " << want;
  }
  EXPECT_EQ(exp(0.0f), 1.0f);
  EXPECT_EQ(exp(kInf), kInf);
  EXPECT_EQ(exp(-kInf), 0.0f);
  EXPECT_EQ(exp(89.0f), kInf);
  EXPECT_GT(exp(-100.0f), 0.0f);  // a subnormal, not flushed
}

TEST_P(SimdMath, ActivationsMatchTheirFormulasAndTheScalarBits) {
  const auto x = inputs();
  const std::size_t n = x.size();
  std::vector<float> u(n), y(n);
  for (std::size_t i = 0; i < n; ++i) u[i] = 0.25f + static_cast<float>(i % 7);
  auto ref_sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  auto ref_gelu = [](double v) {
    return 0.5 * v * (1.0 + std::tanh(0.7978845608028654 * (v + 0.044715 * v * v * v)));
  };
  auto close = [](float got, double want) {
    if (std::isnan(want)) return std::isnan(got);
    return std::fabs(got - want) <= 4e-7 * std::fabs(want) + 1e-30;
  };
  sigmoid(y.data(), x.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(bits(y[i]), bits(sigmoid(x[i]))) << x[i];
    EXPECT_TRUE(close(y[i], ref_sigmoid(x[i]))) << x[i] << " " << y[i];
  }
  sigmoid_mul(y.data(), x.data(), u.data(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(y[i]), bits(sigmoid(x[i]) * u[i])) << x[i];
  silu(y.data(), x.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(bits(y[i]), bits(silu(x[i]))) << x[i];
    if (std::isfinite(x[i])) {
      EXPECT_TRUE(close(y[i], x[i] * ref_sigmoid(x[i]))) << x[i] << " " << y[i];
    }
  }
  silu_mul(y.data(), x.data(), u.data(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(y[i]), bits(silu(x[i]) * u[i])) << x[i];
  gelu_tanh(y.data(), x.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(bits(y[i]), bits(gelu_tanh(x[i]))) << x[i];
    // The float cube and sum before the exponential limit the accuracy of
    // the tiny negative tail to about 1e-7 of |x|, as with any float form.
    if (std::isfinite(x[i]) && std::fabs(x[i]) < 20) {
      EXPECT_NEAR(y[i], ref_gelu(x[i]), 4e-7 * std::fabs(ref_gelu(x[i])) + 1e-7 * std::fabs(x[i])) << x[i];
    }
  }
  gelu_tanh_mul(y.data(), x.data(), u.data(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(y[i]), bits(gelu_tanh(x[i]) * u[i])) << x[i];
  EXPECT_EQ(silu(-200.0f), -0.0f);
  EXPECT_EQ(gelu_tanh(-200.0f), -0.0f);
  EXPECT_EQ(sigmoid(200.0f), 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Levels, SimdMath, ::testing::Values(Level::Portable, Level::Avx2, Level::Avx512),
                         [](const auto& info) { return std::string(level_name(info.param)); });

}  // namespace
}  // namespace quillet::simd
