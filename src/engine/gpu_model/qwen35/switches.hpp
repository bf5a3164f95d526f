#pragma once
// The family's tuning switches and plane checks: the tuned defaults the
// loader writes into the settings store, the kernel groups the lane
// elections test, the guard against reclaimed Q8_0 stubs, and the loader's
// tensor scans.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "engine/gpu/gpu.hpp"
#include "engine/gpu/kquant.hpp"
#include "engine/model_error.hpp"
#include "models/mapped.hpp"

namespace quillet::engine::gpu_model::qwen35 {

// A switch is set when the variable is present, whatever its value.
bool switch_set(std::string_view name);

// Writes the family's tuned defaults, each only when its variable is not set
// (the SM count and the f8t group decide a few).
void apply_tuned_defaults(const gpu::Gpu& gpu);

// True when every slot is present in the handle's kernel table.
bool slots_present(const gpu::Gpu& gpu, std::initializer_list<int> slots);
bool has_f8t_group(const gpu::Gpu& gpu);     // 183, 184, 186, 187
bool has_w8_group(const gpu::Gpu& gpu);      // 97, 137, 138
bool has_f8_decode(const gpu::Gpu& gpu);     // 244
bool has_nv4cut_group(const gpu::Gpu& gpu);  // 465-468
bool has_lin_group(const gpu::Gpu& gpu);     // 254-256
bool has_moe_fp4_group(const gpu::Gpu& gpu); // 98, 99, 112, 156

// QUILLET_QWEN35_MOE_FP4_MIN: decimal digits after an optional "+", 256 otherwise.
std::uint64_t moe_fp4_min();

// Q4_0, Q4_K, Q5_K, Q6_K, IQ4_XS: (GGUF type id, super-block bytes, quant bytes).
struct KquantBlockInfo {
  std::uint32_t type_id, block_bytes, quant_bytes;
};
std::optional<KquantBlockInfo> kquant_block_info(models::GgmlType type);
bool is_kquant_family(models::GgmlType type);

// A Q8_0 plane cut to a 32-byte stub while its shape holds more elements.
bool is_reclaimed_stub(const gpu::RepackedQ8& w);
bool is_reclaimed_stub(const gpu::MatWeight& w);
// Cuts a Q8_0 weight whose e4m3 twin now serves it to 32-byte zero stubs,
// keeping its shape: the bytes released, 0 for a k-quant weight or one
// already cut. A failed allocation leaves the weight as it was.
gpu::GpuResult<std::uint64_t> reclaim_q8_planes(const gpu::Gpu& gpu, gpu::MatWeight& w);
// Refuses a reclaimed stub, naming the calling site.
ModelResult<void> check_q8_plane_not_stubbed(const gpu::MatWeight& w, std::string_view site);
std::string reclaimed_stub_text(std::string_view site);

// The loader's tensor scans over every file of the model.
bool has_kquant_tensors(const models::MappedModel& model);
bool has_ssm_ab_tensors(const models::MappedModel& model);

// Product of the dims (0 for none).
std::uint64_t element_count(const std::vector<std::uint64_t>& shape);

}  // namespace quillet::engine::gpu_model::qwen35
