#pragma once
// The loader's optional weight forms ("lanes"): their elections, their log
// lines and the forms this engine can build. A lane never fails a load: a
// builder that cannot build declines and the block keeps its GGUF planes.
//
// The FP8 output head is built where the pack elects it (head_planes.hpp);
// the FP8 FFN and mixer-projection forms, NVFP4 and MXFP4 expert forms are
// not built yet: their elections run and decline, and those blocks serve
// from their GGUF planes.
#include <cstdint>
#include <string_view>

#include "engine/gpu_model/qwen35/model.hpp"
#include "models/mapped.hpp"
#include "models/safetensors.hpp"

namespace quillet::engine::gpu_model::qwen35 {

extern const std::string_view kKquantResidentText;

// The f32 alpha|beta plane of a DeltaNet block: alpha's rows, then beta's,
// shape [n_embd, 2 x value heads].
ModelResult<F32Plane> build_ab_plane(gpu::Gpu& gpu, const models::MappedModel& model, std::uint32_t layer,
                                     std::uint64_t n_embd, std::uint64_t value_heads);

enum class W8Mode : std::uint8_t { Off, Group, Classic };
W8Mode decide_w8_mode(const gpu::Gpu& gpu, bool kq_early, bool fp8_native);

// Per-block lanes after the block's FFN is loaded (logs on blocks 0 and 1).
void elect_block_lanes(const gpu::Gpu& gpu, std::uint32_t block, const BlockRecord& record, bool f8lin);
// FP8 and tile heads after the output head is loaded (`checkpoint`: the open
// fp8-native checkpoint or null). A built FP8 head replaces the Q8_0 head.
// Fails only when a device allocation for the replacement fails.
ModelResult<void> elect_head_lanes(gpu::Gpu& gpu, Qwen35Model& model, const models::SafetensorsModel* checkpoint);
// MXFP4 expert planes of a MoE model.
void elect_moe_fp4_lane(const gpu::Gpu& gpu, const Qwen35Model& model);

}  // namespace quillet::engine::gpu_model::qwen35
