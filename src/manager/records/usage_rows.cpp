#include "manager/records/usage_rows.hpp"

#include <nlohmann/json.hpp>

#include "manager/records/text.hpp"

namespace quillet::manager::records {

using nlohmann::json;

namespace {
}  // namespace

json to_json(const UsageBucketRow& r) {
  return json{{"t", r.t},
              {"port", r.port},
              {"requests", r.requests},
              {"errors_4xx", r.errors_4xx},
              {"errors_5xx", r.errors_5xx},
              {"disconnects", r.disconnects},
              {"input_tokens", r.input_tokens},
              {"output_tokens", r.output_tokens},
              {"cached_tokens", r.cached_tokens},
              {"duration_ms_sum", r.duration_ms_sum},
              {"spec_drafted", r.spec_drafted},
              {"spec_accepted", r.spec_accepted},
              {"kv_pages_max", r.kv_pages_max},
              {"e2e_h", r.e2e_h},
              {"ttft_h", r.ttft_h}};
}

json to_json(const UsageGapRow& r) {
  return json{{"id", r.id},
              {"port", r.port},
              {"from_ts_ms", r.from_ts_ms},
              {"to_ts_ms", r.to_ts_ms},
              {"cause", r.cause},
              {"lost_requests", nullable(r.lost_requests)},
              {"lost_input_tokens", nullable(r.lost_input_tokens)},
              {"lost_output_tokens", nullable(r.lost_output_tokens)},
              {"from_seq", nullable(r.from_seq)},
              {"to_seq", nullable(r.to_seq)}};
}

json to_json(const ServiceGenerationRow& r) {
  return json{{"instance_id", r.instance_id},
              {"port", r.port},
              {"runner_version", r.runner_version},
              {"model", nullable(r.model)},
              {"embedder", nullable(r.embedder)},
              {"asr", nullable(r.asr)},
              {"aligner", nullable(r.aligner)},
              {"started_ms", r.started_ms},
              {"ended_ms", nullable(r.ended_ms)},
              {"start_cause", nullable(r.start_cause)},
              {"end_cause", nullable(r.end_cause)}};
}

json to_json(const WebSearchBucketRow& r) {
  return json{{"t", r.t},
              {"port", r.port},
              {"provider", r.provider},
              {"requests", r.requests},
              {"credits", r.credits},
              {"microdollars", r.microdollars}};
}

const std::vector<std::string>& bucket_counter_columns() {
  static const std::vector<std::string> cols = [] {
    std::vector<std::string> c = {"requests",     "disconnects",   "errors_4xx",    "errors_5xx",
                                  "input_tokens", "output_tokens", "cached_tokens", "duration_ms_sum"};
    for (int i = 0; i < 14; ++i) c.push_back("ttft_h" + std::to_string(i));
    for (int i = 0; i < 14; ++i) c.push_back("e2e_h" + std::to_string(i));
    c.push_back("spec_drafted");
    c.push_back("spec_accepted");
    return c;
  }();
  return cols;
}

std::string bucket_sum_clause(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    out += c + " = " + c + " + excluded." + c;
  }
  if (!out.empty()) out += ", ";
  out += "kv_pages_max = MAX(kv_pages_max, excluded.kv_pages_max)";
  return out;
}

}  // namespace quillet::manager::records
