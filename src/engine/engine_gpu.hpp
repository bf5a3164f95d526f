#pragma once
// Opening the engine's GPU: the device ordinal with the kernel pack the
// settings name (else the built-in one) and the configured VRAM budget, and
// the process-wide compute capability the KV element type choice reads.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillet::engine {

namespace gpu {
class Gpu;
}

// The GPU handle, or the GPU error's display text.
std::expected<std::shared_ptr<gpu::Gpu>, std::string> open_engine_gpu(
    std::uint64_t ordinal, const std::optional<std::filesystem::path>& kernel_pack,
    std::optional<std::uint64_t> vram_budget);

// Major x 100 + minor of the last device a model thread opened (0 before any).
std::uint32_t engine_compute_capability();
void set_engine_compute_capability(std::uint32_t major, std::uint32_t minor);

}  // namespace quillet::engine
