#pragma once
// FP8 E4M3 forms of the output head, built at load when the pack can use
// them: an f8w plane in the tile-linear layout (from the fp8-native
// checkpoint's lm_head when it matches, else re-quantized from the Q8_0
// head) and an f8t tile plane. Builders answer absent on any failure; the
// loader then keeps serving the Q8_0 head. Also the rule that moves any f8w
// plane of the model to the tile-linear layout.
#include <cstdint>
#include <optional>

#include "engine/gpu/fp8_weights.hpp"
#include "engine/gpu/q8_weights.hpp"
#include "engine/gpu_model/qwen35/model.hpp"
#include "models/safetensors.hpp"

namespace quillet::engine::gpu_model::qwen35 {

// An f8w plane with its input width and output rows.
struct F8Plane {
  gpu::F8wPlanes planes;
  std::uint64_t in = 0, out = 0;
};
struct F8tPlane {
  gpu::F8tWeight weight;
  std::uint64_t in = 0, out = 0;
};

// Loading thread only; `checkpoint` may be null.
std::optional<F8Plane> build_f8_lm_head(gpu::Gpu& gpu, const gpu::RepackedQ8& head,
                                        const models::SafetensorsModel* checkpoint);
std::optional<F8tPlane> build_f8t_lm_head(gpu::Gpu& gpu, const gpu::RepackedQ8& head);

// The lin rule: in a multiple of 128 and out a multiple of 16 moves the
// plane to the tile-linear layout, anything else keeps it as built.
// maybe_lin_repack also needs slots 254, 255 and 256 (else unchanged) and
// answers absent when the repack fails (the plane was consumed).
std::optional<F8Plane> maybe_lin_repack(gpu::Gpu& gpu, F8Plane plane);
gpu::GpuResult<F8Plane> lin_repack(gpu::Gpu& gpu, F8Plane plane);

// The product of the e4m3 head (the model must have one) over `rows` f32
// rows of x into out (rows x vocab): each run of up to kF8HeadRows rows is
// quantized to block-scaled E4M3, then multiplied by the tile-linear image.
ModelResult<void> f8_head_rows(const Qwen35Model& m, const gpu::DeviceView<float>& x,
                               const gpu::DeviceView<float>& out, std::uint32_t rows);

}  // namespace quillet::engine::gpu_model::qwen35
