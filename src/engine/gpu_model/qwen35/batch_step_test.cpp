// The batch lane's decode step: several slots decoding together.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/gpu_model/qwen35/batch_step.hpp"
#include "engine/gpu_model/qwen35/prefix.hpp"
#include "engine/gpu_model/qwen35/test_support.hpp"

namespace quillet::engine::gpu_model::qwen35::test {
namespace {

using testing::Qwen35Storage;

// Batched rows quantise activations to 8 bits before every product, as the
// prompt pass does.
constexpr double kTolerance = 0.04;

std::uint32_t argmax(std::span<const float> row) {
  return static_cast<std::uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// Four slots with prompts of different lengths (one ends on a page boundary,
// so its first decoded token opens a page), then greedy steps: three with
// all four rows, three with two rows in reversed slot order.
struct BatchRun {
  std::vector<std::vector<std::uint32_t>> seqs;           // prompt + fed tokens per slot
  std::vector<std::size_t> prompt_len;
  std::vector<std::vector<std::vector<float>>> step_logits;  // per slot, per decoded token
};

BatchRun run_batched(Qwen35Model& m) {
  const auto V = static_cast<std::uint32_t>(m.vocab_size());
  BatchRun run;
  const std::size_t lens[4] = {5, 17, 33, 48};
  std::vector<std::uint32_t> next(4);
  for (std::size_t s = 0; s < 4; ++s) {
    run.seqs.push_back(prompt_tokens(lens[s], V, static_cast<std::uint32_t>(40 + s)));
    run.prompt_len.push_back(lens[s]);
    auto logits = m.prefill_slot(s, run.seqs[s]);
    EXPECT_TRUE(logits.has_value()) << logits.error().to_string();
    if (!logits) return run;
    next[s] = argmax(*logits);
  }
  run.step_logits.resize(4);
  const std::vector<std::vector<std::size_t>> steps = {{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3},
                                                       {3, 1},       {3, 1},       {3, 1}};
  for (const auto& slots : steps) {
    std::vector<std::uint32_t> toks;
    for (std::size_t s : slots) {
      toks.push_back(next[s]);
      run.seqs[s].push_back(next[s]);
    }
    auto logits = m.decode_batch(slots, toks);
    EXPECT_TRUE(logits.has_value()) << logits.error().to_string();
    if (!logits) return run;
    EXPECT_EQ(logits->size(), slots.size() * V);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      std::vector<float> row(logits->begin() + i * V, logits->begin() + (i + 1) * V);
      next[slots[i]] = argmax(row);
      run.step_logits[slots[i]].push_back(std::move(row));
    }
  }
  return run;
}

class BatchedDecode : public Qwen35Test,
                      public ::testing::WithParamInterface<std::pair<bool, Qwen35Storage>> {};

TEST_P(BatchedDecode, EveryRowFollowsItsOwnSequence) {
  const auto [moe, storage] = GetParam();
  LaneFixture l;
  load_with_lane(l, moe, storage);
  auto ref = testing::Qwen35Reference::open(l.path);
  ASSERT_TRUE(ref.has_value()) << ref.error();
  const std::size_t V = l.model->vocab_size();
  const BatchRun run = run_batched(*l.model);
  ASSERT_EQ(run.step_logits.size(), 4u);
  for (std::size_t s = 0; s < 4; ++s) {
    ref->reset();
    const auto want = ref->prefill_all(run.seqs[s]);
    ASSERT_EQ(run.step_logits[s].size(), s == 0 || s == 2 ? 3u : 6u);
    for (std::size_t j = 0; j < run.step_logits[s].size(); ++j) {
      const std::span<const float> w = std::span(want).subspan((run.prompt_len[s] + j) * V, V);
      const auto& got = run.step_logits[s][j];
      EXPECT_LT(rel_err(got, w), kTolerance) << "slot " << s << " step " << j;
      // Greedy tokens agree wherever the reference's choice is clear.
      std::vector<float> sorted(w.begin(), w.end());
      std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
      const float scale = std::max(std::fabs(sorted.front()), std::fabs(*std::min_element(w.begin(), w.end())));
      if (sorted[0] - sorted[1] > 2 * kTolerance * scale) {
        EXPECT_EQ(argmax(got), argmax(w)) << "slot " << s << " step " << j;
      }
    }
  }
  // One captured step per row count.
  std::vector<std::uint64_t> keys;
  for (const auto& [rows, graph] : l.model->batch->step_graphs) keys.push_back(rows);
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{2, 4}));
  // Every slot's pages cover its tokens and nothing more.
  for (std::size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(l.model->batch->slot_len[s], run.seqs[s].size()) << s;
    EXPECT_EQ(l.model->batch->slot_blocks[s].size(), (run.seqs[s].size() + 15) / 16) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BatchedDecode,
                         ::testing::Values(std::pair{false, Qwen35Storage::Q8_0}, std::pair{false, Qwen35Storage::F16},
                                           std::pair{false, Qwen35Storage::Q4K}, std::pair{true, Qwen35Storage::Q8_0},
                                           std::pair{true, Qwen35Storage::Q4K}));

class BatchStep : public Qwen35Test {};

TEST_F(BatchStep, GraphReplayEqualsTheRecordingRunDirectly) {
  LaneFixture l;
  load_with_lane(l, false, Qwen35Storage::Q8_0);
  const BatchRun captured = run_batched(*l.model);
  ASSERT_TRUE(build_batch_lane(*l.model, LaneShape{4, 96, 16}).has_value());
  set_uncaptured_batch_step_for_testing(true);
  const BatchRun direct = run_batched(*l.model);
  set_uncaptured_batch_step_for_testing(false);
  EXPECT_TRUE(l.model->batch->step_graphs.empty());
  EXPECT_EQ(captured.seqs, direct.seqs);
  EXPECT_EQ(captured.step_logits, direct.step_logits);
}

TEST_F(BatchStep, RefusesMalformedStepsWithoutTouchingTheSlots) {
  LaneFixture l;
  load_with_lane(l, false, Qwen35Storage::Q8_0);
  Qwen35Model& m = *l.model;
  const auto V = static_cast<std::uint32_t>(m.vocab_size());
  ASSERT_TRUE(m.prefill_slot(0, prompt_tokens(8, V, 3)).has_value());
  ASSERT_TRUE(m.prefill_slot(1, prompt_tokens(9, V, 4)).has_value());
  struct Case {
    const char* name;
    std::vector<std::size_t> slots;
    std::vector<std::uint32_t> tokens;
  };
  const Case cases[] = {
      {"no rows", {}, {}},
      {"fewer tokens than slots", {0, 1}, {1}},
      {"slot beyond the width", {0, 4}, {1, 2}},
      {"one slot twice", {1, 1}, {1, 2}},
      {"more rows than the width", {0, 1, 2, 3, 0}, {1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    auto r = m.decode_batch(c.slots, c.tokens);
    EXPECT_FALSE(r.has_value()) << c.name;
  }
  EXPECT_EQ(m.batch->slot_len[0], 8u);
  EXPECT_EQ(m.batch->slot_len[1], 9u);
  auto ok = m.decode_batch(std::vector<std::size_t>{1, 0}, std::vector<std::uint32_t>{1, 2});
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(m.batch->slot_len[0], 9u);
  EXPECT_EQ(m.batch->slot_len[1], 10u);
}

TEST_F(BatchStep, FullSlotAndMissingLaneAreRefused) {
  LaneFixture l;
  testing::TempDir dir;
  const auto path = testing::write_qwen35_fixture(testing::qwen35_tiny(false, Qwen35Storage::Q8_0), dir / "m.gguf");
  auto m = load_path(path, 32);
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  Qwen35Model& model = **m;
  auto none = model.decode_batch(std::vector<std::size_t>{0}, std::vector<std::uint32_t>{1});
  ASSERT_FALSE(none.has_value());
  ASSERT_TRUE(build_batch_lane(model, LaneShape{2, 8, 0}).has_value());
  const auto V = static_cast<std::uint32_t>(model.vocab_size());
  ASSERT_TRUE(model.prefill_slot(0, prompt_tokens(31, V, 5)).has_value());
  const std::vector<std::size_t> slot{0};
  ASSERT_TRUE(model.decode_batch(slot, std::vector<std::uint32_t>{1}).has_value());  // position 31, the last
  auto full = model.decode_batch(slot, std::vector<std::uint32_t>{1});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(model.batch->slot_len[0], 32u);
}

}  // namespace
}  // namespace quillet::engine::gpu_model::qwen35::test
