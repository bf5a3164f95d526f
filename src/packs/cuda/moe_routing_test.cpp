#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "packs/cuda/moe_launchers.hpp"
#include "packs/cuda/ops_test_support.hpp"

namespace quillet::packs::cuda {
namespace {

using test::Device;

// Plain route of one row: experts ordered by decreasing score, equal scores
// by increasing index.
std::vector<std::uint32_t> ranked(const std::vector<float>& score, std::uint32_t k) {
  std::vector<std::uint32_t> idx(score.size());
  std::iota(idx.begin(), idx.end(), 0u);
  std::stable_sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) { return score[a] > score[b]; });
  idx.resize(k);
  return idx;
}

struct Route {
  std::vector<std::uint32_t> ids;
  std::vector<float> w;
};

enum class Rule { Softmax, Scaled, SoftmaxAll, Sigmoid };

Route reference(Rule rule, const std::vector<float>& logits, const std::vector<float>& vec, float scale,
                std::uint32_t e, std::uint32_t k, std::uint32_t rows) {
  Route out;
  for (std::uint32_t t = 0; t < rows; ++t) {
    std::vector<float> l(logits.begin() + t * e, logits.begin() + (t + 1) * e);
    std::vector<float> sel(e), val(e);
    for (std::uint32_t i = 0; i < e; ++i) {
      switch (rule) {
        case Rule::Softmax: sel[i] = val[i] = l[i] + vec[i]; break;
        case Rule::Scaled: sel[i] = val[i] = l[i]; break;
        case Rule::SoftmaxAll: sel[i] = val[i] = l[i]; break;
        case Rule::Sigmoid:
          val[i] = 1.0f / (1.0f + std::exp(-l[i]));
          sel[i] = val[i] + vec[i];
          break;
      }
    }
    if (rule == Rule::SoftmaxAll) {
      const float m = *std::max_element(l.begin(), l.end());
      float sum = 0;
      for (auto& v : val) sum += (v = std::exp(v - m));
      for (auto& v : val) v /= sum;
      sel = val;
    }
    const auto best = ranked(sel, k);
    std::vector<float> w(k);
    float sum = 0;
    for (std::uint32_t j = 0; j < k; ++j) {
      if (rule == Rule::Softmax || rule == Rule::Scaled) w[j] = std::exp(val[best[j]] - val[best[0]]);
      else w[j] = val[best[j]];
      sum += w[j];
    }
    for (std::uint32_t j = 0; j < k; ++j) {
      if (rule == Rule::Softmax) w[j] /= sum;
      if (rule == Rule::Scaled) w[j] = w[j] / sum * vec[best[j]];
      if (rule == Rule::Sigmoid) w[j] = scale * w[j] / sum;
      out.ids.push_back(best[j]);
      out.w.push_back(w[j]);
    }
  }
  return out;
}

TEST(MoeRouting, EveryRuleMatchesAPlainReferenceOnRandomLogits) {
  struct Shape {
    std::uint32_t e, k, rows;
  };
  for (Shape sh : {Shape{8, 2, 5}, Shape{64, 8, 7}, Shape{128, 8, 3}, Shape{256, 16, 2}, Shape{4, 4, 9}}) {
    for (Rule rule : {Rule::Softmax, Rule::Scaled, Rule::SoftmaxAll, Rule::Sigmoid}) {
      Device dev;
      auto logits = test::random_floats(std::size_t{sh.e} * sh.rows, 11 + sh.e, -6.0f, 6.0f);
      auto vec = test::random_floats(sh.e, 5 + sh.k, rule == Rule::Scaled ? 0.5f : -0.3f, 1.5f);
      const float scale = 2.5f;
      DevPtr dl = dev.upload(logits), dv = dev.upload(vec);
      DevPtr ids = dev.alloc_bytes(4ull * sh.k * sh.rows), w = dev.alloc_bytes(4ull * sh.k * sh.rows);
      int st = -99;
      switch (rule) {
        case Rule::Softmax: st = dev.call<30>(dl, dv, sh.e, sh.k, ids, w, sh.rows); break;
        case Rule::Scaled: st = dev.call<231>(dl, dv, sh.e, sh.k, ids, w, sh.rows); break;
        case Rule::SoftmaxAll: st = dev.call<381>(dl, sh.e, sh.k, ids, w, sh.rows); break;
        case Rule::Sigmoid: st = dev.call<305>(dl, dv, scale, sh.e, sh.k, ids, w, sh.rows); break;
      }
      ASSERT_EQ(st, 0);
      const Route want = reference(rule, logits, vec, scale, sh.e, sh.k, sh.rows);
      EXPECT_EQ(dev.download<std::uint32_t>(ids, want.ids.size()), want.ids) << sh.e << " " << int(rule);
      const auto got = dev.download<float>(w, want.w.size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want.w[i], 1e-6f) << i;
    }
  }
}

