#include "engine/engine_gpu.hpp"

#include <atomic>
#include <cstdio>

#include "common/log.hpp"
#include "engine/gpu/gpu.hpp"

namespace quillet::engine {

namespace {

constexpr std::string_view kTarget = "quillet_engine::service";
std::atomic<std::uint32_t> g_compute_capability{0};

}  // namespace

std::uint32_t engine_compute_capability() { return g_compute_capability.load(); }

void set_engine_compute_capability(std::uint32_t major, std::uint32_t minor) {
  g_compute_capability.store(major * 100 + minor);
}

std::expected<std::shared_ptr<gpu::Gpu>, std::string> open_engine_gpu(
    std::uint64_t ordinal, const std::optional<std::filesystem::path>& kernel_pack,
    std::optional<std::uint64_t> vram_budget) {
  std::optional<std::string> pack;
  if (kernel_pack) pack = kernel_pack->string();
  auto opened = gpu::open_gpu(static_cast<int>(ordinal), pack);
  if (!opened) return std::unexpected(opened.error().to_string());
  gpu::GpuRef handle = std::move(*opened);
  set_engine_compute_capability(handle->cc_major(), handle->cc_minor());
  if (vram_budget) {
    char gib[32];
    std::snprintf(gib, sizeof gib, "%.1f", static_cast<double>(*vram_budget) / 1073741824.0);
    common::log::info(kTarget, std::string("VRAM budget ") + gib +
                                   " GiB (config vram_budget) \u2014 load gate, pools and caches keep inside it");
    handle->set_vram_budget(*vram_budget);
  }
  return handle;
}

}  // namespace quillet::engine
