#pragma once
// `GpuModel`: the one interface through which the engine thread drives a
// loaded model. Every family implements the operations it supports; every
// optional operation has a default body here, so the serve loop asks the
// capability queries before it takes an optional path.
//
// Operations are declared in their slot order (the number in each comment).
// Only the engine thread calls them; implementations take no locks.
//
// Contract with the serve loop:
// - The start-up queries (spec_live_rows_max, sampler_kernel_present,
//   device_sampling_available, device_ngram_ban, chunked_prefill_enabled,
//   spec_enabled, multimodal_ready) must not change after enable_batch.
// - Batch-lane operations before enable_batch fail with the model error
//   "batch not enabled — call enable_batch first", carried as a Message.
// - An operation failing with PoolExhausted leaves the lane consistent:
//   rows that were not served keep their state.
// - Every launch has its completion: decode_pipe_begin(_mapped), any number
//   of decode_pipe_next, one decode_pipe_drain; unified_span_launch then
//   unified_span_finish; spec_round_launch(_b) then spec_round_finish;
//   forward_mixed_spec_launch answering true then forward_mixed_spec_finish;
//   spec_pipe_launch then spec_pipe_drain.
// - abort_prefill frees the slot for reuse at once.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/model_error.hpp"
#include "engine/row_plan.hpp"

namespace quillet::engine {

using SlotId = std::size_t;
using TokenId = std::uint32_t;
// One row of `vocab_size` logits, or several rows back to back.
using Logits = std::vector<float>;

// One segment of a multimodal prompt (text ids, image, audio, directives);
// defined by the multimodal input path.
struct MultimodalSegment;
using MultimodalPrompt = std::vector<std::shared_ptr<const MultimodalSegment>>;

// The KV tiers' own report record; defined by the tier code.
struct KvTierReport;

// A decode row: the slot and the token it feeds this step.
struct DecodeRow {
  SlotId slot = 0;
  TokenId token = 0;
};

// A prefill chunk of a mixed tick or unified span: `len` prompt tokens of
// `slot` starting at prompt position `start`.
struct PrefillChunk {
  SlotId slot = 0;
  std::uint64_t start = 0;
  std::uint64_t len = 0;
};

// A slot whose prefill finished in this tick: its prompt positions and
// either its last logits row or (sampled forms) the token the device
// sampled with the kind of the plan that sampled it.
struct PrefillCompletion {
  SlotId slot = 0;
  std::uint64_t prompt_positions = 0;
  Logits logits;                      // host forms
  std::optional<TokenId> token;       // sampled forms
  std::optional<std::int32_t> plan_kind;
};

// A decode row the host samples itself (its plan is kind 7): the row's index
// in the step and its logits.
struct HostRow {
  std::size_t row = 0;
  Logits logits;
};

// Result of a sampled decode step: one id per row, in row order (meaningful
// only for rows the device sampled), and the logits of the host rows only,
// in row order; the other rows' logits never leave the device.
struct SampledRows {
  std::vector<TokenId> ids;
  std::vector<HostRow> host_rows;
};

// Results of a mixed tick or a unified span: the decode rows' logits (host
// forms, rows back to back) or tokens (sampled forms, one per row, in row
// order, with the host rows' logits beside them), and the prefills that
// completed.
struct TickResult {
  Logits decode_logits;
  std::vector<TokenId> decode_tokens;
  std::vector<HostRow> decode_host_rows;
  std::vector<PrefillCompletion> completed;
};

// A speculative row: its slot, the last accepted token and its draft.
struct SpecRow {
  SlotId slot = 0;
  TokenId last_token = 0;
  std::vector<TokenId> draft;
};
// A row's armed speculative plan: its draft and the sampling plan of the
// verified positions.
struct SpecPlan {
  SlotId slot = 0;
  TokenId last_token = 0;
  std::vector<TokenId> draft;
  RowPlan plan;
};
// The per-row uniform draws of a sampled speculative round.
struct SpecVerifyDraws {
  SlotId slot = 0;
  float inv_temp = 0.0f;
  std::vector<float> uniforms;
};
// The outcome of a speculative round, one entry per row: the tokens taken
// (the accepted draft prefix followed by the target's own next token).
struct SpecRowOutcome {
  SlotId slot = 0;
  std::size_t drafted = 0;
  std::size_t accepted = 0;
  std::vector<TokenId> tokens;
};
struct SpecRoundResult {
  std::vector<SpecRowOutcome> rows;
  // The decode rows and prefills of a mixed speculative tick.
  TickResult mixed;
};

struct PrefillMultimodalResult {
  Logits logits;
  std::uint64_t positions = 0;
};

// Answer of a chunked multimodal prefill request for one slot.
struct MmQueued {};
struct MmStillEncoding {};
using MmBeginAnswer = std::variant<MmQueued, MmStillEncoding, StepError>;
struct MmBeginEntry {
  SlotId slot = 0;
  MmBeginAnswer answer;
};
struct MmSlotEntry {
  SlotId slot = 0;
  StepResult<PrefillMultimodalResult> result;
};

struct KvPoolStats {
  std::uint64_t total_pages = 0;
  std::uint64_t free_pages = 0;
  std::uint64_t cached_pages = 0;
};

struct VisionGeometry {
  std::uint64_t pixel_budget = 0;
  std::uint64_t patch_area = 0;
  std::uint64_t token_count = 0;
};

inline constexpr std::uint64_t kNoRowLimit = std::numeric_limits<std::uint64_t>::max();

class GpuModel {
 public:
  virtual ~GpuModel() = default;