TEST(MoeRouting, TiesGoToTheLowerExpertAndBiasOnlySelects) {
  Device dev;
  // Sigmoid rule: experts 1 and 3 score alike; the bias decides that 3 comes
  // first, and both weigh the same because the bias does not enter weights.
  std::vector<float> logits = {0.0f, 1.0f, -2.0f, 1.0f};
  std::vector<float> bias = {0.0f, 0.0f, 0.0f, 0.25f};
  DevPtr dl = dev.upload(logits), db = dev.upload(bias), ids = dev.alloc_bytes(8), w = dev.alloc_bytes(8);
  ASSERT_EQ(dev.call<305>(dl, db, 1.0f, 4u, 2u, ids, w, 1u), 0);
  EXPECT_EQ(dev.download<std::uint32_t>(ids, 2), (std::vector<std::uint32_t>{3, 1}));
  EXPECT_EQ(dev.download<float>(w, 2), (std::vector<float>{0.5f, 0.5f}));
  // Softmax rule without bias: equal logits keep index order.
  std::vector<float> zero(4, 0.0f);
  DevPtr dz = dev.upload(zero);
  ASSERT_EQ(dev.call<30>(dl, dz, 4u, 3u, ids = dev.alloc_bytes(12), w = dev.alloc_bytes(12), 1u), 0);
  EXPECT_EQ(dev.download<std::uint32_t>(ids, 3), (std::vector<std::uint32_t>{1, 3, 0}));
}

TEST(MoeRouting, SharedExpertsFollowTheRoutedOnes) {
  Device dev;
  auto logits = test::random_floats(2 * 6, 3);
  std::vector<float> bias(6, 0.0f);
  DevPtr dl = dev.upload(logits), db = dev.upload(bias);
  DevPtr ids = dev.alloc_bytes(4 * 2 * 5), w = dev.alloc_bytes(4 * 2 * 5);
  ASSERT_EQ(dev.call<420>(dl, db, 1.0f, 6u, 3u, 2u, 6u, ids, w, 2u), 0);
  const auto got_ids = dev.download<std::uint32_t>(ids, 10);
  const auto got_w = dev.download<float>(w, 10);
  for (int t = 0; t < 2; ++t) {
    EXPECT_EQ(got_ids[t * 5 + 3], 6u);
    EXPECT_EQ(got_ids[t * 5 + 4], 7u);
    EXPECT_EQ(got_w[t * 5 + 3], 1.0f);
    EXPECT_NEAR(got_w[t * 5] + got_w[t * 5 + 1] + got_w[t * 5 + 2], 1.0f, 1e-6f);
  }
  EXPECT_EQ(dev.call<420>(dl, db, 1.0f, 6u, 16u, 16u, 6u, ids, w, 2u), 0) << "k + ns = 32 is accepted";
  EXPECT_EQ(dev.call<420>(dl, db, 1.0f, 6u, 16u, 17u, 6u, ids, w, 2u), 1);
}

