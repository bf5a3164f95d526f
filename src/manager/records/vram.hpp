#pragma once
// The VRAM estimate of one model configuration and the eviction offer that
// a refused start carries. Output only; written as JSON values.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillet::manager::records {

struct OverheadParts {
  std::uint64_t allocator_slack = 0, prefix_checkpoints = 0, logits = 0, block_tables = 0, conv_scratch = 0,
                spec_state = 0, offload_staging = 0, prefix_pool_extra = 0, fixed = 0;
};

struct FitVerdict {
  enum class Kind { Fits, Tight, DoesNotFit };
  Kind kind = Kind::Fits;
  std::uint64_t bytes = 0;  // headroom (fits, tight) or shortfall (does_not_fit)
};

enum class LimitedBy { Model, Vram, NotApplicable };

struct VramProjection {
  std::uint64_t weights = 0, tower = 0, workspace = 0, state = 0, overhead = 0;
  OverheadParts overhead_parts;
  std::uint64_t host_ram = 0, resident = 0, kv_pool = 0, max_ctx = 0, model_max_ctx = 0;
  LimitedBy limited_by = LimitedBy::NotApplicable;
  std::uint64_t kv_bytes_per_token = 0;
  FitVerdict fit;
};

nlohmann::json to_json(const OverheadParts& p);
nlohmann::json to_json(const FitVerdict& f);
nlohmann::json to_json(const VramProjection& p);
// The context curve: one {"at","ctx"} object per pair, in order.
nlohmann::json curve_to_json(std::vector<std::pair<std::uint64_t, std::uint64_t>> points);

struct EvictionCandidate {
  std::uint16_t port = 0;
  std::optional<std::string> display;
  std::uint64_t frees = 0;
  std::optional<std::uint64_t> restore_cost;
};

struct AdmissionPlan {
  std::uint64_t need = 0, residual = 0;
  std::vector<EvictionCandidate> candidates;
  std::vector<std::uint16_t> plan;
};

// Sorts the candidates (by restore cost, else what they free; stable) and
// takes the shortest run from the front that frees enough.
AdmissionPlan plan_admission(std::uint64_t need, std::uint64_t residual, std::vector<EvictionCandidate> candidates);
nlohmann::json to_json(const EvictionCandidate& c);
nlohmann::json to_json(const AdmissionPlan& p);

// The estimate's eviction cost entries, by `evict_cost` (missing or odd last).
void sort_eviction_costs(std::vector<nlohmann::json>& entries);

}  // namespace quillet::manager::records