  // --- identity, serial lane, limits
  /* 0 */ virtual void reset() = 0;
  /* 1 */ virtual StepResult<Logits> forward_token(TokenId token) = 0;
  /* 2 */ virtual std::size_t vocab_size() const = 0;
  /* 3 */ virtual std::uint64_t max_context() const = 0;
  // Builds the batch lane; gives the width granted.
  /* 4 */ virtual StepResult<std::uint64_t> enable_batch(std::uint64_t rows) = 0;
  /* 5 */ virtual bool spec_enabled() const { return false; }
  /* 6 */ virtual std::optional<std::uint64_t> optional_count() const = 0;
  /* 7 */ virtual std::optional<std::uint64_t> resident_bytes() const = 0;
  /* 8 */ virtual std::optional<std::uint64_t> pool_used_bytes() const { return std::nullopt; }

  // --- batch lane decode
  // Logits of all rows, one row of vocab_size values per row, in row order.
  /* 9 */ virtual StepResult<Logits> decode_batch(std::span<const SlotId> slots,
                                                  std::span<const TokenId> tokens) = 0;
  /* 10 */ virtual bool sampler_kernel_present() const { return true; }
  // Rows whose plan is kind 7 come back as host rows for the host sampler.
  /* 11 */ virtual StepResult<SampledRows> decode_batch_sampled(
      std::span<const TokenId> tokens, std::span<const SlotId> slots,
      std::span<const RowPlan> plans) = 0;
  /* 12 */ virtual bool device_sampling_available() const { return false; }
  /* 13 */ virtual std::optional<std::uint64_t> spec_draft_cap() const { return std::nullopt; }
  /* 14 */ virtual std::optional<std::uint64_t> spec_draft_depth() const { return std::nullopt; }
  /* 15 */ virtual bool device_ngram_ban() const { return false; }

  // --- pipelined decode
  /* 16 */ virtual StepResult<void> decode_pipe_begin(std::span<const TokenId> tokens,
                                                      std::span<const std::uint64_t> positions,
                                                      std::span<const RowPlan> plans);
  // Launches the next step; gives the previous step's tokens.
  /* 17 */ virtual StepResult<std::vector<TokenId>> decode_pipe_next(std::span<const RowPlan> plans);
  /* 18 */ virtual StepResult<std::vector<TokenId>> decode_pipe_drain();
  /* 19 */ virtual bool has_overlap_pipe() const { return false; }
  /* 20 */ virtual StepResult<void> decode_pipe_begin_mapped(std::span<const TokenId> tokens,
                                                             std::span<const SlotId> slots,
                                                             std::span<const std::uint64_t> positions,
                                                             std::span<const RowPlan> plans);

  // --- unified spans
  /* 21 */ virtual StepResult<void> unified_span_launch(std::uint64_t token_budget,
                                                        std::span<const DecodeRow> rows);
  /* 22 */ virtual bool pipe_idle() const { return true; }
  /* 23 */ virtual StepResult<TickResult> unified_span_finish();

