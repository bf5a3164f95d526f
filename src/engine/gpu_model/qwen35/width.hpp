#pragma once
// How many rows the batch lane gets: the widest that fits the device memory
// left after the weights, trading the speculative live cap for width when
// speculation is on. A plain calculation, so every device profile can be
// played in tests.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/gpu_model/qwen35/model.hpp"

namespace quillet::engine::gpu_model::qwen35 {

struct WidthInputs {
  std::uint64_t requested = 1;             // the configured max_batch, at least 1
  std::optional<std::uint64_t> free_vram;  // none: the driver gave no reading
  std::uint64_t cap0 = 8;                  // default speculative live cap
  bool spec_on = false;                    // a draft head is attached and QUILLET_QWEN35_SPEC is set
  bool no_clamp = false;                   // QUILLET_NO_WIDTH_CLAMP=1
  std::uint64_t state_elems = 0;           // recurrent state of one sequence, all DeltaNet layers
  std::uint64_t vocab = 0, blocks_per_slot = 0;
  std::uint64_t block_bytes = 0;  // one 16-token block of one K or V plane of one layer
  std::uint64_t n_attn = 0;       // full-attention layers
  std::uint64_t conv_stage_elems = 0;
  // Speculative state bytes for a width and a live cap (0 with speculation off).
  std::function<std::uint64_t(std::uint64_t width, std::uint64_t live_cap)> spec_estimate;
};

struct WidthElection {
  std::uint64_t width = 1;
  std::uint64_t live_cap = 8;
  bool cap_pinned = false;             // the live cap was lowered to win width
  std::vector<std::string> log_lines;  // info lines, in order
};

WidthElection elect_batch_width(const WidthInputs& in);

// The inputs for a loaded model; the caller reads the free memory.
WidthInputs width_inputs(const Qwen35Model& model, std::uint64_t requested, std::optional<std::uint64_t> free_vram);

}  // namespace quillet::engine::gpu_model::qwen35
