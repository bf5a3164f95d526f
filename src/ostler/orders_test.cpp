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

struct Glyph {
  double x, y;
};
struct Word {
  double line_position, x_min;
};
struct Line {
  double line_position;
};
struct Block {
  double x_min, y_max;
  int id;
};

template <class Less>
std::vector<std::size_t> sorted_indices(std::size_t n, Less less) {
  std::vector<std::size_t> idx(n);
  for (std::size_t i = 0; i < n; ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), less);
  return idx;
}

TEST(PageLayoutOrders, KeysDirectionsAndTies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Idx = std::vector<std::size_t>;

  // Same x keeps glyph order whatever y; +NaN last, -NaN first.
  const std::vector<Glyph> glyphs = {{5, 9}, {nan, 0}, {5, 1}, {-nan, 3}, {1, 2}};
  EXPECT_EQ(sorted_indices(glyphs.size(), glyph_x_order(std::span<const Glyph>(glyphs))), (Idx{3, 4, 0, 2, 1}));
  std::vector<Glyph> by_line = {{3, 1}, {1, 1}, {0, 2}, {9, 0}};
  std::stable_sort(by_line.begin(), by_line.end(), glyph_line_order<Glyph>);
  EXPECT_EQ(by_line[0].x, 9);
  EXPECT_EQ(by_line[1].x, 1);
  EXPECT_EQ(by_line[2].x, 3);

  const std::vector<Word> words = {{10, 5}, {10, 1}, {2, 8}, {10, 1}};
  EXPECT_EQ(sorted_indices(words.size(), word_seed_order(std::span<const Word>(words))), (Idx{2, 1, 3, 0}));
  EXPECT_EQ(sorted_indices(words.size(), word_start_order(std::span<const Word>(words))), (Idx{1, 3, 0, 2}));

  const std::vector<Line> lines = {{1}, {7}, {1}, {3}};
  EXPECT_EQ(sorted_indices(lines.size(), block_line_order(std::span<const Line>(lines))), (Idx{1, 3, 0, 2}));
  std::vector<Line> line_records = lines;
  std::stable_sort(line_records.begin(), line_records.end(), line_order<Line>);
  EXPECT_EQ(line_records.front().line_position, 7);

  // +0.0 above -0.0; identical tops by x_min; identical both keep creation order.
  std::vector<Block> blocks = {{0, -0.0, 0}, {4, 0.0, 1}, {2, 5, 2}, {1, 5, 3}, {1, 5, 4}};
  std::stable_sort(blocks.begin(), blocks.end(), block_order<Block>);
  std::vector<int> ids;
  for (const auto& b : blocks) ids.push_back(b.id);
  EXPECT_EQ(ids, (std::vector<int>{3, 4, 2, 1, 0}));

  EXPECT_TRUE(block_left_edge_order(-0.0, 0.0));
  EXPECT_FALSE(block_extent_order({1, 9}, {1, 2}));
  EXPECT_TRUE(block_extent_order({1, 9}, {2, 0}));
}

}  // namespace
}  // namespace quillet::ostler
