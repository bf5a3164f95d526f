#pragma once
// The batch lane's decode step: one token for each of R rows, every row on
// its own slot (paged KV rows, DeltaNet state and window), all rows through
// the network together. The step reads every per-step value (tokens,
// positions, slots, rope positions, page table) from lane buffers the caller
// fills first, so one recording serves every step of the same row count and
// is captured once per row count and replayed.
#include <cstdint>
#include <span>
#include <vector>

#include "engine/gpu_model/qwen35/model.hpp"

namespace quillet::engine::gpu_model::qwen35 {

// The lane's per-row device buffers for its width (called by the lane build).
ModelResult<void> build_batch_rows(Qwen35Model& model);

// Queues the device work of one decode step over the first `rows` rows of
// the lane's inputs into the lane's logits; no host reads, no allocation.
ModelResult<void> record_batch_step(Qwen35Model& model, std::uint32_t rows);
// Captures the step for `rows` rows into the lane's graph cache.
ModelResult<void> capture_batch_step_graph(Qwen35Model& model, std::uint64_t rows);
// Makes the slot's pages cover token positions 0 ..= n (evicting cached
// prefixes when the pool runs dry) and writes its page-table row.
ModelResult<void> qwen35_alloc_slot_pages(Qwen35Model& model, std::uint64_t slot, std::uint64_t n);

// One decode step: token i appended to slot i's sequence at that slot's next
// position; the logits stay in the lane's logits plane, row i for row i.
ModelResult<void> qwen35_decode_step(Qwen35Model& model, std::span<const std::uint64_t> slots,
                                     std::span<const std::uint32_t> tokens);
// The step with every row's logits read back, vocab values per row.
ModelResult<std::vector<float>> qwen35_decode_batch(Qwen35Model& model, std::span<const std::uint64_t> slots,
                                                    std::span<const std::uint32_t> tokens);

// When set, the decode step runs its recording directly instead of replaying
// the captured graph (tests compare the two).
void set_uncaptured_batch_step_for_testing(bool on);

}  // namespace quillet::engine::gpu_model::qwen35
