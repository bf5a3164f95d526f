#pragma once
// Rows of the usage history (per port and bucket, gaps, generation bands,
// web-search spend) and the one description of the bucket merge: the 38
// counter columns that a merge adds up, in their fixed order.
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::manager::records {

struct UsageBucketRow {
  std::int64_t t = 0;
  std::uint16_t port = 0;
  std::int64_t requests = 0, errors_4xx = 0, errors_5xx = 0, disconnects = 0, input_tokens = 0, output_tokens = 0,
               cached_tokens = 0, duration_ms_sum = 0, spec_drafted = 0, spec_accepted = 0, kv_pages_max = 0;
  std::array<std::int64_t, 14> e2e_h{};
  std::array<std::int64_t, 14> ttft_h{};
};

struct UsageGapRow {
  std::int64_t id = 0;
  std::uint16_t port = 0;
  std::int64_t from_ts_ms = 0, to_ts_ms = 0;
  std::string cause;
  std::optional<std::int64_t> lost_requests, lost_input_tokens, lost_output_tokens, from_seq, to_seq;
};

struct ServiceGenerationRow {
  std::string instance_id;
  std::uint16_t port = 0;
  std::string runner_version;
  std::optional<std::string> model, embedder, asr, aligner;
  std::int64_t started_ms = 0;
  std::optional<std::int64_t> ended_ms;
  std::optional<std::string> start_cause, end_cause;
};

struct WebSearchBucketRow {
  std::int64_t t = 0;
  std::uint16_t port = 0;
  std::string provider;
  std::int64_t requests = 0, credits = 0, microdollars = 0;
};

nlohmann::json to_json(const UsageBucketRow& r);
nlohmann::json to_json(const UsageGapRow& r);
nlohmann::json to_json(const ServiceGenerationRow& r);
nlohmann::json to_json(const WebSearchBucketRow& r);

// `requests`, `disconnects`, `errors_4xx`, `errors_5xx`, `input_tokens`,
// `output_tokens`, `cached_tokens`, `duration_ms_sum`, `ttft_h0`..`ttft_h13`,
// `e2e_h0`..`e2e_h13`, `spec_drafted`, `spec_accepted`.
const std::vector<std::string>& bucket_counter_columns();
// "c = c + excluded.c, ..., kv_pages_max = MAX(kv_pages_max, excluded.kv_pages_max)".
std::string bucket_sum_clause(const std::vector<std::string>& columns);

}  // namespace quillet::manager::records
