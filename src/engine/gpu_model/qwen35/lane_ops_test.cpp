// The batch lane's operations one by one on a tiny real model: the chunked
// prefill queue, the sampled step and its host rows, the decode pipe, long
// prompts past the conv staging, and the width inputs of a loaded model.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/gpu_model/qwen35/batch_step.hpp"
#include "engine/gpu_model/qwen35/mixed.hpp"
#include "engine/gpu_model/qwen35/pipe.hpp"
#include "engine/gpu_model/qwen35/sampled.hpp"
#include "engine/gpu_model/qwen35/test_support.hpp"
#include "engine/gpu_model/qwen35/width.hpp"
#include "engine/knobs.hpp"
#include "testing/scoped_env.hpp"

namespace quillet::engine::gpu_model::qwen35::test {
namespace {

using LaneOps = Qwen35Test;

std::uint32_t argmax(std::span<const float> row) {
  return static_cast<std::uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

TEST_F(LaneOps, PrefillQueueRefusalsAndBudget) {
  LaneFixture l;
  load_with_lane(l, false, testing::Qwen35Storage::Q8_0);
  Qwen35Model& m = *l.model;
  const auto vocab = static_cast<std::uint32_t>(m.dims.vocab);
  const auto a = prompt_tokens(40, vocab, 1), b = prompt_tokens(25, vocab, 2);
  const std::vector<std::uint32_t> too_long(m.dims.max_ctx + 1, 1), empty;
  struct Case {
    const char* name;
    std::uint64_t slot;
    std::span<const std::uint32_t> prompt;
    std::string want;
  };
  ASSERT_TRUE(qwen35_prefill_begin(m, 0, a).has_value());
  const Case cases[] = {
      {"slot past the width", 4, b, "batch size 5 exceeds max_batch 4"},
      {"empty prompt", 1, empty, "prompt length 0 exceeds context window 256"},
      {"longer than the context", 1, too_long, "prompt length 257 exceeds context window 256"},
      {"slot already queued", 0, b, "slot already has a chunked prefill in flight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = qwen35_prefill_begin(m, c.slot, c.prompt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.want);
  }
  ASSERT_TRUE(qwen35_prefill_begin(m, 1, b).has_value());
  ASSERT_EQ(m.prefill_queue.size(), 2u);

  // Budget 0 still takes the head prompt, whole; the next tick the other.
  auto first = qwen35_mixed_step(m, 0);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].slot, 0u);
  EXPECT_EQ((*first)[0].prompt_positions, a.size());
  EXPECT_EQ(m.batch->slot_len[0], a.size());
  // The queued prefill gives what the whole-prompt slot prefill gives.
  auto direct = qwen35_prefill_slot(m, 2, a);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ((*first)[0].logits, *direct);
  auto second = qwen35_mixed_step(m, 1 << 20);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].slot, 1u);
  EXPECT_TRUE(m.prefill_queue.empty());
  EXPECT_TRUE(qwen35_mixed_step(m, 100)->empty());

  // A slot the loop no longer holds loses its queued prompt at the next tick top.
  ASSERT_TRUE(qwen35_prefill_begin(m, 2, b).has_value());
  const std::vector<std::uint8_t> live{1, 1, 0, 1};
  m.release_idle_slots(live);
  EXPECT_TRUE(m.prefill_queue.empty());
  EXPECT_TRUE(qwen35_prefill_begin(m, 2, b).has_value());
  EXPECT_TRUE(qwen35_abort_prefill(m, 2));

  // Abort: the queued prompt and its slot's pages go; a second abort finds nothing.
  ASSERT_TRUE(qwen35_prefill_begin(m, 3, b).has_value());
  EXPECT_TRUE(qwen35_abort_prefill(m, 3));
  EXPECT_FALSE(qwen35_abort_prefill(m, 3));
  EXPECT_TRUE(m.prefill_queue.empty());
  EXPECT_TRUE(m.batch->slot_blocks[3].empty());
}

