#pragma once
// Weights read from an fp8-native checkpoint (a folder of safetensors shards
// named by --fp8-native) in place of GGUF-derived ones, as host BF16 rows.
// FP8 E4M3 tensors are widened with their BF16 scales: 128 x 128 block
// scales ("<name>_scale_inv") when the checkpoint has them, else one scale
// per row ("<stem>.weight_scale"). Any mismatch answers absent and the
// caller keeps the GGUF tensor: these readers never fail a load.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "models/safetensors.hpp"

namespace quillet::engine::gpu_model::qwen35 {

// A [rows, cols] BF16 matrix, row-major: borrowed from the checkpoint
// mapping, or owned when it was converted.
struct Fp8NativeBf16 {
  std::span<const std::uint8_t> borrowed;
  std::vector<std::uint8_t> owned;
  std::span<const std::uint8_t> bytes() const { return owned.empty() ? borrowed : std::span(owned); }
};

// Rows [first, first + count) of a [rows, cols] E4M3 matrix into BF16 (2
// bytes per value): value x its scale in f32, rounded to nearest even.
// `block_scales` is the [ceil(rows/128), ceil(cols/128)] BF16 grid; without
// it `row_scales` holds one BF16 scale per row.
void fp8_rows_to_bf16(std::span<const std::uint8_t> e4m3, std::uint64_t cols, std::uint64_t first,
                      std::uint64_t count, std::span<const std::uint8_t> block_scales,
                      std::span<const std::uint8_t> row_scales, std::span<std::uint8_t> out);

// The checkpoint's form of a GGUF tensor; absent without a checkpoint, a
// checkpoint name, the tensor, or matching scales.
std::optional<Fp8NativeBf16> read_fp8_native_tensor(const models::SafetensorsModel* checkpoint,
                                                    std::string_view gguf_name);
// A layer tensor, always owned; the output gate and the DeltaNet output
// projection are never taken from the checkpoint.
std::optional<Fp8NativeBf16> fp8_native_layer_tensor(const models::SafetensorsModel* checkpoint,
                                                     std::uint32_t layer, std::string_view short_name);

}  // namespace quillet::engine::gpu_model::qwen35
