#pragma once
// Query-string records of the manager's routes, read with
// `json_record::read_query_string` (status 400 and "Failed to deserialize
// query string: ..." when they do not read). Absent keys stay empty; the
// route's defaults and limits are the helpers beside each record.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json_record/record.hpp"

namespace quillet::manager::records {

struct AttachmentPutQuery {
  std::optional<std::string> name;
  std::optional<std::int64_t> w, h;
  std::optional<std::string> conv;
  static const json_record::Record<AttachmentPutQuery>& record();
};

struct RenditionQuery {
  std::optional<std::uint32_t> max;
  std::uint32_t longest_edge() const;  // 1600; clamped to 16..4096
  static const json_record::Record<RenditionQuery>& record();
};

struct LogsQuery {
  std::optional<std::string> target;
  std::optional<bool> follow;
  std::optional<std::uint64_t> tail;
  std::optional<bool> history;
  static const json_record::Record<LogsQuery>& record();
};

// What `target` names: every log, the manager's, or one runner's.
struct LogsAll {};
struct LogsManager {};
using LogsTarget = std::variant<LogsAll, LogsManager, std::uint16_t>;
// The refusal text when the target is none of the three.
std::expected<LogsTarget, std::string> logs_target(const std::optional<std::string>& target);

struct BridgeQuery {
  std::string conversation;
  static const json_record::Record<BridgeQuery>& record();
};

struct ActivityQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::int64_t> before;
  std::optional<std::uint16_t> port;
  std::optional<std::string> model;
  std::optional<std::string> session;
  std::int64_t effective_limit() const;  // 100 when absent, at most 1000
  static const json_record::Record<ActivityQuery>& record();
};

struct UsageHistoryQuery {
  std::optional<std::int64_t> from, to;
  std::optional<std::uint16_t> port;
  std::optional<std::int64_t> buckets_from;
  static const json_record::Record<UsageHistoryQuery>& record();
};

// The window of a usage history request with its grain and bucket width.
struct UsageWindow {
  std::int64_t from = 0, to = 0, buckets_from = 0;
  std::int64_t port = -1;  // -1: every port
  std::string_view grain;
  std::int64_t width_ms = 0;
};
// "from must be before to" when the window is empty.
std::expected<UsageWindow, std::string> usage_window(const UsageHistoryQuery& q, std::int64_t now_ms);

struct RunnerStopQuery {
  std::optional<std::uint64_t> timeout_ms;
  static const json_record::Record<RunnerStopQuery>& record();
};

struct RunnerLogsQuery {
  std::optional<std::uint64_t> tail;
  static const json_record::Record<RunnerLogsQuery>& record();
};

struct EstimateQuery {
  std::optional<std::uint64_t> batch;
  std::optional<std::string> kv;
  std::optional<bool> spec;
  std::optional<std::uint32_t> gpu;
  std::optional<bool> vision;
  std::optional<std::string> cc;
  std::optional<double> offload_ram_gb;
  std::optional<std::uint64_t> budget;
  bool fp8_kv() const { return kv && (*kv == "fp8" || *kv == "fp8_e4m3"); }
  // (major, minor) when `cc` reads as two decimal numbers joined by a point.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> compute_capability() const;
  // Host RAM tier in bytes (saturating), when the value is above 0.
  std::optional<std::uint64_t> offload_ram_bytes() const;
  std::optional<std::uint64_t> budget_bytes() const;  // MiB -> bytes, saturating
  static const json_record::Record<EstimateQuery>& record();
};

struct ArtifactContentQuery {
  std::optional<std::int64_t> version;
  static const json_record::Record<ArtifactContentQuery>& record();
};

struct ArtifactFrameQuery {
  std::optional<std::string> img;
  bool allow_remote_images() const { return img && *img == "1"; }
  static const json_record::Record<ArtifactFrameQuery>& record();
};

// The whole query string as a map; a repeated key keeps its last value.
std::map<std::string, std::string> query_map(std::string_view query);

}  // namespace quillet::manager::records
