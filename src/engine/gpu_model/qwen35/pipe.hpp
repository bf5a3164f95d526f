#pragma once
// The batch lane's pipelined decode and unified spans, in their synchronous
// form: each pipe tick is one batched decode step whose device-sampled ids
// feed the next tick, and a span runs its prefill work at launch, so the
// overlap pipe beside it finds it idle at once.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/gpu_model.hpp"
#include "engine/gpu_model/qwen35/model.hpp"

namespace quillet::engine::gpu_model::qwen35 {

// Starts a pipe over plans.size() rows (row i is slot i, or slots[i]) and
// runs its first tick.
ModelResult<void> qwen35_pipe_begin(Qwen35Model& model, std::span<const std::uint32_t> tokens,
                                    std::span<const std::uint64_t> positions,
                                    std::optional<std::span<const std::uint64_t>> slots,
                                    std::span<const RowPlan> plans);
// Runs the next tick on the previous tick's ids; gives those ids.
ModelResult<std::vector<std::uint32_t>> qwen35_pipe_next(Qwen35Model& model, std::span<const RowPlan> plans);
// Ends the pipe; the last tick's ids.
ModelResult<std::vector<std::uint32_t>> qwen35_pipe_drain(Qwen35Model& model);

// When set, the model reports no device sampling mode, so the serve loop
// never starts a pipe (tests compare runs with and without it).
void set_decode_pipe_off_for_testing(bool off);
bool decode_pipe_off_for_testing();

}  // namespace quillet::engine::gpu_model::qwen35
