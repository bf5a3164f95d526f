#pragma once
// The engine self-report (`GET /api/stats`, the stats stream, the admin
// channel's `GET /v1/stats`): one sample of the model thread's figures,
// written in declared order with absent values as null.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/kv_tier_report.hpp"
#include "json_record/writer.hpp"

namespace quillet::runner::records {

struct EngineReport {
  double tok_s = 0;
  std::string phase = "idle";  // "idle", "prefill" or "decode"
  std::uint32_t active_slots = 0;
  std::uint32_t kv_used = 0;
  std::uint32_t kv_total = 0;
  std::uint64_t tokens_total = 0;
  double prefix_hit_rate = 0;
  std::uint64_t prefill_tokens_total = 0;
  std::uint64_t prefill_tokens_cached = 0;
  std::optional<std::uint64_t> model_mem;
  std::optional<std::uint64_t> weights_mem;
  std::optional<std::uint64_t> kv_mem;
  std::optional<std::uint64_t> scratch_mem;
  std::optional<engine::KvTierReport> cache_tier;
};

// `StatsSnapshot`: immutable once published.
struct StatsSample {
  std::uint64_t ts = 0;
  std::uint32_t pid = 0;
  std::optional<EngineReport> engine;
  std::string serialize() const;
};

void write_kv_tier_report(json_record::JsonWriter& w, const engine::KvTierReport& r);

}  // namespace quillet::runner::records