  // --- prefill
  // Prefills one slot in one go; gives its last logits row.
  /* 24 */ virtual StepResult<Logits> prefill_slot(SlotId slot, std::span<const TokenId> prompt) = 0;
  struct SlotPrompt {
    SlotId slot = 0;
    std::vector<TokenId> tokens;
  };
  /* 25 */ virtual StepResult<std::vector<Logits>> prefill_slots(std::span<const SlotPrompt> entries);
  /* 26 */ virtual StepResult<Logits> prefill(std::span<const TokenId> prompt);
  /* 27 */ virtual StepResult<std::optional<PrefillMultimodalResult>> prefill_multimodal(
      const MultimodalPrompt& prompt);

  // --- speculative decoding
  /* 28 */ virtual StepResult<std::optional<SpecRoundResult>> spec_round(std::span<const SpecRow> rows);
  /* 29 */ virtual StepResult<std::optional<std::vector<std::vector<TokenId>>>> spec_draft(
      std::span<const SpecRow> rows, std::uint64_t draft_len);
  /* 30 */ virtual StepResult<std::optional<SpecRoundResult>> spec_round_device(
      std::span<const SpecRow> rows, std::uint64_t row_count, std::uint64_t draft_len);
  /* 31 */ virtual StepResult<std::optional<SpecRoundResult>> spec_round_finish();
  /* 32 */ virtual bool spec_sampled_available() const { return false; }
  /* 33 */ virtual bool spec_sampled_available_b() const { return false; }
  /* 34 */ virtual bool topk_sampling_available() const { return false; }
  /* 35 */ virtual bool topp_sampling_available() const { return false; }
  // Replaces the stored list (the default just drops it).
  /* 36 */ virtual void set_spec_rows(std::vector<SpecVerifyDraws> rows);
  // Brings the row's drafter up to the first `count` tokens; true when ready.
  /* 37 */ virtual StepResult<bool> spec_sync_row(SlotId slot, std::span<const TokenId> tokens,
                                                  std::uint64_t count, std::uint64_t last_position);
  /* 38 */ virtual bool draft_unsynced_ok() const { return false; }
  /* 39 */ virtual bool sync_short_history_ok() const { return false; }
  /* 40 */ virtual void set_spec_live(bool live);
  /* 41 */ virtual void set_spec_live_b(bool live);
  // kNoRowLimit means no limit.
  /* 42 */ virtual std::uint64_t spec_live_rows_max() const { return kNoRowLimit; }
  // Launches return true when they launched, false for "nothing".
  /* 43 */ virtual StepResult<bool> spec_round_launch(std::span<const SpecRow> rows,
                                                      std::uint64_t row_count,
                                                      std::span<const SpecPlan> plans);
  /* 44 */ virtual StepResult<bool> spec_round_launch_b(std::span<const SpecRow> rows,
                                                        std::uint64_t row_count,
                                                        std::span<const SpecPlan> plans);
  /* 45 */ virtual bool spec_round_launch_b_enabled() const { return false; }
  /* 46 */ virtual bool spec_pipe_enabled(std::span<const SpecRow> rows) const;
  /* 47 */ virtual StepResult<void> spec_pipe_launch();
  /* 48 */ virtual StepResult<std::optional<SpecRoundResult>> spec_pipe_drain();
  /* 49 */ virtual StepResult<std::optional<SpecRoundResult>> spec_pipe_prepare(
      std::span<const SpecRow> rows, std::span<const SpecPlan> plans);
  /* 50 */ virtual std::optional<bool> spec_pipe_poll() { return std::nullopt; }
  /* 51 */ virtual StepResult<bool> spec_round_sampled_launch(std::span<const SpecRow> rows,
                                                              std::uint64_t row_count);
  /* 52 */ virtual StepResult<std::optional<SpecRoundResult>> spec_finish_sampled(
      std::span<const TokenId> tokens);