TEST(MoeRouting, WeightsSumToOneOrLessAndScalesMultiply) {
  Device dev;
  const std::uint32_t e = 128, k = 8, rows = 4;
  auto logits = test::random_floats(e * rows, 21, -4.0f, 4.0f);
  std::vector<float> ones(e, 1.0f), twos(e, 2.0f), zero(e, 0.0f);
  DevPtr dl = dev.upload(logits);
  DevPtr ids = dev.alloc_bytes(4 * k * rows), w = dev.alloc_bytes(4 * k * rows);
  DevPtr ids2 = dev.alloc_bytes(4 * k * rows), w2 = dev.alloc_bytes(4 * k * rows);
  ASSERT_EQ(dev.call<231>(dl, dev.upload(ones), e, k, ids, w, rows), 0);
  ASSERT_EQ(dev.call<231>(dl, dev.upload(twos), e, k, ids2, w2, rows), 0);
  const auto a = dev.download<float>(w, k * rows), b = dev.download<float>(w2, k * rows);
  EXPECT_EQ(dev.download<std::uint32_t>(ids, k * rows), dev.download<std::uint32_t>(ids2, k * rows));
  for (std::uint32_t i = 0; i < k * rows; ++i) EXPECT_EQ(b[i], 2.0f * a[i]);
  for (std::uint32_t t = 0; t < rows; ++t) {
    const auto got = dev.download<std::uint32_t>(ids, k * rows);
    std::vector<std::uint32_t> row(got.begin() + t * k, got.begin() + (t + 1) * k);
    std::sort(row.begin(), row.end());
    EXPECT_EQ(std::adjacent_find(row.begin(), row.end()), row.end()) << "no expert twice in a row";
    EXPECT_LT(row.back(), e);
  }
  // Full softmax with k = E sums to 1; with fewer it sums to less.
  DevPtr wa = dev.alloc_bytes(4 * e * rows), ia = dev.alloc_bytes(4 * e * rows);
  ASSERT_EQ(dev.call<381>(dl, e, 16u, ia, wa, rows), 0);
  const auto part = dev.download<float>(wa, 16 * rows);
  EXPECT_LT(std::accumulate(part.begin(), part.begin() + 16, 0.0f), 1.0f);
  DevPtr dl8 = dev.upload(std::vector<float>(logits.begin(), logits.begin() + 8));
  ASSERT_EQ(dev.call<381>(dl8, 8u, 8u, ia, wa, 1u), 0);
  const auto all = dev.download<float>(wa, 8);
  EXPECT_NEAR(std::accumulate(all.begin(), all.end(), 0.0f), 1.0f, 1e-6f);
  // Scaling a route afterwards equals the fused scaled selection.
  ASSERT_EQ(dev.call<30>(dl, dev.upload(zero), e, k, ids2, w2, rows), 0);
  ASSERT_EQ(dev.call<221>(w2, ids2, dev.upload(twos), k * rows), 0);
  EXPECT_EQ(dev.download<float>(w2, k * rows), b);
}

TEST(MoeRouting, LimitsAndEmptyBatches) {
  Device dev;
  DevPtr p = dev.alloc_bytes(1 << 16);
  struct Case {
    int status;
    int want;
  };
  const Case cases[] = {
      {dev.call<231>(p, p, 257u, 8u, p, p, 1u), 1},  {dev.call<231>(p, p, 64u, 17u, p, p, 1u), 1},
      {dev.call<381>(p, 257u, 8u, p, p, 1u), -3},     {dev.call<381>(p, 64u, 17u, p, p, 1u), -3},
      {dev.call<305>(p, p, 1.0f, 257u, 8u, p, p, 1u), 1}, {dev.call<305>(p, p, 1.0f, 64u, 17u, p, p, 1u), 1},
      {dev.call<420>(p, p, 1.0f, 257u, 8u, 0u, 0u, p, p, 1u), 1}, {dev.call<241>(p, 4, 129u, p), 1},
      {dev.call<30>(p, p, 0u, 0u, p, p, 0u), 0},      {dev.call<231>(p, p, 999u, 99u, p, p, 0u), 0},
      {dev.call<381>(p, 999u, 99u, p, p, 0u), 0},     {dev.call<241>(p, 0, 999u, p), 0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].status, cases[i].want) << i;
  // Slot 30 tests neither limit: 300 experts, k = 20.
  auto logits = test::random_floats(300, 9);
  DevPtr dl = dev.upload(logits), ids = dev.alloc_bytes(80), w = dev.alloc_bytes(80);
  ASSERT_EQ(dev.call<30>(dl, dev.upload(std::vector<float>(300, 0.0f)), 300u, 20u, ids, w, 1u), 0);
  const auto want = reference(Rule::Softmax, logits, std::vector<float>(300, 0.0f), 1.0f, 300, 20, 1);
  EXPECT_EQ(dev.download<std::uint32_t>(ids, 20), want.ids);
}

TEST(MoeRouting, HistogramCountsEveryExpertAndMarksFlagTheRowsExperts) {
  Device dev;
  std::vector<std::uint32_t> ids = {3, 1, 3, 0, 127, 3};
  DevPtr di = dev.upload(ids), hist = dev.upload(std::vector<std::uint32_t>(128, 77));
  ASSERT_EQ(dev.call<241>(di, 6, 128u, hist), 0);
  auto h = dev.download<std::uint32_t>(hist, 128);
  EXPECT_EQ(h[0], 1u);
  EXPECT_EQ(h[1], 1u);
  EXPECT_EQ(h[3], 3u);
  EXPECT_EQ(h[127], 1u);
  EXPECT_EQ(std::accumulate(h.begin(), h.end(), 0u), 6u);
  DevPtr marks = dev.upload(std::vector<std::uint8_t>(3 * 4, 9));
  ASSERT_EQ(dev.call<31>(di, marks, 4u, 2u, 3u), 0);
  EXPECT_EQ(dev.download<std::uint8_t>(marks, 12),
            (std::vector<std::uint8_t>{0, 1, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace quillet::packs::cuda
