#include "engine/gpu_model/qwen35/family.hpp"

#include "common/display.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "engine/gpu_model/qwen35/load.hpp"
#include "models/mapped.hpp"

namespace quillet::engine::gpu_model::qwen35 {

namespace {

constexpr std::string_view kServiceTarget = "quillet_engine::service";

}  // namespace

std::expected<std::unique_ptr<GpuModel>, std::string> load_qwen35_family(const EngineArgs& args,
                                                                         std::shared_ptr<gpu::Gpu> gpu,
                                                                         const models::MappedModel* model) {
  if (model == nullptr) return std::unexpected(std::string("qwen35 needs a GGUF model file"));
  auto loaded = load_qwen35(std::move(gpu), *model, args.max_ctx, args.fp8_native);
  if (!loaded) return std::unexpected(loaded.error().to_string());
  std::unique_ptr<Qwen35Model> m = std::move(*loaded);
  if (args.mmproj) {
    auto projector = models::MappedModel::open(*args.mmproj);
    if (!projector) return std::unexpected(projector.error().to_string());
    common::log::warn(kServiceTarget,
                      "engine: the qwen35 vision tower is not available in this build; serving text only (image "
                      "requests are refused)");
  }
  // The KV element type the runner resolved.
  if (auto kv = common::env::get("QUILLET_KV_CACHE_DTYPE")) {
    if (*kv == "f16" || *kv == "fp8_e4m3") {
      m->set_kv_element_kind(*kv == "f16" ? 0 : 1);
      common::log::info(kServiceTarget, "engine: KV cache element type " + *kv);
    }
  }
  if (args.mtp) {
    auto drafter = models::MappedModel::open(*args.mtp);
    if (!drafter) return std::unexpected(drafter.error().to_string());
    const auto arch = drafter->architecture();
    const std::string name = arch ? std::string(*arch) : std::string();
    if (name != "dflash")
      return std::unexpected("qwen35 drafter companion has arch " + common::debug_str(name) +
                             " \u2014 this family speculates from its in-file MTP head or a \"dflash\" drafter");
    common::log::warn(kServiceTarget,
                      "engine: DFlash drafting is not available in this build; the drafter companion is not attached");
  }
  return std::unique_ptr<GpuModel>(std::move(m));
}

void register_qwen35_family() {
  register_model_family("qwen35", &load_qwen35_family);
  register_model_family("qwen35moe", &load_qwen35_family);
}

}  // namespace quillet::engine::gpu_model::qwen35
