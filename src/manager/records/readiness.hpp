#pragma once
// Whether this computer can run models: the readiness verdict, the built-in
// GPU generation table, and the system status of the feedback context.
// Output only.
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::manager::records {

enum class ReadinessState { Ready, Untested, DriverTooOld, NoCard };
std::string_view to_string(ReadinessState s);

inline constexpr std::string_view kCudaNeeded = "13.0";
inline constexpr std::string_view kOsName = "linux";

struct GpuGeneration {
  std::string_view name;
  std::uint32_t cc_major, cc_minor;
  std::string_view status;  // "supported", "testing", "planned", "too-old"
  std::vector<std::string_view> datacenter, workstation, jetson;
};
const std::vector<GpuGeneration>& gpu_generations();
// The row of a compute capability, if any.
const GpuGeneration* generation_for(std::uint32_t major, std::uint32_t minor);

struct SupportedGeneration {
  std::string name;
  std::vector<std::string> cards;  // data-center, workstation, then Jetson
};

struct ReadinessReport {
  ReadinessState state = ReadinessState::NoCard;
  std::optional<std::string> card, generation;
  std::optional<std::array<std::uint32_t, 2>> cc;
  std::optional<std::string> driver, cuda;
  std::vector<SupportedGeneration> supported;
};

// What the driver said, for the verdict.
struct ProbedGpu {
  std::string name;
  std::uint32_t cc_major = 0, cc_minor = 0;
};
struct DriverFacts {
  bool library_opened = false;
  std::optional<int> cuda_version;  // e.g. 12080
  std::optional<std::string> driver_version;
  std::vector<ProbedGpu> gpus;  // index order
};
ReadinessReport readiness_from(const DriverFacts& facts);
// "12.8" for 12080.
std::string cuda_version_text(int v);

std::string write_json_text(const ReadinessReport& r);

struct GpuCatalogEntry {
  std::string card, generation, kind, status;
};
std::vector<GpuCatalogEntry> gpu_catalog();
nlohmann::json to_json(const std::vector<GpuCatalogEntry>& list);

struct RunnerSummary {
  std::string model, status;
  std::optional<std::string> version, artifact, kv_cache_dtype;
  std::optional<std::uint64_t> max_ctx, max_batch;
  std::optional<std::string> spec;
};

struct SystemStatus {
  std::string version, build;  // "0.1.3", "0.1.3 (gbecfb7d1)"
  ReadinessReport gpu;
  std::vector<RunnerSummary> runners;  // ascending port order
};
std::string write_json_text(const SystemStatus& s);
nlohmann::json to_json(const SystemStatus& s);

}  // namespace quillet::manager::records
