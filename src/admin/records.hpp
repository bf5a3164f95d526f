#pragma once
// The admin channel's protocol records, shared by the runner (writer) and
// the manager (reader). Readers skip unknown keys and accept the
// positional (array) form; writers produce compact JSON: the status records
// in declared order with every key present (null when absent), the pages
// with their keys in byte order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_record/record.hpp"

namespace quillet::admin {

struct SpecInfo {
  bool heads = false;
  std::optional<std::string> drafter;
  bool off = false;
  static const json_record::Record<SpecInfo>& record();
};

struct Identify {
  std::uint32_t wire = 1;
  std::string role = "runner";
  std::string version;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  std::optional<std::string> model;
  std::optional<std::string> embedder;
  std::optional<std::string> asr;
  std::optional<std::string> aligner;
  std::uint64_t started_at_unix = 0;
  std::string instance_id;
  std::vector<std::string> capabilities;
  std::optional<SpecInfo> spec;
  static const json_record::Record<Identify>& record();
  std::string serialize() const;
};

struct Health {
  std::string status;  // "ok" or "draining"
  std::uint64_t in_flight = 0;
  std::uint64_t uptime_s = 0;
  static const json_record::Record<Health>& record();
  std::string serialize() const;
};

struct ShutdownAck {
  std::string status = "draining-then-exit";
  static const json_record::Record<ShutdownAck>& record();
  std::string serialize() const;
};

struct DrainReply {
  bool draining = true;
  std::uint64_t in_flight = 0;
  bool drained = false;
  bool timed_out = false;
  std::string serialize() const;
};

// Bodies of `POST /v1/drain` and `POST /v1/shutdown`.
struct DrainRequest {
  std::optional<std::uint64_t> timeout_ms;
  static const json_record::Record<DrainRequest>& record();
};
struct ShutdownRequest {
  std::optional<std::uint64_t> timeout_ms;
  static const json_record::Record<ShutdownRequest>& record();
};

struct EventsPage {
  std::uint64_t next = 0;
  std::uint64_t dropped = 0;
  std::vector<nlohmann::json> events;
  static const json_record::Record<EventsPage>& record();
  // Keys in byte order: dropped, events, next.
  std::string serialize() const;
};

using LatencyBuckets = std::array<std::uint64_t, 15>;

struct SnapshotSeries {
  std::string operation;
  std::string origin;
  std::string model;
  std::uint64_t requests = 0;
  std::uint64_t errors_4xx = 0;
  std::uint64_t errors_5xx = 0;
  std::uint64_t disconnects = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_tokens = 0;
  double duration_seconds_sum = 0;
  LatencyBuckets e2e{};
  LatencyBuckets ttft{};
  static const json_record::Record<SnapshotSeries>& record();
  nlohmann::json to_json_value() const;
  bool operator==(const SnapshotSeries&) const = default;
};

struct WebSpendSeries {
  std::string provider;
  std::uint64_t requests = 0;
  std::uint64_t credits = 0;
  std::uint64_t microdollars = 0;
  static const json_record::Record<WebSpendSeries>& record();
  nlohmann::json to_json_value() const;
  bool operator==(const WebSpendSeries&) const = default;
};

struct MetricsSnapshot {
  std::uint64_t seq = 0;
  std::uint64_t ts_ms = 0;
  std::vector<SnapshotSeries> series;
  std::uint64_t spec_drafted = 0;
  std::uint64_t spec_accepted = 0;
  std::uint64_t kv_pages_used = 0;
  std::vector<WebSpendSeries> web;  // absent on reading: empty
  static const json_record::Record<MetricsSnapshot>& record();
  // A value tree: keys come out sorted.
  nlohmann::json to_json_value() const;
  // Compact text with the keys in declared order (the manager's stored copy).
  std::string serialize() const;
  bool operator==(const MetricsSnapshot&) const = default;
};

struct SnapshotsPage {
  std::uint64_t next = 0;
  std::uint64_t dropped = 0;
  std::vector<MetricsSnapshot> snapshots;
  static const json_record::Record<SnapshotsPage>& record();
  // Keys in byte order at every level.
  std::string serialize() const;
};

using json_record::ReadError;
using json_record::Result;

Result<Identify> read_identify(std::string_view body);
Result<Health> read_health(std::string_view body);
Result<ShutdownAck> read_shutdown_ack(std::string_view body);
Result<EventsPage> read_events_page(std::string_view body);
Result<SnapshotsPage> read_snapshots_page(std::string_view body);
Result<MetricsSnapshot> read_metrics_snapshot(std::string_view text);

}  // namespace quillet::admin
