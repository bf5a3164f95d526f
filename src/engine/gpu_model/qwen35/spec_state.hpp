#pragma once
// The bytes of speculative-decoding state that the rows speculating at the
// same time add to a batch lane: what the lane's width-by-VRAM plan reserves
// for drafts, per candidate width. One formula, never failing.
#include <cstdint>

#include "engine/gpu_model/qwen35/model.hpp"

namespace quillet::engine::gpu_model::qwen35 {

// What the batch lane hands the estimate for one candidate plan.
struct SpecStatePlan {
  std::uint64_t width = 1;        // n: candidate width (at least 1)
  std::uint64_t live_cap = 0;     // k: rows that may speculate at once
  std::uint64_t state_layers = 0; // R: layers with recurrent state
  std::uint64_t state_elems = 0;  // S: recurrent state elements per layer
  std::uint64_t kv_factor = 0;    // K: per-position KV factor
  std::uint64_t kv_elem_bytes = 0;// E: KV element width
};

// Draft positions of one speculating row: the drafter's block less one, or
// 3 (MoE, or hidden width above 4,096) / 4 for the in-file MTP head.
std::uint64_t spec_draft_positions(const Qwen35Model& model);

// 0 without an MTP head or drafter, with QUILLET_QWEN35_SPEC unset, or with
// a live cap of 0; else the per-row bytes times min(live cap, width).
std::uint64_t spec_state_bytes(const Qwen35Model& model, const SpecStatePlan& plan);

}  // namespace quillet::engine::gpu_model::qwen35
