#pragma once
// Turning a loaded model into a multi-sequence server: the width the free
// device memory allows, the paged KV pool planned inside the budget, and
// every buffer the batched ticks use, allocated once.
#include <cstdint>

#include "engine/gpu_model/qwen35/model.hpp"

namespace quillet::engine::gpu_model::qwen35 {

// Builds the batch lane for up to `requested` rows; the width built.
ModelResult<std::uint64_t> qwen35_enable_batch(Qwen35Model& model, std::uint64_t requested);

}  // namespace quillet::engine::gpu_model::qwen35
