// Staged uploads through the handle's reusable staging buffer.
#include "engine/gpu/gpu.hpp"

namespace quillet::engine::gpu {

namespace {
constexpr std::uint64_t kStagingLimit = 128ull << 20;  // larger payloads get their own buffer
}

GpuResult<void> Gpu::staged_convert(const void* host, std::uint64_t bytes, const ConversionLaunch& launch) {
  if (bytes > kStagingLimit) {
    auto once = alloc<std::uint8_t>(bytes);
    if (!once) return std::unexpected(once.error());
    if (auto r = copy_to_device(once->addr(), host, bytes); !r) return r;
    return launch(once->addr());  // the buffer's release is queued behind the launch
  }
  std::lock_guard lk(staging_mu_);
  if (!staging_ || staging_->len() < bytes) {
    staging_.reset();
    auto fresh = alloc_zeros<std::uint8_t>(bytes);
    if (!fresh) return std::unexpected(fresh.error());
    staging_.emplace(std::move(*fresh));
  }
  auto view = staging_->slice(0, bytes);
  if (!view) return std::unexpected(GpuError::unsupported("staging slice"));
  if (auto r = copy_to_device(view->addr(), host, bytes); !r) return r;
  return launch(view->addr());
}

GpuResult<void> Gpu::with_f8w_scratch(std::uint64_t data_bytes, std::uint64_t scale_bytes, const ScratchUse& use) {
  std::lock_guard lk(staging2_mu_);
  if (!staging2_ || staging2_->first.len() < data_bytes || staging2_->second.len() < scale_bytes) {
    staging2_.reset();
    auto data = alloc_zeros<std::uint8_t>(data_bytes);
    if (!data) return std::unexpected(data.error());
    auto scales = alloc_zeros<std::uint8_t>(scale_bytes);
    if (!scales) return std::unexpected(scales.error());
    staging2_.emplace(std::move(*data), std::move(*scales));
  }
  return use(staging2_->first, staging2_->second);
}

std::pair<std::uint64_t, std::uint64_t> Gpu::f8w_scratch_bytes() const {
  std::lock_guard lk(staging2_mu_);
  return staging2_ ? std::pair{staging2_->first.len(), staging2_->second.len()} : std::pair<std::uint64_t, std::uint64_t>{0, 0};
}

std::uint64_t Gpu::staging_bytes() const {
  std::lock_guard lk(staging_mu_);
  return staging_ ? staging_->len() : 0;
}

void Gpu::release_staging() {
  {
    std::lock_guard lk(staging_mu_);
    staging_.reset();
  }
  std::lock_guard lk(staging2_mu_);
  staging2_.reset();
}

}  // namespace quillet::engine::gpu
