#pragma once
// The batch lane's sampled decode: the rows whose plans the device can follow
// are sampled where their logits are; only the rows the host must sample
// (kind 7, or truncated sampling the pack cannot do for this step) bring
// their logits back.
#include <cstdint>
#include <span>

#include "engine/gpu_model.hpp"
#include "engine/gpu_model/qwen35/model.hpp"

namespace quillet::engine::gpu_model::qwen35 {

// Samples the first plans.size() rows of the lane's logits plane.
ModelResult<SampledRows> sample_lane_rows(Qwen35Model& model, std::span<const RowPlan> plans);

// One decode step (token i onto slot i's sequence), sampled by the plans.
ModelResult<SampledRows> qwen35_decode_batch_sampled(Qwen35Model& model, std::span<const std::uint64_t> slots,
                                                     std::span<const std::uint32_t> tokens,
                                                     std::span<const RowPlan> plans);

}  // namespace quillet::engine::gpu_model::qwen35
