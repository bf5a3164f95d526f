#pragma once
// The serial lane of the Qwen3.5 family and the row scratch every pass uses:
// the prefill scratch, the serial-lane state, the serial prefill (one captured
// graph per prompt length) and the serial decode step (one captured graph
// replayed per token).
#include <cstdint>
#include <span>
#include <vector>

#include "engine/gpu_model/qwen35/model.hpp"
#include "engine/gpu_model/qwen35/ops.hpp"

namespace quillet::engine::gpu_model::qwen35 {

// The widest activation row of the family (sizes the row buffers).
std::uint64_t qwen35_effective_width(const Qwen35Model& model);

// Makes the main scratch hold at least `rows` rows: max(rows, 64) plus the
// batch width when a lane exists. A rebuild drops every captured graph first;
// a failed rebuild keeps the old set.
gpu::GpuResult<void> qwen35_ensure_prefill_scratch(Qwen35Model& model, std::uint64_t rows);

// Builds the serial lane's state when absent.
gpu::GpuResult<void> build_serial_state(Qwen35Model& model);
// Bytes of the sequence state (the lane's when it exists, else the serial
// K/V caches); nothing before either exists.
std::optional<std::uint64_t> serial_state_bytes(const Qwen35Model& model);

// The activation buffers of the scratch, both layouts.
ActBuffers scratch_act(const PrefillScratch& s);

// Serial lane bodies (the GpuModel operations convert their errors).
void reset_serial(Qwen35Model& model);
ModelResult<std::vector<float>> serial_prefill(Qwen35Model& model, std::span<const std::uint32_t> prompt);
ModelResult<std::vector<float>> serial_forward_token(Qwen35Model& model, std::uint32_t token);

// Records the one-token decode step (launches only); for the capture and
// for uncaptured runs.
ModelResult<void> record_decode_step(Qwen35Model& model);
// Records the prompt pass over the first n tokens of the serial lane's row
// inputs.
ModelResult<void> record_prefill(Qwen35Model& model, std::uint64_t n);

// When set, forward_token runs the recorded step directly instead of
// replaying its graph (tests compare the two).
void set_uncaptured_decode_for_testing(bool on);

}  // namespace quillet::engine::gpu_model::qwen35
