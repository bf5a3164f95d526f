// The CPU fake model serve-loop tests drive.
#include "testing/fake_model.hpp"

#include <gtest/gtest.h>

namespace quillet::engine {
namespace {

using testing::FakeModel;

std::vector<TokenId> prompt_of(std::size_t n, TokenId start = 1) {
  std::vector<TokenId> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<TokenId>((start + i) % 32);
  return p;
}

TEST(FakeModel, SerialLaneFollowsTheScript) {
  FakeModel m;
  auto logits = m.prefill(prompt_of(3));
  ASSERT_TRUE(logits.has_value());
  EXPECT_EQ(std::max_element(logits->begin(), logits->end()) - logits->begin(), 4);
  m.fail_next("forward_token", StepError::out_of_memory());
  EXPECT_EQ(m.forward_token(1).error().kind(), StepError::Kind::OutOfMemory);
  EXPECT_TRUE(m.forward_token(1).has_value());
}

TEST(FakeModel, BatchLaneNeedsEnableBatch) {
  FakeModel m;
  EXPECT_EQ(m.prefill_slot(0, prompt_of(4)).error().to_string(),
            "generation failed: batch not enabled \u2014 call enable_batch first");
  EXPECT_EQ(m.enable_batch(64).value(), 8u);
  EXPECT_TRUE(m.prefill_slot(0, prompt_of(4)).has_value());
}

TEST(FakeModel, PrefixCacheReuseAndRelease) {
  FakeModel m;
  ASSERT_TRUE(m.enable_batch(2).has_value());
  auto p = prompt_of(40);
  ASSERT_TRUE(m.prefill_slot(0, p).has_value());
  EXPECT_EQ(m.take_slot_state(0), 0u);
  ASSERT_TRUE(m.prefill_slot(1, p).has_value());
  EXPECT_EQ(m.take_slot_state(1), 32u);
  EXPECT_EQ(m.take_slot_state(1), 0u);
  const std::uint64_t free_before = *m.kv_free_pages();
  std::vector<std::uint8_t> live = {1, 0};
  m.release_idle_slots(live);
  EXPECT_EQ(*m.kv_free_pages(), free_before + 1);  // slot 1's own last page; cached pages stay
  auto decoded = m.decode_batch_sampled(std::vector<TokenId>{5}, std::vector<SlotId>{0},
                                        std::vector<RowPlan>{RowPlan{RowPlan::kGreedy, {}}});
  EXPECT_EQ(decoded.value().ids, (std::vector<TokenId>{6}));
  EXPECT_TRUE(decoded->host_rows.empty());
}

TEST(FakeModel, ChunkedPrefillCompletesInMixedTicks) {
  FakeModel m;
  ASSERT_TRUE(m.enable_batch(2).has_value());
  ASSERT_TRUE(m.prefill_begin(1, prompt_of(20)).has_value());
  auto first = m.forward_mixed_sampled({}, 16, {});
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->completed.empty());
  auto second = m.forward_mixed_sampled({}, 16, {});
  ASSERT_EQ(second->completed.size(), 1u);
  EXPECT_EQ(second->completed[0].slot, 1u);
  EXPECT_EQ(second->completed[0].prompt_positions, 20u);
  EXPECT_EQ(second->completed[0].token, 21u);
  EXPECT_EQ(second->completed[0].plan_kind, RowPlan::kGreedy);
  ASSERT_TRUE(m.prefill_begin(0, prompt_of(20, 9)).has_value());
  EXPECT_TRUE(m.abort_prefill(0));
  EXPECT_FALSE(m.abort_prefill(0));
}

TEST(FakeModel, PoolExhaustionIsReported) {
  FakeModel::Options options;
  options.kv_pages = 2;
  options.prefix_cache = false;
  FakeModel m(options);
  ASSERT_TRUE(m.enable_batch(2).has_value());
  EXPECT_EQ(m.prefill_slot(0, prompt_of(40)).error().kind(), StepError::Kind::PoolExhausted);

  // Two rows each on the last token of a page: the second row finds no page
  // and neither row advances.
  FakeModel::Options small;
  small.kv_pages = 3;
  small.prefix_cache = false;
  FakeModel two(small);
  ASSERT_TRUE(two.enable_batch(2).has_value());
  ASSERT_TRUE(two.prefill_slot(0, prompt_of(16)).has_value());
  ASSERT_TRUE(two.prefill_slot(1, prompt_of(32)).has_value());
  std::vector<SlotId> slots = {0, 1};
  std::vector<TokenId> tokens = {3, 4};
  EXPECT_EQ(two.decode_batch(slots, tokens).error().kind(), StepError::Kind::PoolExhausted);
  EXPECT_EQ(two.slot_context(0).size(), 16u);
  EXPECT_EQ(two.slot_context(1).size(), 32u);
}

}  // namespace
}  // namespace quillet::engine
