#pragma once
// The engine thread's row for the Qwen3.5 family: the loader with the steps
// that follow it (projector, KV element type, drafter companion).
#include <expected>
#include <memory>
#include <string>

#include "engine/engine_thread.hpp"

namespace quillet::engine::gpu_model::qwen35 {

std::expected<std::unique_ptr<GpuModel>, std::string> load_qwen35_family(const EngineArgs& args,
                                                                         std::shared_ptr<gpu::Gpu> gpu,
                                                                         const models::MappedModel* model);

// Registers "qwen35" and "qwen35moe" with the engine thread.
void register_qwen35_family();

}  // namespace quillet::engine::gpu_model::qwen35
