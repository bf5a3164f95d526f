#pragma once
// GPU telemetry snapshots (the GPU list and the VRAM reconciliation) as the
// GPU routes answer them. Output only; written as JSON values.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quillet::manager::records {

struct GpuProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> mem;
};

struct GpuInfo {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> uuid, pci;
  std::optional<std::uint32_t> util_gpu, util_mem;
  std::optional<std::uint64_t> mem_used, mem_total;
  std::optional<std::uint32_t> temp_c;
  std::optional<double> power_w, power_limit_w;
  std::optional<std::uint32_t> sm_clock_mhz, mem_clock_mhz, fan_pct;
  std::vector<GpuProcess> procs;
};

struct GpuList {
  bool available = true;
  std::uint64_t ts = 0;
  std::vector<GpuInfo> gpus;
};

struct RunnerVramLedger {
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> gpu;
  std::optional<std::uint64_t> nvml_mem, self_mem;
  std::optional<std::int64_t> drift;
  bool anomaly = false;
  std::optional<nlohmann::json> engine;
};

struct VramOvercommit {
  std::uint64_t committed = 0, device_total = 0;
};

struct FleetVram {
  std::uint64_t ts = 0;
  std::vector<RunnerVramLedger> runners;
  bool attribution = true;
  std::optional<std::uint64_t> quillet_mem, other_mem;
  std::uint64_t device_used = 0, device_total = 0;
  bool anomaly = false;
  std::optional<VramOvercommit> overcommit;
};

// Compute processes first, then graphics ones, merged by pid: the first
// occurrence keeps its place, the largest known figure wins.
std::vector<GpuProcess> merge_processes(const std::vector<GpuProcess>& compute, const std::vector<GpuProcess>& graphics);

// A ledger's drift and anomaly from its two figures (2 GiB over, 256 MiB under).
void settle_ledger(RunnerVramLedger& l);
// The pass's totals, attribution and overcommit from its ledgers and GPU list.
FleetVram summarise_fleet(std::uint64_t ts, std::vector<RunnerVramLedger> runners, const GpuList& gpus);

nlohmann::json to_json(const GpuList& l);
nlohmann::json to_json(const GpuInfo& g);
nlohmann::json to_json(const FleetVram& f);
nlohmann::json to_json(const RunnerVramLedger& l);

}  // namespace quillet::manager::records
