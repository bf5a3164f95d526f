#include "engine/gpu_model/qwen35/switches.hpp"

#include <array>
#include <utility>

#include "common/env.hpp"
#include "engine/knobs.hpp"

namespace quillet::engine::gpu_model::qwen35 {

bool switch_set(std::string_view name) { return common::env::contains(name); }

namespace {

void write_default(std::string_view name, std::string_view value) {
  if (!switch_set(name)) common::env::set(name, value);
}

// A switch and its negation; the first is written when neither is set.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kPairs = {{
    {"QUILLET_QWEN35_MOE_FP4", "QUILLET_NO_MOE_FP4"},
    {"QUILLET_CHUNKED_PREFILL", "QUILLET_NO_CHUNKED_PREFILL"},
    {"QUILLET_QWEN35_CHUNK_BATCH", "QUILLET_NO_CHUNK_BATCH"},
    {"QUILLET_QWEN35_W8", "QUILLET_NO_W8"},
    {"QUILLET_F8W8_TMA", "QUILLET_NO_F8W8_TMA"},
    {"QUILLET_QWEN35_SPEC", "QUILLET_NO_SPEC"},
    {"QUILLET_ROUTER_GEMM", "QUILLET_NO_ROUTER_GEMM"},
    {"QUILLET_UNIFIED", "QUILLET_NO_UNIFIED"},
    {"QUILLET_ATTN_PF_V2", "QUILLET_NO_ATTN_PF_V2"},
    {"QUILLET_AB_F32", "QUILLET_NO_AB_F32"},
    {"QUILLET_MOE_PART_BF16", "QUILLET_NO_MOE_PART_BF16"},
    {"QUILLET_F8_DECODE", "QUILLET_NO_F8_DECODE"},
    {"QUILLET_QWEN35_BATCH_PREFILL", "QUILLET_NO_BATCH_PREFILL"},
}};

}  // namespace

void apply_tuned_defaults(const gpu::Gpu& gpu) {
  const bool f8t = has_f8t_group(gpu);
  if (gpu.sm_count() <= 127) {
    write_default("QUILLET_MMQ_HI_MIN", "128");
    write_default("QUILLET_QWEN35_SPEC_WARM_MAX", "16384");
  } else {
    write_default("QUILLET_UNIFIED_PREFILL_ROWS", "4096");
  }
  if (f8t && !switch_set("QUILLET_F8W8_TMA")) write_default("QUILLET_NO_F8W8_TMA", "1");
  for (const auto& [on, off] : kPairs)
    if (!switch_set(on) && !switch_set(off)) common::env::set(on, "1");
  write_default("QUILLET_QWEN35_MOE_FP4_MIN", "1");
  write_default("QUILLET_QMOE_SORTED_MIN", "1");
  write_default("QUILLET_UNIFIED_PREFILL_ROWS", "1024");
  write_default("QUILLET_DN_STATE_F16", "1");
  write_default("QUILLET_DNC_MMA", "1");
  write_default("QUILLET_DNC_MMA_G", "32");
  write_default("QUILLET_DNC_S1MMA", "1");
  write_default("QUILLET_DNC_S1PREC", "1");
  write_default("QUILLET_DNC_RS", "1");
  write_default("QUILLET_DNC_S1RS", "1");
  write_default("QUILLET_F32NT_KS", "1");
  write_default("QUILLET_BA_TF32", "p1");
  write_default("QUILLET_DNC_QKC", "1");
  if (f8t) write_default("QUILLET_TC5Q_MINTILES", "192");
}

