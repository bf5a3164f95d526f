#pragma once
// Plain rows that store operations take and return.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manager/records/forensic_rows.hpp"
#include "manager/records/usage_rows.hpp"

namespace quillet::manager::store {

// Increments of one usage series over one scrape step; 38 counters in the
// column order of `usage_bucket`, then the `kv_pages_max` level.
struct UsageDelta {
  std::uint64_t requests = 0, disconnects = 0, errors_4xx = 0, errors_5xx = 0;
  std::uint64_t input_tokens = 0, output_tokens = 0, cached_tokens = 0;
  std::int64_t duration_ms_sum = 0;
  std::array<std::uint64_t, 14> ttft_h{};
  std::array<std::uint64_t, 14> e2e_h{};
  std::uint64_t spec_drafted = 0, spec_accepted = 0;
  std::uint64_t kv_pages_max = 0;
};

struct UsageStepRow {
  bool has_delta = false;
  UsageDelta delta;
  std::int64_t series_id = 0;
  std::uint64_t requests = 0, input_tokens = 0, output_tokens = 0, cached_tokens = 0, spec_drafted = 0,
                spec_accepted = 0;
};

struct WebSpendStepRow {
  bool has_delta = false;
  std::uint64_t delta_requests = 0, delta_credits = 0, delta_microdollars = 0;
  std::string provider;
  std::uint64_t requests = 0, credits = 0, microdollars = 0;
};

struct UsageTotalRow {
  std::int64_t series_id = 0;
  std::string operation, origin, model;
  std::int64_t requests = 0, input_tokens = 0, output_tokens = 0, cached_tokens = 0, spec_drafted = 0,
               spec_accepted = 0, last_scrape_ms = 0;
};

// Rows of the usage history (their records and JSON forms live with the
// manager's records).
using records::ServiceGenerationRow;
using records::UsageBucketRow;
using records::UsageGapRow;
using records::WebSearchBucketRow;

struct AttachmentData {
  std::string mime;
  std::vector<std::uint8_t> bytes;
};
struct AttachmentInfo {
  std::string mime, name;
  std::int64_t size = 0;
  std::optional<std::string> metadata;
};
struct AttachmentFile {
  std::string mime, name;
  std::vector<std::uint8_t> bytes;
};

// What the relays need of a cloud endpoint; the key is in the clear.
struct CloudEndpointAccess {
  std::string kind, base_url, api_key;
};

struct ArtifactContent {
  std::string kind, content;
  std::int64_t seq = 0;
};

// Child rows of a forensic report, as the report converters build them.
using FindingRecord = records::ForensicFinding;
using KeyFindingRecord = records::ForensicKeyFinding;
using ExplanationCategoryRecord = records::ForensicCategory;

struct ForensicReportRecord {
  std::optional<std::string> attachment_id, conversation_id;
  std::string sha256, kind, mime, name;
  std::optional<std::int64_t> width, height;
  std::string content_type, format, verdict;
  double risk_score = 0;
  bool gpu = false;
  std::int64_t elapsed_ms = 0;
  std::string risk_level;
  std::int64_t corroborating_stages = 0;
  std::string explanation_summary;
  std::optional<std::string> visual_review, cross_corroboration, anti_forensics_warning;
  std::vector<FindingRecord> findings;
  std::vector<KeyFindingRecord> key_findings;
  std::vector<ExplanationCategoryRecord> explanation_categories;
};

}  // namespace quillet::manager::store