TEST_F(LaneOps, PrefillQueueCapacityFromTheSetting) {
  testing::ScopedEnv env("QUILLET_MAX_CHUNKS", "2");
  reset_env_u64_cache_for_tests();
  LaneFixture l;
  load_with_lane(l, false, testing::Qwen35Storage::Q8_0);
  const auto p = prompt_tokens(8, static_cast<std::uint32_t>(l.model->dims.vocab), 3);
  ASSERT_TRUE(qwen35_prefill_begin(*l.model, 0, p).has_value());
  ASSERT_TRUE(qwen35_prefill_begin(*l.model, 1, p).has_value());
  auto full = qwen35_prefill_begin(*l.model, 2, p);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().to_string(), "chunked prefill queue is full");
  reset_env_u64_cache_for_tests();
}

// Two twin pairs of slots: one pair steps through the sampled form, the
// other through the plain form, so every row can be checked against the
// same row's full logits.
TEST_F(LaneOps, SampledStepReadsBackOnlyHostRowsAndThePipeFollowsIt) {
  LaneFixture l;
  load_with_lane(l, false, testing::Qwen35Storage::Q8_0);
  Qwen35Model& m = *l.model;
  const auto vocab = static_cast<std::uint32_t>(m.dims.vocab);
  const auto p = prompt_tokens(21, vocab, 4), q = prompt_tokens(37, vocab, 5);
  for (std::uint64_t s : {0, 2}) ASSERT_TRUE(qwen35_prefill_slot(m, s, p).has_value());
  for (std::uint64_t s : {1, 3}) ASSERT_TRUE(qwen35_prefill_slot(m, s, q).has_value());

  std::vector<std::uint64_t> sampled_slots{0, 1}, plain_slots{2, 3};
  std::vector<std::uint32_t> tokens{7, 9};
  const std::vector<RowPlan> plans{RowPlan{RowPlan::kGreedy, {}}, RowPlan{RowPlan::kHost, {}}};
  auto sampled = qwen35_decode_batch_sampled(m, sampled_slots, tokens, plans);
  auto plain = qwen35_decode_batch(m, plain_slots, tokens);
  ASSERT_TRUE(sampled.has_value()) << sampled.error().to_string();
  ASSERT_TRUE(plain.has_value());
  const std::span<const float> row0(plain->data(), vocab), row1(plain->data() + vocab, vocab);
  EXPECT_EQ(sampled->ids[0], argmax(row0));
  ASSERT_EQ(sampled->host_rows.size(), 1u);
  EXPECT_EQ(sampled->host_rows[0].row, 1u);
  EXPECT_TRUE(std::equal(row1.begin(), row1.end(), sampled->host_rows[0].logits.begin()));

  // Three pipe ticks on slots 0 and 1 against three sampled steps on 2 and 3.
  RowPlan warm{RowPlan::kTemperature, {}};
  warm.set_f(0, 1.25f);
  std::vector<std::vector<RowPlan>> ticks;
  for (float u : {0.2f, 0.6f, 0.9f}) {
    warm.set_f(1, u);
    ticks.push_back({RowPlan{RowPlan::kGreedy, {}}, warm});
  }
  std::vector<std::uint64_t> positions{m.batch->slot_len[0], m.batch->slot_len[1]};
  std::vector<std::uint32_t> twin_tokens{sampled->ids[0], argmax(row1)};
  ASSERT_TRUE(qwen35_pipe_begin(m, twin_tokens, positions, std::nullopt, ticks[0]).has_value());
  std::vector<std::vector<std::uint32_t>> piped;
  for (std::size_t t = 1; t < ticks.size(); ++t) {
    auto ids = qwen35_pipe_next(m, ticks[t]);
    ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
    piped.push_back(*ids);
  }
  auto last = qwen35_pipe_drain(m);
  ASSERT_TRUE(last.has_value());
  piped.push_back(*last);
  EXPECT_FALSE(qwen35_pipe_drain(m).has_value());
  for (std::size_t t = 0; t < ticks.size(); ++t) {
    auto step = qwen35_decode_batch_sampled(m, plain_slots, twin_tokens, ticks[t]);
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->ids, piped[t]) << "tick " << t;
    twin_tokens = step->ids;
  }
  EXPECT_EQ(m.batch->slot_len[0], m.batch->slot_len[2]);

  // A position that disagrees with the slot is refused before any work.
  std::vector<std::uint64_t> wrong{positions[0], positions[1]};
  auto refused = qwen35_pipe_begin(m, twin_tokens, wrong, std::nullopt, ticks[0]);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(m.decode_pipe.has_value());
}

