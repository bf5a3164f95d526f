#include "engine/gpu_model/qwen35/spec_state.hpp"

#include <algorithm>

#include "common/env.hpp"

namespace quillet::engine::gpu_model::qwen35 {

std::uint64_t spec_draft_positions(const Qwen35Model& model) {
  // A drafter block below 2 would leave no draft position; one is the least
  // a speculating row can hold, so the estimate never underflows.
  if (model.drafter_block) return std::max<std::uint64_t>(*model.drafter_block, 2) - 1;
  if (model.dims.is_moe) return 3;
  return model.dims.n_embd <= 4096 ? 4 : 3;
}

std::uint64_t spec_state_bytes(const Qwen35Model& model, const SpecStatePlan& plan) {
  if (!model.mtp && !model.drafter_block) return 0;
  if (!common::env::contains("QUILLET_QWEN35_SPEC")) return 0;
  if (plan.live_cap == 0) return 0;
  const std::uint64_t rows = std::min(plan.live_cap, plan.width);
  const Qwen35Dims& d = model.dims;
  const std::uint64_t draft = spec_draft_positions(model);
  const std::uint64_t positions = draft + 1;
  const auto& table = model.gpu().table();
  const bool hold_walk = table.slot(462) != nullptr && table.slot(463) != nullptr;
  // With the hold/commit kernels a row keeps only the per-head gate inputs
  // of each position, twice; otherwise a full state per position.
  const std::uint64_t state_term = hold_walk && d.d_state != 0
                                       ? 2 * positions * plan.state_layers * (plan.state_elems / d.d_state + d.n_v_heads)
                                       : positions * plan.state_layers * plan.state_elems;
  const std::uint64_t per_row =
      2 * d.max_ctx * plan.kv_factor * plan.kv_elem_bytes +
      4 * (positions * d.vocab + state_term + (draft + d.conv_kernel) * plan.state_layers * d.conv_channels);
  return per_row * rows;
}

}  // namespace quillet::engine::gpu_model::qwen35
