#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "packs/cuda/moe_launchers.hpp"
#include "packs/cuda/ops_test_support.hpp"

namespace quillet::packs::cuda {
namespace {

using test::Device;
constexpr std::uint32_t kSentinel = 0xA5A5A5A5u;  // what the buffers held before

struct Lists {
  std::vector<std::uint32_t> row, slot, expert;
};

// Aligns on fresh buffers pre-filled with kSentinel; bm 32 uses slot 35.
Lists align(Device& dev, const std::vector<std::uint32_t>& ids, std::int32_t rows, std::int32_t k, std::uint32_t e,
            std::int32_t bm, std::int32_t n_blocks, int* status = nullptr) {
  const std::size_t pos = std::size_t(n_blocks) * bm;
  DevPtr di = dev.upload(ids.empty() ? std::vector<std::uint32_t>{0} : ids);
  DevPtr r = dev.upload(std::vector<std::uint32_t>(pos, kSentinel));
  DevPtr s = dev.upload(std::vector<std::uint32_t>(pos, kSentinel));
  DevPtr b = dev.upload(std::vector<std::uint32_t>(n_blocks, kSentinel));
  const int st = bm == 32 ? dev.call<35>(di, r, s, b, rows, k, e, n_blocks) : dev.call<147>(di, r, s, b, rows, k, e, bm, n_blocks);
  if (status) *status = st;
  return {dev.download<std::uint32_t>(r, pos), dev.download<std::uint32_t>(s, pos),
          dev.download<std::uint32_t>(b, n_blocks)};
}

std::int32_t bound(std::int32_t pairs, std::int32_t e, std::int32_t bm) { return (pairs + (bm - 1) * e + bm - 1) / bm; }

TEST(MoeAlign, TheWorkedExampleOfThreeRowsAndFourExperts) {
  Device dev;
  const std::vector<std::uint32_t> ids = {1, 3, 1, 0, 3, 1};
  const std::int32_t n_blocks = bound(6, 4, 32);
  ASSERT_EQ(n_blocks, 5);
  const Lists l = align(dev, ids, 3, 2, 4, 32, n_blocks);
  EXPECT_EQ(l.expert, (std::vector<std::uint32_t>{0, 1, 3, kMoePad, kMoePad}));
  EXPECT_EQ(l.row[0], 1u);
  EXPECT_EQ(l.slot[0], 1u);
  std::multiset<std::pair<std::uint32_t, std::uint32_t>> e1, e3;
  for (int p = 32; p < 35; ++p) e1.insert({l.row[p], l.slot[p]});
  for (int p = 64; p < 66; ++p) e3.insert({l.row[p], l.slot[p]});
  EXPECT_EQ(e1, (std::multiset<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {1, 0}, {2, 1}}));
  EXPECT_EQ(e3, (std::multiset<std::pair<std::uint32_t, std::uint32_t>>{{0, 1}, {2, 0}}));
  for (int p = 0; p < 160; ++p) {
    const bool pair = p == 0 || (p >= 32 && p < 35) || (p >= 64 && p < 66);
    if (p >= 96) {
      EXPECT_EQ(l.row[p], kSentinel) << p;
    } else if (!pair) {
      EXPECT_EQ(l.row[p], kMoePad) << p;
    }
    if (!pair) {
      EXPECT_EQ(l.slot[p], kSentinel) << "padding slots are not written: " << p;
    }
  }
}

// Invariants of any alignment, checked against the route.
void check_invariants(const Lists& l, const std::vector<std::uint32_t>& ids, std::uint32_t rows, std::uint32_t k,
                      std::uint32_t e, std::uint32_t bm, std::uint32_t n_blocks) {
  std::vector<std::uint32_t> count(e, 0);
  for (auto id : ids) ++count[id];
  std::uint32_t block = 0;
  std::multiset<std::pair<std::uint32_t, std::uint32_t>> want, got;
  for (std::uint32_t p = 0; p < rows * k; ++p) want.insert({p / k, p % k});
  for (std::uint32_t x = 0; x < e; ++x) {
    const std::uint32_t blocks = (count[x] + bm - 1) / bm;
    for (std::uint32_t b = block; b < block + blocks; ++b) {
      ASSERT_EQ(l.expert[b], x) << "block " << b;
      for (std::uint32_t p = b * bm; p < (b + 1) * bm; ++p) {
        if (p - block * bm < count[x]) {
          ASSERT_LT(l.row[p], rows);
          ASSERT_EQ(ids[l.row[p] * k + l.slot[p]], x) << "pair in its expert's run";
          got.insert({l.row[p], l.slot[p]});
        } else {
          ASSERT_EQ(l.row[p], kMoePad) << p;
        }
      }
    }
    block += blocks;
  }
  EXPECT_EQ(got, want) << "every pair exactly once";
  for (std::uint32_t b = block; b < n_blocks; ++b) EXPECT_EQ(l.expert[b], kMoePad);
  for (std::uint32_t p = block * bm; p < n_blocks * bm; ++p) EXPECT_EQ(l.row[p], kSentinel);
}

TEST(MoeAlign, RandomRoutesAtEveryBlockSize) {
  std::mt19937 rng(7);
  struct Case {
    std::uint32_t rows, k, e, bm;
    bool one_expert;
  };
  const Case cases[] = {{1, 1, 4, 32, false},   {1, 8, 64, 32, false},  {3, 8, 64, 64, false}, {50, 8, 64, 64, false},
                        {600, 8, 128, 64, false}, {40, 4, 16, 8, true}, {17, 2, 8, 128, false}, {9, 3, 300, 16, false}};
  for (const Case& c : cases) {
    Device dev;
    std::vector<std::uint32_t> ids(c.rows * c.k);
    const std::uint32_t only = c.e / 2;
    for (std::uint32_t t = 0; t < c.rows; ++t) {
      std::vector<std::uint32_t> pick(c.e);
      std::iota(pick.begin(), pick.end(), 0u);
      std::shuffle(pick.begin(), pick.end(), rng);
      for (std::uint32_t j = 0; j < c.k; ++j) ids[t * c.k + j] = c.one_expert ? only : pick[j];
    }
    const auto n_blocks = static_cast<std::uint32_t>(bound(c.rows * c.k, c.e, c.bm));
    const Lists l = align(dev, ids, c.rows, c.k, c.e, c.bm, n_blocks);
    check_invariants(l, ids, c.rows, c.k, c.e, c.bm, n_blocks);
    if (c.one_expert) {
      const std::uint32_t used = (c.rows * c.k + c.bm - 1) / c.bm;
      for (std::uint32_t b = 0; b < used; ++b) EXPECT_EQ(l.expert[b], only);
    }
  }
}

TEST(MoeAlign, RefusalsAndEmptyWork) {
  Device dev;
  const std::vector<std::uint32_t> ids = {0, 1};
  int st = -1;
  (void)align(dev, ids, 1, 2, 2, 48, 4, &st);
  EXPECT_EQ(st, 1) << "bm must be a power of two";
  (void)align(dev, ids, 1, 2, 2, 0, 4, &st);
  EXPECT_EQ(st, 1);
  // No rows or no experts: nothing written, the lists keep their content.
  for (auto [rows, e] : {std::pair{0, 2u}, std::pair{1, 0u}}) {
    const Lists l = align(dev, ids, rows, 2, e, 32, 2, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(l.expert, (std::vector<std::uint32_t>{kSentinel, kSentinel}));
  }
  // k = 0: every block unused, no pair placed.
  const Lists l = align(dev, ids, 3, 0, 4, 32, 2, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(l.expert, (std::vector<std::uint32_t>{kMoePad, kMoePad}));
  // bm = 64, 10 pairs on expert 0 and 70 on expert 3: runs at 0 and 64.
  std::vector<std::uint32_t> skew(80, 3);
  std::fill(skew.begin(), skew.begin() + 10, 0u);
  const Lists s = align(dev, skew, 80, 1, 4, 64, bound(80, 4, 64), &st);
  EXPECT_EQ(s.expert[0], 0u);
  EXPECT_EQ(s.expert[1], 3u);
  EXPECT_EQ(s.expert[2], 3u);
  EXPECT_EQ(s.row[10], kMoePad);
  EXPECT_EQ(s.row[63], kMoePad);
  EXPECT_NE(s.row[64 + 69], kMoePad);
  EXPECT_EQ(s.row[64 + 70], kMoePad);
}

TEST(MoeAlign, IdsOutsideTheExpertsAndShortBoundsWriteNothingStray) {
  Device dev;
  // Expert 9 of 4 is skipped; a bound of one block keeps only expert 0's run.
  const std::vector<std::uint32_t> ids = {0, 9, 2, 0};
  int st = -1;
  const Lists l = align(dev, ids, 2, 2, 4, 32, 1, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(l.expert, std::vector<std::uint32_t>{0u});
  std::multiset<std::uint32_t> rows = {l.row[0], l.row[1]};
  EXPECT_EQ(rows, (std::multiset<std::uint32_t>{0, 1}));
  EXPECT_EQ(l.row[2], kMoePad);
}

}  // namespace
}  // namespace quillet::packs::cuda
