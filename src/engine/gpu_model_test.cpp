#include "engine/gpu_model.hpp"

#include <gtest/gtest.h>

namespace quillet::engine {
namespace {

// Implements only the required operations; forward_token returns a row
// holding the token and fails on token 99.
class MinimalModel : public GpuModel {
 public:
  int forward_calls = 0;
  void reset() override {}
  StepResult<Logits> forward_token(TokenId token) override {
    ++forward_calls;
    if (token == 99) return std::unexpected(StepError::message("bad token"));
    return Logits{static_cast<float>(token)};
  }
  std::size_t vocab_size() const override { return 1; }
  std::uint64_t max_context() const override { return 64; }
  StepResult<std::uint64_t> enable_batch(std::uint64_t rows) override { return rows; }
  std::optional<std::uint64_t> optional_count() const override { return std::nullopt; }
  std::optional<std::uint64_t> resident_bytes() const override { return std::nullopt; }
  StepResult<Logits> decode_batch(std::span<const SlotId>, std::span<const TokenId>) override {
    return Logits{};
  }
  StepResult<SampledRows> decode_batch_sampled(std::span<const TokenId>, std::span<const SlotId>,
                                               std::span<const RowPlan>) override {
    return SampledRows{};
  }
  StepResult<Logits> prefill_slot(SlotId slot, std::span<const TokenId>) override {
    if (slot == 2) return std::unexpected(StepError::pool_exhausted());
    return Logits{static_cast<float>(slot)};
  }
  void release_idle_slots(std::span<const std::uint8_t>) override {}
  std::optional<std::uint64_t> kv_free_pages() const override { return 0; }
  StepResult<void> prefill_begin(SlotId, std::span<const TokenId>) override { return {}; }
  StepResult<TickResult> forward_mixed_sampled(std::span<const DecodeRow>, std::uint64_t budget,
                                               std::span<const RowPlan>) override {
    TickResult r;
    r.decode_tokens = {static_cast<TokenId>(budget)};
    return r;
  }
};

TEST(GpuModelDefaults, CapabilityQueries) {
  MinimalModel m;
  EXPECT_TRUE(m.sampler_kernel_present());
  EXPECT_TRUE(m.chunked_prefill_enabled());
  EXPECT_TRUE(m.pipe_idle());
  for (bool flag : {m.spec_enabled(), m.device_sampling_available(), m.device_ngram_ban(),
                    m.has_overlap_pipe(), m.spec_sampled_available(), m.spec_sampled_available_b(),
                    m.topk_sampling_available(), m.topp_sampling_available(), m.draft_unsynced_ok(),
                    m.sync_short_history_ok(), m.spec_round_launch_b_enabled(),
                    m.spec_pipe_enabled({}), m.multimodal_ready(), m.batch_prefill_fits(1),
                    m.chunked_multimodal_ready(), m.vision_front_pending(), m.abort_prefill(0)}) {
    EXPECT_FALSE(flag);
  }
  EXPECT_EQ(m.spec_live_rows_max(), kNoRowLimit);
  EXPECT_EQ(m.pool_used_bytes(), std::nullopt);
  EXPECT_EQ(m.spec_draft_cap(), std::nullopt);
  EXPECT_EQ(m.vision_geometry(), std::nullopt);
  EXPECT_EQ(m.take_slot_state(0), 0u);
  EXPECT_EQ(m.kv_tier_stats(), nullptr);
  EXPECT_EQ(m.tier_restore(0, {}).value(), false);
  EXPECT_TRUE(m.run_vision_front().empty());
}

TEST(GpuModelDefaults, UnsupportedLaunchesFailWithTheirTexts) {
  MinimalModel m;
  auto text = [](const auto& result) { return result.error().to_string(); };
  EXPECT_EQ(text(m.decode_pipe_begin({}, {}, {})), "generation failed: pipelined decode not supported");
  EXPECT_EQ(text(m.decode_pipe_next({})), "generation failed: pipelined decode not supported");
  EXPECT_EQ(text(m.decode_pipe_drain()), "generation failed: pipelined decode not supported");
  EXPECT_EQ(text(m.decode_pipe_begin_mapped({}, {}, {}, {})),
            "generation failed: slot-mapped pipelined decode not supported");
  EXPECT_EQ(text(m.unified_span_launch(1, {})), "generation failed: unified span launch not supported");
  EXPECT_EQ(text(m.unified_span_finish()), "generation failed: unified span finish not supported");
  EXPECT_EQ(text(m.spec_pipe_launch()), "generation failed: spec pipe not supported");
  EXPECT_EQ(text(m.spec_pipe_drain()), "generation failed: spec pipe not supported");
  EXPECT_EQ(text(m.forward_mixed_spec_finish()), "generation failed: no mixed spec round in flight");
  EXPECT_EQ(text(m.forward_mixed({}, 1)), "generation failed: mixed decode+prefill not supported");
  EXPECT_EQ(text(m.prefill_begin_multimodal(0, {})),
            "generation failed: multimodal slot prefill not supported");
  // "Nothing" answers succeed without a value.
  EXPECT_EQ(m.spec_round({}).value(), std::nullopt);
  EXPECT_EQ(m.spec_round_finish().value(), std::nullopt);
  EXPECT_EQ(m.spec_round_launch({}, 0, {}).value(), false);
  EXPECT_EQ(m.forward_mixed_spec_launch({}, 0, {}, {}).value(), false);
  EXPECT_EQ(m.prefill_multimodal({}).value(), std::nullopt);
}

TEST(GpuModelDefaults, SerialPrefillFeedsTokensInOrder) {
  MinimalModel m;
  std::vector<TokenId> prompt = {5, 6, 7};
  EXPECT_EQ(m.prefill(prompt).value(), (Logits{7.0f}));
  EXPECT_EQ(m.forward_calls, 3);

  MinimalModel failing;
  std::vector<TokenId> bad = {5, 99, 7};
  EXPECT_EQ(failing.prefill(bad).error(), StepError::message("bad token"));
  EXPECT_EQ(failing.forward_calls, 2);  // the third token is never fed
  EXPECT_TRUE(failing.prefill({}).value().empty());
}

TEST(GpuModelDefaults, ListOperations) {
  MinimalModel m;
  std::vector<GpuModel::SlotPrompt> ok = {{0, {1}}, {1, {2}}};
  EXPECT_EQ(m.prefill_slots(ok).value(), (std::vector<Logits>{{0.0f}, {1.0f}}));
  std::vector<GpuModel::SlotPrompt> bad = {{0, {1}}, {2, {2}}, {1, {3}}};
  EXPECT_EQ(m.prefill_slots(bad).error().kind(), StepError::Kind::PoolExhausted);

  std::vector<GpuModel::SlotMultimodal> mm(2);
  mm[0].slot = 4;
  mm[1].slot = 1;
  auto answers = m.prefill_multimodal_slots(mm);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].slot, 4u);
  EXPECT_EQ(answers[1].slot, 1u);
  EXPECT_EQ(answers[1].result.error().text(), "multimodal slot prefill not supported");
  auto begun = m.prefill_begin_multimodal_slots(mm);
  ASSERT_EQ(begun.size(), 2u);
  EXPECT_EQ(begun[0].slot, 4u);
  EXPECT_EQ(std::get<StepError>(begun[0].answer).text(), "chunked multimodal prefill not supported");

  // The chunked form falls back to forward_mixed_sampled, ignoring chunks.
  std::vector<PrefillChunk> chunks = {{0, 0, 16}};
  EXPECT_EQ(m.forward_mixed_sampled_chunks({}, 77, {}, chunks).value().decode_tokens,
            (std::vector<TokenId>{77}));
}

}  // namespace
}  // namespace quillet::engine
