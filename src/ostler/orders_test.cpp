#include "ostler/orders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quillet::ostler {
namespace {

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::stable_sort(names.begin(), names.end(), af_point_name_order);
  return names;
}

TEST(AfPointOrder, Names) {
  EXPECT_EQ(sorted({"B10", "B2", "A1", "C6 (Center)", "C11", "C7"}),
            (std::vector<std::string>{"A1", "B2", "B10", "C7", "C11", "C6 (Center)"}));
  EXPECT_EQ(sorted({"2", "10", "1"}), (std::vector<std::string>{"1", "10", "2"}));
  EXPECT_FALSE(af_point_name_order("B6", "B6"));
  EXPECT_TRUE(af_point_name_order("\x7F", "\x80"));  // bytes compare unsigned
}

TEST(TotalOrder, Doubles) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> ascending = {-nan, -inf, -1.5, -0.0, 0.0, 1e-300, 2.0, inf, nan};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(total_order_less(ascending[i], ascending[j]), i < j) << i << " " << j;
    }
  }
  ASSERT_TRUE(std::signbit(-nan));
}

}  // namespace
}  // namespace quillet::ostler
