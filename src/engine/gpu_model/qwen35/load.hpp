#pragma once
// The Qwen3.5 loader: a mapped GGUF model of architecture "qwen35" or
// "qwen35moe" into a `Qwen35Model` on the given GPU. Runs once, on the engine
// thread; on failure everything it uploaded is released before it returns.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/gpu_model/qwen35/model.hpp"
#include "models/mapped.hpp"

namespace quillet::engine::gpu_model::qwen35 {

inline constexpr std::string_view kFamilyLabel = "qwen3.5/3.6";

ModelResult<std::unique_ptr<Qwen35Model>> load_qwen35(GpuRef gpu, const models::MappedModel& model,
                                                      std::uint64_t max_ctx,
                                                      const std::optional<std::filesystem::path>& fp8_native_dir);

// ---- per-tensor loaders (layer tensors are "blk.{L}.{short name}") -------------

std::string layer_tensor_name(std::uint32_t layer, std::string_view short_name);

// Architecture-prefixed metadata of the first file: unsigned integers (a
// negative signed value counts as absent) and floats (F32, F64 narrowed).
ModelResult<std::uint64_t> meta_u64(const models::MappedModel& model, std::string_view key);
std::optional<float> meta_f32(const models::MappedModel& model, std::string_view key);
// rope.dimension_sections: up to four counts; a missing key, another type,
// missing elements and negative values give 0.
std::array<std::uint32_t, 4> rope_dimension_sections(const models::MappedModel& model);

// The GGUF byte size of a tensor for the never-allocated accounting (0 for
// types without a standard block size).
std::uint64_t gguf_tensor_bytes(const models::TensorInfo& info);

// The missing embedding, reported as a missing key.
inline ModelError missing_embedding_error() { return ModelError::missing_metadata_key("token_embd.weight"); }
// A driver status code as a Driver error ("CUDA driver: <code>").
gpu::GpuError driver_error_from_code(std::int32_t code);

// A Q8_0-form weight with the shape and two zero-filled 32-byte buffers.
gpu::GpuResult<gpu::RepackedQ8> placeholder_weight(const gpu::Gpu& gpu, std::vector<std::uint64_t> shape);

// The counters of weights loaded as placeholders.
struct NeverAllocated {
  std::uint64_t bytes = 0;
  std::uint64_t tensors = 0;
};
// The projection as its linear weight, or (replaced) as a placeholder of the
// tensor's shape, counted when `counted` is given.
ModelResult<LinearWeight> load_layer_linear_or_placeholder(gpu::Gpu& gpu, const models::MappedModel& model,
                                                           bool replaced, std::uint32_t layer,
                                                           std::string_view short_name, NeverAllocated* counted);

}  // namespace quillet::engine::gpu_model::qwen35
