#pragma once
// The start-up half of the serve sequence, step by step: the model setting
// turned into files (with projector and drafter companions found beside the
// weights), the KV-offload checks and the tiers' arming cells, the GPU
// ordinal, the context rounded to the 16-token page grid, the display name
// and architecture, and the settings handed to the model threads through
// the environment (KV cache element type, speculation policy). Each runs
// once, before any model thread exists.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "runner/config.hpp"

namespace quillet::runner {

// --- model resolution

// `model` naming an existing path stays; otherwise it is an installed
// model's id, looked up in `model_dirs` and replaced by its weights path.
// Then companions fill unset `mmproj` and `mtp`.
std::expected<void, std::string> resolve_model_arg(Config& config);
// Fills unset `mmproj` / `mtp` from *.gguf files beside `weights`
// ("mmproj" in the lowered name; else a leading "mtp" or "-mtp.").
void discover_companions(Config& config, const std::filesystem::path& weights);
// The checkpoint folder when `path` (a folder, or a .safetensors file in
// one) holds a forced-aligner config.json; else nothing.
std::optional<std::filesystem::path> model_dir_from_safetensors_path(const std::filesystem::path& path);
// `clip.has_audio_encoder` of a projector, when it is a bool; else false.
bool mmproj_has_audio_encoder(const std::filesystem::path& path);

// --- KV offload

struct KvT1Arming {
  bool armed = false;
  std::uint64_t bytes = 0;
};
struct KvT2Arming {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};
// Write-once, process-wide; unwritten cells read as unarmed.
KvT1Arming kv_t1_arming();
std::optional<KvT2Arming> kv_t2_arming();

// GiB (2^30 bytes) to bytes, truncating and saturating.
std::uint64_t gib_to_bytes(double gib);
// Bytes the caller may still write on the volume holding `path`.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);
// Warns about settings that would do nothing, checks the disk budget
// against free space, arms the cells, reports. Never fails.
void check_and_arm_kv_offload(const KvOffload& settings);

// --- other steps

// The GPU ordinal the model threads use; the error ends the start-up.
std::expected<std::uint64_t, std::string> select_gpu_ordinal(const Config& config);
// `max_ctx` rounded up to a multiple of 16 (logged when it changes).
void round_max_ctx(Config& config);
// The model file's stem, or "model".
std::string model_display_name(const std::filesystem::path& path);
// `general.architecture` of a GGUF model; empty when unreadable.
std::string read_architecture(const std::filesystem::path& path);

// QUILLET_KV_CACHE_DTYPE (and QUILLET_G4_KV16) from `kv_cache_dtype`.
std::expected<void, std::string> hand_off_kv_cache_dtype(const Config& config);

struct SpecDecision {
  bool off = false;
  std::optional<std::filesystem::path> drafter;
};
// QUILLET_SPEC / QUILLET_NO_SPEC from `spec` and `no_spec`; the drafter
// path only when speculation is not off.
std::expected<SpecDecision, std::string> settle_spec_policy(const Config& config);

}  // namespace quillet::runner