  // --- KV pool and tier bookkeeping
  // Prompt tokens the slot's last prefill took from the prefix cache; reset
  // to 0 by the call.
  /* 53 */ virtual std::uint64_t take_slot_state(SlotId slot);
  /* 54 */ virtual void tier_pump() {}
  /* 55 */ virtual StepResult<bool> tier_restore(SlotId slot, std::span<const TokenId> prompt);
  /* 56 */ virtual void record_throughput(std::uint32_t tokens, double elapsed_us);
  /* 57 */ virtual std::optional<KvPoolStats> kv_pool_stats() const { return std::nullopt; }
  /* 58 */ virtual std::shared_ptr<const KvTierReport> kv_tier_stats() const { return nullptr; }
  // Every slot not flagged live (slots beyond the list included) gives
  // back the pages it holds.
  /* 59 */ virtual void release_idle_slots(std::span<const std::uint8_t> live) = 0;
  /* 60 */ virtual std::optional<std::uint64_t> kv_free_pages() const = 0;

  // --- chunked prefill mixed into decode ticks
  /* 61 */ virtual bool chunked_prefill_enabled() const { return true; }
  /* 62 */ virtual StepResult<void> prefill_begin(SlotId slot, std::span<const TokenId> prompt) = 0;
  /* 63 */ virtual bool abort_prefill(SlotId slot);
  /* 64 */ virtual StepResult<TickResult> forward_mixed(std::span<const DecodeRow> rows,
                                                        std::uint64_t prefill_budget);
  /* 65 */ virtual StepResult<TickResult> forward_mixed_sampled(std::span<const DecodeRow> rows,
                                                                std::uint64_t prefill_budget,
                                                                std::span<const RowPlan> plans) = 0;
  /* 66 */ virtual StepResult<std::optional<SpecRoundResult>> forward_mixed_spec_plans(
      std::span<const DecodeRow> rows, std::uint64_t prefill_budget,
      std::span<const SpecPlan> plans, std::span<const PrefillChunk> chunks);
  /* 67 */ virtual StepResult<bool> forward_mixed_spec_launch(std::span<const DecodeRow> rows,
                                                              std::uint64_t prefill_budget,
                                                              std::span<const SpecPlan> plans,
                                                              std::span<const PrefillChunk> chunks);
  /* 68 */ virtual StepResult<SpecRoundResult> forward_mixed_spec_finish();
  /* 69 */ virtual StepResult<TickResult> forward_mixed_sampled_chunks(
      std::span<const DecodeRow> rows, std::uint64_t prefill_budget,
      std::span<const RowPlan> plans, std::span<const PrefillChunk> chunks);

  // --- multimodal prefill and the vision front end
  /* 70 */ virtual bool multimodal_ready() const { return false; }
  /* 71 */ virtual StepResult<void> prefill_begin_multimodal(SlotId slot,
                                                             const MultimodalPrompt& prompt);
  /* 72 */ virtual bool batch_prefill_fits(std::uint64_t tokens) const;
  struct SlotMultimodal {
    SlotId slot = 0;
    MultimodalPrompt inputs;
  };
  /* 73 */ virtual std::vector<MmSlotEntry> prefill_multimodal_slots(std::vector<SlotMultimodal> entries);
  /* 74 */ virtual bool chunked_multimodal_ready() const { return false; }
  /* 75 */ virtual std::vector<MmBeginEntry> prefill_begin_multimodal_slots(
      std::vector<SlotMultimodal> entries);
  /* 76 */ virtual std::vector<MmBeginEntry> run_vision_front() { return {}; }
  /* 77 */ virtual bool vision_front_pending() const { return false; }
  /* 78 */ virtual std::optional<VisionGeometry> vision_geometry() const { return std::nullopt; }
};

// Default texts of unsupported operations.
inline constexpr std::string_view kPipeUnsupported = "pipelined decode not supported";
inline constexpr std::string_view kMappedPipeUnsupported = "slot-mapped pipelined decode not supported";
inline constexpr std::string_view kSpanLaunchUnsupported = "unified span launch not supported";
inline constexpr std::string_view kSpanFinishUnsupported = "unified span finish not supported";
inline constexpr std::string_view kSpecPipeUnsupported = "spec pipe not supported";
inline constexpr std::string_view kNoMixedSpecRound = "no mixed spec round in flight";
inline constexpr std::string_view kMmSlotUnsupported = "multimodal slot prefill not supported";
inline constexpr std::string_view kChunkedMmUnsupported = "chunked multimodal prefill not supported";
inline constexpr std::string_view kMixedUnsupported = "mixed decode+prefill not supported";

}  // namespace quillet::engine
