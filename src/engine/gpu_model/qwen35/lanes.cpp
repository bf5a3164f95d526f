#include "engine/gpu_model/qwen35/lanes.hpp"

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "common/log.hpp"
#include "engine/gpu_model/qwen35/head_planes.hpp"
#include "engine/gpu_model/qwen35/load.hpp"
#include "engine/gpu_model/qwen35/switches.hpp"
#include "engine/model_error_gpu.hpp"

namespace quillet::engine::gpu_model::qwen35 {

const std::string_view kKquantResidentText =
    "qwen35: k-quant weights resident (Q4_K/Q5_K/Q6_K/IQ4_XS mix) \u2014 W4A8 serving on every width: dp4a GEMV "
    "single-stream decode (QUILLET_KQ_EXACT_GEMV=1 pins the exact-f32 oracle GEMV), int8 dp4a/K-split-MMA batch "
    "ladders, decode pipe on, spec/MTP on the same rungs (needs the file to ship the nextn block \u2014 unsloth UD "
    "exports strip it); MoE expert seats k-quant-resident too (token-batched decode + sorted kq-mma prefill classes)";

namespace {

constexpr std::uint64_t kHeadroomBar = 25'769'803'776ull;  // 24 GiB

std::string gb_text(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1e9);
  return buf;
}

}  // namespace

ModelResult<F32Plane> build_ab_plane(gpu::Gpu& gpu, const models::MappedModel& model, std::uint32_t layer,
                                     std::uint64_t n_embd, std::uint64_t value_heads) {
  auto alpha = gpu::kquant_dequant(gpu, model, layer_tensor_name(layer, "ssm_alpha.weight"));
  if (!alpha) return std::unexpected(model_error(alpha.error()));
  auto beta = gpu::kquant_dequant(gpu, model, layer_tensor_name(layer, "ssm_beta.weight"));
  if (!beta) return std::unexpected(model_error(beta.error()));
  const std::uint64_t na = alpha->data.len(), nb = beta->data.len();
  if (alpha->shape.size() < 2 || na != n_embd * value_heads || nb != n_embd * value_heads)
    return std::unexpected(ModelError::refused("qwen35: ssm_alpha/ssm_beta of block " + std::to_string(layer) +
                                               " do not hold [" + std::to_string(n_embd) + ", " +
                                               std::to_string(value_heads) + "] values"));
  auto plane = gpu.alloc_zeros<float>(na + nb);
  if (!plane) return std::unexpected(model_error(plane.error()));
  if (auto r = gpu.copy_region(alpha->data, 0, *plane, 0, na); !r) return std::unexpected(model_error(r.error()));
  if (auto r = gpu.copy_region(beta->data, 0, *plane, na, nb); !r) return std::unexpected(model_error(r.error()));
  std::vector<std::uint64_t> shape = alpha->shape;
  shape[1] *= 2;
  return F32Plane{std::move(shape), std::move(*plane)};
}

W8Mode decide_w8_mode(const gpu::Gpu& gpu, bool kq_early, bool fp8_native) {
  if (!switch_set("QUILLET_QWEN35_W8") || !has_w8_group(gpu) || kq_early) return W8Mode::Off;
  if (fp8_native) return W8Mode::Classic;
  return has_f8t_group(gpu) ? W8Mode::Classic : W8Mode::Group;
}

void elect_block_lanes(const gpu::Gpu& gpu, std::uint32_t block, const BlockRecord& record, bool f8lin) {
  (void)f8lin;
  const std::string kind(ffn_kind_name(record.ffn_kind));
  const bool nvf4 = record.ffn_kind == FfnKind::Nvf4Dense;
  if (block == 0) {
    const auto headroom = gpu.vram_headroom();
    const bool headroom_ok = headroom && *headroom > kHeadroomBar;
    std::vector<common::log::Field> fields{{"env_set", switch_set("QUILLET_F8_DECODE")},
                                           {"has_f8d_kernel", has_f8_decode(gpu)}};
    if (headroom) fields.emplace_back("vram_headroom_gb", *headroom >> 30);
    fields.emplace_back("headroom_ok", headroom_ok);
    fields.emplace_back("ffn_kind", kind);
    common::log::emit(common::log::Level::Info, kLoadTarget, "qwen35 f8-ffn decode lane: gate check", fields);
    common::log::info(kLoadTarget, "qwen35 f8-ffn decode lane: result", {{"built", false}, {"nvf4_src", nvf4}});
    common::log::info(kLoadTarget, "qwen35 nv4cut (CUTLASS block-scaled NVFP4) gate|up decode lane",
                      {{"enabled", has_nv4cut_group(gpu)}, {"built", false}});
    common::log::info(kLoadTarget, "qwen35 tcgen05 (f8t) FFN decode lane",
                      {{"enabled", has_f8t_group(gpu)}, {"built", false}, {"nvf4_src", nvf4}});
  }
  if (block <= 1) {
    common::log::info(kLoadTarget, "qwen35 tcgen05 (f8t) mixer-projection decode lane",
                      {{"layer", block},
                       {"kind", record.deltanet() ? "deltanet" : "full"},
                       {"enabled", has_f8t_group(gpu)},
                       {"built", false}});
  }
}

ModelResult<void> elect_head_lanes(gpu::Gpu& gpu, Qwen35Model& model, const models::SafetensorsModel* checkpoint) {
  auto* q8 = std::get_if<gpu::RepackedQ8>(&model.head);
  if (q8 == nullptr) return {};
  if (has_f8t_group(gpu) || checkpoint != nullptr || has_f8_decode(gpu)) {
    if (auto head = build_f8_lm_head(gpu, *q8, checkpoint)) {
      const std::uint64_t rows = Qwen35Model::kF8HeadRows;
      auto hq = gpu.alloc_zeros<std::uint8_t>(rows * head->in);
      auto hs = gpu.alloc_zeros<std::uint8_t>(rows * head->in / 32);
      if (hq && hs)
        model.f8_head = Qwen35Model::F8Head{std::move(head->planes), head->in, head->out, std::move(*hq),
                                            std::move(*hs)};
    }
  }
  if (has_f8t_group(gpu)) {
    if (auto tile = build_f8t_lm_head(gpu, *q8)) model.f8t_head = std::move(tile->weight);
  }
  if (model.f8_head) {
    // lm_head REPLACE: every row count serves the e4m3 head.
    const std::uint64_t released = q8->qs.len() + q8->d.len();
    auto qs = gpu.alloc_zeros<std::uint8_t>(32);
    if (!qs) return std::unexpected(model_error(qs.error()));
    auto d = gpu.alloc_zeros<std::uint8_t>(32);
    if (!d) return std::unexpected(model_error(d.error()));
    q8->qs = std::move(*qs);
    q8->d = std::move(*d);
    common::log::info(kLoadTarget, "qwen35 VRAM  lm_head REPLACE: Q8_0 head dropped, " +
                                       gb_text(released) +
                                       " GB returned (every row count serves the e4m3 head)");
  }
  return {};
}

void elect_moe_fp4_lane(const gpu::Gpu& gpu, const Qwen35Model& model) {
  if (!switch_set("QUILLET_QWEN35_MOE_FP4") || !has_moe_fp4_group(gpu) || !model.dims.is_moe) return;
  // The MXFP4 expert planes are not built by this engine yet; the Q8_0 and
  // k-quant expert planes serve every batch.
}

}  // namespace quillet::engine::gpu_model::qwen35
