#include "engine/gpu_model/qwen35/fp8_native.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "engine/gpu_model/qwen35/load.hpp"
#include "engine/row_workers.hpp"
#include "numeric/float_formats.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

float bf16_at(std::span<const std::uint8_t> bytes, std::uint64_t i) {
  std::uint16_t b;
  std::memcpy(&b, bytes.data() + 2 * i, 2);
  return numeric::bf16_to_f32(b);
}

std::uint64_t elements(const std::vector<std::uint64_t>& shape) {
  std::uint64_t n = 1;
  for (std::uint64_t d : shape) n *= d;
  return n;
}

std::uint64_t ceil128(std::uint64_t v) { return (v + 127) / 128; }

// Conversion threads: the machine's parallelism, at most 16 (8 unknown).
std::uint64_t conversion_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 8 : std::min(hw, 16u);
}

}  // namespace

void fp8_rows_to_bf16(std::span<const std::uint8_t> e4m3, std::uint64_t cols, std::uint64_t first,
                      std::uint64_t count, std::span<const std::uint8_t> block_scales,
                      std::span<const std::uint8_t> row_scales, std::span<std::uint8_t> out) {
  const std::uint64_t grid_cols = ceil128(cols);
  for (std::uint64_t r = 0; r < count; ++r) {
    const std::uint64_t row = first + r;
    const std::uint8_t* src = e4m3.data() + row * cols;
    std::uint8_t* dst = out.data() + r * cols * 2;
    const float row_scale = block_scales.empty() ? bf16_at(row_scales, row) : 0.0f;
    for (std::uint64_t c = 0; c < cols; ++c) {
      const float scale = block_scales.empty() ? row_scale : bf16_at(block_scales, (row / 128) * grid_cols + c / 128);
      const std::uint16_t b = numeric::f32_to_bf16(numeric::e4m3_to_f32(src[c]) * scale);
      std::memcpy(dst + 2 * c, &b, 2);
    }
  }
}

std::optional<Fp8NativeBf16> read_fp8_native_tensor(const models::SafetensorsModel* checkpoint,
                                                    std::string_view gguf_name) {
  using models::SafetensorsDtype;
  if (checkpoint == nullptr) return std::nullopt;
  const auto name = models::qwen35_checkpoint_tensor_name(gguf_name);
  if (!name) return std::nullopt;
  const auto w = checkpoint->tensor(*name);
  if (!w) return std::nullopt;
  if (w->info->dtype == SafetensorsDtype::Bf16) return Fp8NativeBf16{w->bytes, {}};
  if (w->info->dtype != SafetensorsDtype::F8E4m3 || w->info->shape.size() != 2) return std::nullopt;
  const std::uint64_t rows = w->info->shape[0], cols = w->info->shape[1];
  if (w->bytes.size() != rows * cols) return std::nullopt;

  std::span<const std::uint8_t> block_scales, row_scales;
  if (const auto inv = checkpoint->tensor(*name + "_scale_inv")) {
    const std::vector<std::uint64_t> grid{ceil128(rows), ceil128(cols)};
    if (inv->info->dtype != SafetensorsDtype::Bf16 || inv->info->shape != grid ||
        inv->bytes.size() != 2 * grid[0] * grid[1])
      return std::nullopt;
    block_scales = inv->bytes;
  } else {
    if (!name->ends_with(".weight")) return std::nullopt;
    const std::string stem = name->substr(0, name->size() - std::string_view(".weight").size());
    const auto scale = checkpoint->tensor(stem + ".weight_scale");
    if (!scale || scale->info->dtype != SafetensorsDtype::Bf16 || elements(scale->info->shape) != rows ||
        scale->bytes.size() != 2 * rows)
      return std::nullopt;
    row_scales = scale->bytes;
  }

  Fp8NativeBf16 out;
  out.owned.resize(rows * cols * 2);
  if (rows == 0 || cols == 0) return out;
  const std::uint64_t per_block = (rows + conversion_threads() - 1) / conversion_threads();
  // Equal blocks of whole rows, one scoped thread each.
  for_each_row_chunk(std::span(out.owned), static_cast<std::size_t>(per_block), static_cast<std::size_t>(cols * 2),
                     [&](std::size_t row, std::span<std::uint8_t> dst) {
                       fp8_rows_to_bf16(w->bytes, cols, row, 1, block_scales, row_scales, dst);
                     });
  return out;
}

std::optional<Fp8NativeBf16> fp8_native_layer_tensor(const models::SafetensorsModel* checkpoint,
                                                     std::uint32_t layer, std::string_view short_name) {
  if (short_name == "ssm_out.weight" || short_name == "attn_gate.weight") return std::nullopt;
  auto got = read_fp8_native_tensor(checkpoint, layer_tensor_name(layer, short_name));
  if (got && got->owned.empty()) got->owned.assign(got->borrowed.begin(), got->borrowed.end());
  if (got) got->borrowed = {};
  return got;
}

}  // namespace quillet::engine::gpu_model::qwen35
