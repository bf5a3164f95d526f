#pragma once
// The chunked prefill queue of the batch lane and the mixed ticks that drain
// it: each tick prefills queued prompts within a token budget (the head
// prompt always, whatever its length) and runs one batched decode step.
#include <cstdint>
#include <span>
#include <vector>

#include "engine/gpu_model.hpp"
#include "engine/gpu_model/qwen35/model.hpp"

namespace quillet::engine::gpu_model::qwen35 {

// Queues a slot's prompt; the slot's earlier pages are given back.
ModelResult<void> qwen35_prefill_begin(Qwen35Model& model, std::uint64_t slot, std::span<const std::uint32_t> tokens);
// Drops the slot's queued prompt and its pages; false when none is queued.
bool qwen35_abort_prefill(Qwen35Model& model, std::uint64_t slot);
// Prefills queued prompts, in order, until `budget` tokens (at most 8192)
// have been taken; at least one. The prompts finished, with their last logits.
ModelResult<std::vector<PrefillCompletion>> qwen35_mixed_step(Qwen35Model& model, std::uint64_t budget);

}  // namespace quillet::engine::gpu_model::qwen35
