#include "manager/records/vram.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "manager/records/orders.hpp"
#include "manager/records/text.hpp"

namespace quillet::manager::records {

using nlohmann::json;

json to_json(const OverheadParts& p) {
  return json{{"allocator_slack", p.allocator_slack}, {"prefix_checkpoints", p.prefix_checkpoints},
              {"logits", p.logits},                   {"block_tables", p.block_tables},
              {"conv_scratch", p.conv_scratch},       {"spec_state", p.spec_state},
              {"offload_staging", p.offload_staging}, {"prefix_pool_extra", p.prefix_pool_extra},
              {"fixed", p.fixed}};
}

json to_json(const FitVerdict& f) {
  switch (f.kind) {
    case FitVerdict::Kind::Fits: return json{{"verdict", "fits"}, {"headroom_bytes", f.bytes}};
    case FitVerdict::Kind::Tight: return json{{"verdict", "tight"}, {"headroom_bytes", f.bytes}};
    case FitVerdict::Kind::DoesNotFit: return json{{"verdict", "does_not_fit"}, {"short_by_bytes", f.bytes}};
  }
  return json::object();
}

namespace {
const char* to_text(LimitedBy l) {
  switch (l) {
    case LimitedBy::Model: return "model";
    case LimitedBy::Vram: return "vram";
    case LimitedBy::NotApplicable: return "not_applicable";
  }
  return "not_applicable";
}
}  // namespace

json to_json(const VramProjection& p) {
  return json{{"weights", p.weights},
              {"tower", p.tower},
              {"workspace", p.workspace},
              {"state", p.state},
              {"overhead", p.overhead},
              {"overhead_parts", to_json(p.overhead_parts)},
              {"host_ram", p.host_ram},
              {"resident", p.resident},
              {"kv_pool", p.kv_pool},
              {"max_ctx", p.max_ctx},
              {"model_max_ctx", p.model_max_ctx},
              {"limited_by", to_text(p.limited_by)},
              {"kv_bytes_per_token", p.kv_bytes_per_token},
              {"fit", to_json(p.fit)}};
}

json curve_to_json(std::vector<std::pair<std::uint64_t, std::uint64_t>> points) {
  json out = json::array();
  for (auto [at, ctx] : points) out.push_back(json{{"at", at}, {"ctx", ctx}});
  return out;
}

AdmissionPlan plan_admission(std::uint64_t need, std::uint64_t residual, std::vector<EvictionCandidate> candidates) {
  stable_sort_by(candidates, [](const EvictionCandidate& c) { return c.restore_cost.value_or(c.frees); });
  AdmissionPlan p;
  p.need = need;
  p.residual = residual;
  // Saturating sums: a freed total past the top of the range covers any need.
  auto covered = [&](std::uint64_t freed) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(residual, freed, &sum) || sum >= need;
  };
  std::uint64_t freed = 0;
  for (const auto& c : candidates) {
    if (covered(freed)) break;
    p.plan.push_back(c.port);
    if (__builtin_add_overflow(freed, c.frees, &freed)) freed = std::numeric_limits<std::uint64_t>::max();
  }
  if (!covered(freed)) p.plan.clear();
  p.candidates = std::move(candidates);
  return p;
}

json to_json(const EvictionCandidate& c) {
  return json{{"port", c.port},
              {"display", c.display ? json(*c.display) : json(nullptr)},
              {"frees", c.frees},
              {"restore_cost", nullable(c.restore_cost)}};
}

json to_json(const AdmissionPlan& p) {
  json cands = json::array();
  for (const auto& c : p.candidates) cands.push_back(to_json(c));
  return json{{"need", p.need}, {"residual", p.residual}, {"candidates", std::move(cands)}, {"plan", p.plan}};
}

void sort_eviction_costs(std::vector<json>& entries) {
  stable_sort_by(entries, [](const json& e) -> std::uint64_t {
    if (e.is_object())
      if (auto it = e.find("evict_cost"); it != e.end())
        if (auto v = json_u64(*it)) return *v;
    return std::numeric_limits<std::uint64_t>::max();
  });
}

}  // namespace quillet::manager::records
