// The slot prefill with prefix reuse and DeltaNet checkpoints.
#include <gtest/gtest.h>

#include "engine/gpu_model/qwen35/prefix.hpp"
#include "engine/gpu_model/qwen35/test_support.hpp"

namespace quillet::engine::gpu_model::qwen35::test {
namespace {

using testing::Qwen35Storage;

// Prompt passes quantise activations to 8 bits before every product.
constexpr double kPromptTolerance = 0.04;

class SlotPrefill : public Qwen35Test,
                    public ::testing::WithParamInterface<std::pair<bool, Qwen35Storage>> {};

TEST_P(SlotPrefill, LastRowFollowsTheReference) {
  const auto [moe, storage] = GetParam();
  LaneFixture l;
  load_with_lane(l, moe, storage);
  auto ref = testing::Qwen35Reference::open(l.path);
  ASSERT_TRUE(ref.has_value()) << ref.error();
  const std::size_t V = l.model->vocab_size();
  // Prompts on both sides of the checkpoint threshold, in two slots.
  for (std::size_t n : {1u, 20u, 64u}) {
    const auto prompt = prompt_tokens(n, static_cast<std::uint32_t>(V), static_cast<std::uint32_t>(n));
    auto got = l.model->prefill_slot(n == 64 ? 2 : 1, prompt);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    const auto want = ref->prefill_all(prompt);
    ref->reset();
    EXPECT_LT(rel_err(*got, std::span(want).subspan((n - 1) * V, V)), kPromptTolerance) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SlotPrefill,
                         ::testing::Values(std::pair{false, Qwen35Storage::Q8_0}, std::pair{false, Qwen35Storage::F16},
                                           std::pair{false, Qwen35Storage::Q4K}, std::pair{true, Qwen35Storage::Q8_0},
                                           std::pair{true, Qwen35Storage::Q4K}));

class PrefixReuse : public Qwen35Test {};

TEST_F(PrefixReuse, CheckpointedPrefixGivesTheColdRunsLogits) {
  LaneFixture l;
  load_with_lane(l, false, Qwen35Storage::Q8_0);
  Qwen35Model& m = *l.model;
  const auto V = static_cast<std::uint32_t>(m.vocab_size());
  const auto first = prompt_tokens(64, V, 11);
  auto second = first;  // the same 48 tokens, another ending
  const auto tail = prompt_tokens(16, V, 12);
  std::copy(tail.begin(), tail.end(), second.begin() + 48);

  // A cold run of the second prompt on a fresh lane.
  ASSERT_TRUE(build_batch_lane(m, LaneShape{4, 96, 16}).has_value());
  auto cold = m.prefill_slot(1, second);
  ASSERT_TRUE(cold.has_value()) << cold.error().to_string();
  EXPECT_EQ(m.take_slot_state(1), 0u);

  // The first prompt leaves checkpoints at 32 and 48; the second restores 48.
  ASSERT_TRUE(build_batch_lane(m, LaneShape{4, 96, 16}).has_value());
  ASSERT_TRUE(m.prefill_slot(0, first).has_value());
  EXPECT_EQ(m.take_slot_state(0), 0u);
  auto warm = m.prefill_slot(1, second);
  ASSERT_TRUE(warm.has_value()) << warm.error().to_string();
  EXPECT_EQ(m.take_slot_state(1), 48u);
  EXPECT_EQ(m.take_slot_state(1), 0u);  // handed out once
  EXPECT_EQ(*warm, *cold);

  // The same prompt again reuses up to its last checkpoint, never all of it.
  auto again = m.prefill_slot(2, first);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(m.take_slot_state(2), 48u);
}

TEST_F(PrefixReuse, CachedPagesWithoutACheckpointAreNotReused) {
  LaneFixture l;
  load_with_lane(l, false, Qwen35Storage::Q8_0);
  Qwen35Model& m = *l.model;
  const auto V = static_cast<std::uint32_t>(m.vocab_size());
  // 47 tokens: two pages cached, no checkpoint (prompts under 48 get none).
  const auto first = prompt_tokens(47, V, 21);
  ASSERT_TRUE(m.prefill_slot(0, first).has_value());
  auto second = prompt_tokens(64, V, 22);
  std::copy(first.begin(), first.begin() + 32, second.begin());
  auto got = m.prefill_slot(1, second);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(m.take_slot_state(1), 0u);

  ASSERT_TRUE(build_batch_lane(m, LaneShape{4, 96, 16}).has_value());
  auto cold = m.prefill_slot(1, second);
  ASSERT_TRUE(cold.has_value());
  EXPECT_EQ(*got, *cold);
}

TEST(CheckpointPositions, FollowThePromptLength) {
  struct Case {
    std::uint64_t n, stride;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {47, 16, {0, 0}}, {48, 16, {16, 32}}, {100, 16, {80, 96}}, {100, 64, {0, 64}}, {64, 16, {32, 48}},
  };
  for (const Case& c : cases) EXPECT_EQ(checkpoint_candidates(c.n, c.stride), c.want) << c.n;
}

}  // namespace
}  // namespace quillet::engine::gpu_model::qwen35::test