bool slots_present(const gpu::Gpu& gpu, std::initializer_list<int> slots) {
  for (int s : slots)
    if (gpu.table().slot(s) == nullptr) return false;
  return true;
}
bool has_f8t_group(const gpu::Gpu& gpu) { return slots_present(gpu, {183, 184, 186, 187}); }
bool has_w8_group(const gpu::Gpu& gpu) { return slots_present(gpu, {97, 137, 138}); }
bool has_f8_decode(const gpu::Gpu& gpu) { return slots_present(gpu, {244}); }
bool has_nv4cut_group(const gpu::Gpu& gpu) { return slots_present(gpu, {465, 466, 467, 468}); }
bool has_lin_group(const gpu::Gpu& gpu) { return slots_present(gpu, {254, 255, 256}); }
bool has_moe_fp4_group(const gpu::Gpu& gpu) { return slots_present(gpu, {98, 99, 112, 156}); }

std::uint64_t moe_fp4_min() {
  auto v = common::env::get("QUILLET_QWEN35_MOE_FP4_MIN");
  if (!v) return 256;
  return parse_u64_knob(*v).value_or(256);
}

std::optional<KquantBlockInfo> kquant_block_info(models::GgmlType type) {
  using K = models::GgmlType::Kind;
  switch (type.kind()) {
    case K::Q4_0: return KquantBlockInfo{2, 144, 128};
    case K::Q4K: return KquantBlockInfo{12, 144, 128};
    case K::Q5K: return KquantBlockInfo{13, 176, 160};
    case K::Q6K: return KquantBlockInfo{14, 210, 192};
    case K::Iq4Xs: return KquantBlockInfo{23, 136, 128};
    default: return std::nullopt;
  }
}
bool is_kquant_family(models::GgmlType type) { return kquant_block_info(type).has_value(); }

std::uint64_t element_count(const std::vector<std::uint64_t>& shape) {
  if (shape.empty()) return 0;
  std::uint64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

bool is_reclaimed_stub(const gpu::RepackedQ8& w) { return w.qs.bytes() == 32 && element_count(w.shape) > 32; }
bool is_reclaimed_stub(const gpu::MatWeight& w) {
  const auto* q8 = std::get_if<gpu::RepackedQ8>(&w);
  return q8 != nullptr && is_reclaimed_stub(*q8);
}

std::string reclaimed_stub_text(std::string_view site) {
  return "qwen35: " + std::string(site) +
         " was handed a Q8_0 plane the load-time reclaim stubbed to 32 bytes -- this site has no e4m3 arm for the "
         "current row count, so it would read freed memory. This is a COVERAGE BUG in the reclaim's consumer audit, "
         "not a config error. Re-run with QUILLET_QWEN35_F8_FFN_PF_MIN=2 to keep the Q8_0 planes resident while it "
         "is fixed.";
}

gpu::GpuResult<std::uint64_t> reclaim_q8_planes(const gpu::Gpu& gpu, gpu::MatWeight& w) {
  auto* q8 = std::get_if<gpu::RepackedQ8>(&w);
  if (q8 == nullptr || q8->qs.bytes() == 32) return 0;
  auto qs = gpu.alloc_zeros<std::uint8_t>(32);
  if (!qs) return std::unexpected(qs.error());
  auto d = gpu.alloc_zeros<std::uint8_t>(32);
  if (!d) return std::unexpected(d.error());
  const std::uint64_t freed = q8->qs.bytes() + q8->d.bytes();
  q8->qs = std::move(*qs);
  q8->d = std::move(*d);
  return freed;
}

ModelResult<void> check_q8_plane_not_stubbed(const gpu::MatWeight& w, std::string_view site) {
  if (is_reclaimed_stub(w)) return std::unexpected(ModelError::message(reclaimed_stub_text(site)));
  return {};
}

bool has_kquant_tensors(const models::MappedModel& model) {
  for (const auto& shard : model.shards())
    for (const auto& t : shard.gguf.tensors)
      if (is_kquant_family(t.ggml_type)) return true;
  return false;
}

bool has_ssm_ab_tensors(const models::MappedModel& model) {
  for (const auto& shard : model.shards())
    for (const auto& t : shard.gguf.tensors)
      if (t.name.ends_with("ssm_alpha.weight") || t.name.ends_with("ssm_beta.weight")) return true;
  return false;
}

}  // namespace quillet::engine::gpu_model::qwen35
