#pragma once
// The batch lane's slot prefill: a prompt pushed through the network range
// by range into one slot's paged KV rows and DeltaNet state, with the prompt's
// whole pages published to the prefix cache and DeltaNet state checkpoints
// saved at up to two page boundaries near its end, so that a later prompt
// sharing that prefix restores the checkpoint instead of recomputing it.
//
// A cached page prefix is reused only together with a checkpoint taken at
// exactly its length: the DeltaNet layers' whole history is their state.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/gpu_model/qwen35/model.hpp"

namespace quillet::engine::gpu_model::qwen35 {

// The lane storage the slot prefill needs, for `width` slots over `blocks`
// KV pages, with `ckpt_count` DeltaNet checkpoints (0: no prefix cache).
struct LaneShape {
  std::uint64_t width = 1;
  std::uint64_t blocks = 0;
  std::uint32_t ckpt_count = 0;
};
ModelResult<void> build_batch_lane(Qwen35Model& model, const LaneShape& shape);
// The refusal of a lane whose paged KV the pack or max_ctx cannot serve.
std::optional<ModelError> paged_kv_refusal(const Qwen35Model& model);

// Prefills a slot's whole prompt; the last row's logits.
ModelResult<std::vector<float>> qwen35_prefill_slot(Qwen35Model& model, std::uint64_t slot,
                                                    std::span<const std::uint32_t> tokens);
// Leading prompt tokens served from the prefix cache (0 when none); the
// slot's state is restored to there, or zeroed.
ModelResult<std::uint64_t> prefix_reuse(Qwen35Model& model, std::uint64_t slot, std::span<const std::uint32_t> tokens);
// Prefills tokens start .. n of the slot, cutting at the checkpoint positions.
ModelResult<std::vector<float>> prefill_resume(Qwen35Model& model, std::uint64_t slot,
                                               std::span<const std::uint32_t> tokens, std::uint64_t start);
// `tokens` at positions start .. start + n - 1 of the slot, in passes no
// longer than the DeltaNet conv staging holds; the last row's logits.
ModelResult<std::vector<float>> prefill_range(Qwen35Model& model, std::uint64_t slot,
                                              std::span<const std::uint32_t> tokens, std::uint64_t start);
// One pass: `tokens` at positions start .. start + n - 1 of the slot.
ModelResult<std::vector<float>> prefill_chunk(Qwen35Model& model, std::uint64_t slot,
                                              std::span<const std::uint32_t> tokens, std::uint64_t start);
ModelResult<void> zero_slot_state(Qwen35Model& model, std::uint64_t slot);

// The slot's DeltaNet states into checkpoint `ckpt`, and back.
gpu::GpuResult<void> qwen35_snapshot_slot_state(Qwen35Model& model, std::uint64_t slot, std::uint32_t ckpt);
gpu::GpuResult<void> qwen35_restore_slot_state(Qwen35Model& model, std::uint64_t slot, std::uint32_t ckpt);

// The checkpoint positions of a prompt of n tokens with stride `stride`.
std::vector<std::uint64_t> checkpoint_candidates(std::uint64_t n, std::uint64_t stride);

}  // namespace quillet::engine::gpu_model::qwen35