TEST_F(LaneOps, WidthInputsOfALoadedModel) {
  LaneFixture l;
  load_with_lane(l, false, testing::Qwen35Storage::Q8_0);
  Qwen35Model& m = *l.model;
  const Qwen35Dims& d = m.dims;
  std::uint64_t n_dn = 0;
  for (std::uint32_t i = 0; i < d.main_blocks; ++i) n_dn += d.full_attention(i) ? 0 : 1;
  ASSERT_GT(n_dn, 0u);
  const WidthInputs in = width_inputs(m, 12, 5ull << 30);
  EXPECT_EQ(in.requested, 12u);
  EXPECT_EQ(in.free_vram, std::optional<std::uint64_t>(5ull << 30));
  EXPECT_EQ(in.state_elems, n_dn * (std::uint64_t{d.d_state} * d.d_state * d.n_v_heads +
                                    std::uint64_t{d.conv_kernel - 1} * d.conv_channels));
  EXPECT_EQ(in.vocab, d.vocab);
  EXPECT_EQ(in.blocks_per_slot, d.max_ctx / 16);
  EXPECT_EQ(in.block_bytes, 16ull * d.n_head_kv * d.head_dim * 2);
  EXPECT_EQ(in.n_attn, d.main_blocks - n_dn);
  EXPECT_EQ(in.conv_stage_elems, (8192ull + d.conv_kernel - 1) * d.conv_channels);
  EXPECT_EQ(in.cap0, 8u);
  EXPECT_FALSE(in.spec_on);
  EXPECT_FALSE(in.no_clamp);
  {
    testing::ScopedEnv env("QUILLET_NO_WIDTH_CLAMP", "1");
    EXPECT_TRUE(width_inputs(m, 12, std::nullopt).no_clamp);
  }
  m.set_kv_element_kind(1);
  EXPECT_EQ(width_inputs(m, 12, std::nullopt).block_bytes, 16ull * d.n_head_kv * d.head_dim);
}

TEST_F(LaneOps, EnableBatchBuildsTheElectedWidthAndRefusesWidthZero) {
  LaneFixture l;
  load_with_lane(l, false, testing::Qwen35Storage::Q8_0);
  Qwen35Model& m = *l.model;
  auto w = m.enable_batch(6);
  ASSERT_TRUE(w.has_value()) << w.error().to_string();
  EXPECT_EQ(*w, 6u);
  EXPECT_EQ(m.batch->max_batch, 6u);
  EXPECT_GT(m.batch->ckpt_count, 0u);
  EXPECT_GE(m.batch->pool->page_count(), 6 * m.batch->blocks_per_slot);
  EXPECT_FALSE(m.enable_batch(0).has_value());
}

// A prompt longer than one pass of the DeltaNet conv staging is prefilled in
// several passes and decodes on from there.
TEST_F(LaneOps, PromptLongerThanTheConvStagingIsPrefilledInPasses) {
  testing::TempDir dir;
  const auto path = testing::write_qwen35_fixture(testing::qwen35_tiny(false, testing::Qwen35Storage::Q8_0),
                                                  dir / "m.gguf");
  auto loaded = load_path(path, 8320);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  Qwen35Model& m = **loaded;
  ASSERT_TRUE(build_batch_lane(m, LaneShape{1, 8320 / 16, 0}).has_value());
  const auto prompt = prompt_tokens(8300, static_cast<std::uint32_t>(m.dims.vocab), 9);
  auto logits = qwen35_prefill_slot(m, 0, prompt);
  ASSERT_TRUE(logits.has_value()) << logits.error().to_string();
  EXPECT_EQ(m.batch->slot_len[0], 8300u);
  std::vector<std::uint64_t> slots{0};
  std::vector<std::uint32_t> next{argmax(*logits)};
  EXPECT_TRUE(qwen35_decode_batch(m, slots, next).has_value());
}

}  // namespace
}  // namespace quillet::engine::gpu_model::qwen35::test
