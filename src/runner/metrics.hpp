#pragma once
// The runner's one metrics registry. Every finished inference request is
// recorded once (by the request-events layer) into latency histograms and
// token/failure counters keyed by (model, origin, operation); the
// Prometheus/OpenMetrics exposition and the minute snapshots read it. All
// figures are cumulative from creation; nothing is reset or expired.
// Gauges (in-flight, slots, KV pages, KV tiers) are read from their owners
// at render time.
//
// Lock order: the registry lock may be held while taking the web-search
// usage lock, never the reverse; the snapshot ring's lock is never held
// with either.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/records.hpp"
#include "runner/events.hpp"
#include "runner/http/message.hpp"
#include "runner/stats.hpp"

namespace quillet::runner {

enum class MetricsOperation : std::uint8_t {
  Chat,
  TextCompletion,
  Embeddings,
  Rerank,
  Transcription,
  Alignment,
  CountTokens
};
std::string_view operation_name(MetricsOperation op);
std::string_view origin_name(RequestOrigin origin);
// The operation a request path is recorded under; none: not recorded.
std::optional<MetricsOperation> operation_for_endpoint(std::string_view path);

enum class FailureClass : std::uint8_t { C4xx, C5xx, Disconnect };
std::string_view failure_class_name(FailureClass c);

inline constexpr std::size_t kBuckets = 15;
// The texts of the 14 finite upper bounds, then "+Inf".
extern const std::array<std::string_view, kBuckets> kBucketBoundTexts;

struct Exemplar {
  std::string trace_id;
  std::string span_id;
  double value = 0;
  std::uint64_t ts_ms = 0;
};

// Per-bucket counts (not cumulative), the sum, and the last traced
// observation of each bucket.
struct LatencyHistogram {
  std::array<std::uint64_t, kBuckets> counts{};
  double sum = 0;
  std::array<std::optional<Exemplar>, kBuckets> exemplars{};

  // A bucket index: the number of finite bounds strictly below x.
  static std::size_t bucket_of(double x);
  void observe(double x, const std::optional<std::pair<std::string, std::string>>& trace);
  std::uint64_t total() const;
};

struct SeriesKey {
  std::string model;
  RequestOrigin origin = RequestOrigin::Live;
  MetricsOperation operation = MetricsOperation::Chat;
  // Rendering order: operation, origin, model (byte order).
  auto operator<=>(const SeriesKey& o) const {
    if (auto c = operation <=> o.operation; c != 0) return c;
    if (auto c = origin <=> o.origin; c != 0) return c;
    return model.compare(o.model) <=> 0;
  }
  bool operator==(const SeriesKey&) const = default;
};
struct DurationKey {
  SeriesKey series;
  std::optional<std::string> error_type;  // absent sorts first
  auto operator<=>(const DurationKey&) const = default;
};
struct FailureKey {
  SeriesKey series;
  FailureClass failure = FailureClass::C4xx;
  // Class in byte order of its name: "4xx" < "5xx" < "disconnect".
  auto operator<=>(const FailureKey&) const = default;
};

// The web-search spend per provider, process-wide. Its lock is taken inside
// the registry's, never the other way round.
class WebSearchUsage {
 public:
  struct Figures {
    std::uint64_t requests = 0;
    std::uint64_t credits = 0;
    std::uint64_t microdollars = 0;
  };
  static WebSearchUsage& global();
  void record(std::string_view provider, std::uint64_t credits, std::uint64_t microdollars);
  // Providers in byte order of their names.
  std::map<std::string, Figures> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Figures> providers_;
};

class Metrics final : public MetricsRecorder {
 public:
  struct Identity {
    std::string instance_id;
    std::optional<std::string> main_model;
    std::optional<std::string> encoder_model;
    std::optional<std::string> transcriber_model;
  };
  // Enabled; `live` reads the running model thread's counters (none when no
  // model thread runs).
  static std::shared_ptr<Metrics> create(Identity identity, std::optional<LiveStatsSource> live,
                                         WebSearchUsage* web = &WebSearchUsage::global());
  // Records nothing; its routes refuse.
  static std::shared_ptr<Metrics> disabled();

  bool enabled() const override { return enabled_; }
  void record(const RequestMetricsSample& sample) override;

  const Identity& identity() const { return identity_; }
  std::uint64_t start_time() const { return start_time_; }
  const std::optional<LiveStatsSource>& live() const { return live_; }

  // Renders the whole exposition (Prometheus text 0.0.4, or OpenMetrics
  // 1.0.0 with exemplars and "# EOF").
  std::string exposition(bool openmetrics, std::uint64_t in_flight) const;
  // Cumulative totals per (operation, origin, model), seq 0.
  admin::MetricsSnapshot snapshot() const;

 private:
  Metrics() = default;
  Identity identity_;
  std::uint64_t start_time_ = 0;
  std::optional<LiveStatsSource> live_;
  WebSearchUsage* web_ = nullptr;
  bool enabled_ = false;

  mutable std::mutex mutex_;
  std::map<DurationKey, LatencyHistogram> durations_;
  std::map<SeriesKey, LatencyHistogram> ttft_;
  std::map<SeriesKey, LatencyHistogram> tpot_;
  std::map<SeriesKey, std::uint64_t> prompt_tokens_;
  std::map<SeriesKey, std::uint64_t> cached_tokens_;
  std::map<SeriesKey, std::uint64_t> generation_tokens_;
  std::map<FailureKey, std::uint64_t> failures_;
  std::uint64_t spec_drafted_ = 0;
  std::uint64_t spec_accepted_ = 0;
};

// --- line writers of the exposition

// Backslash, double quote and line feed escaped; anything else copied.
std::string escape_label_value(std::string_view value);
void write_family_header(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                         std::optional<std::string_view> unit, bool openmetrics);
void write_counter_header(std::string& out, std::string_view name, std::string_view help, bool openmetrics);
void write_latency_histogram(std::string& out, std::string_view name, std::string_view labels,
                             const LatencyHistogram& h, bool openmetrics);
void write_single_sample(std::string& out, bool openmetrics, std::string_view name, std::string_view type,
                         std::string_view help, std::string_view value);
// Shortest round-trip decimal, never in exponent form; whole numbers bare.
std::string format_metric_double(double v);

// OpenMetrics when `accept` is visible ASCII (and tabs) and names
// "application/openmetrics-text" anywhere; Prometheus text otherwise.
bool wants_openmetrics(const std::string* accept);
// 200 with the exposition in the flavour the Accept header asks for.
http::Response metrics_response(const http::Request& req, const Metrics& metrics, std::uint64_t in_flight);

struct ServerState;
// `GET /metrics`: 404 while metrics are off; open to loopback peers (unless
// `metrics_auth` is true) and to everyone when no key is in force or
// `metrics_auth` is false; otherwise the bearer key is required.
http::Response metrics_route(const ServerState& state, const http::Request& req);

// --- snapshots

// Minute snapshots for the manager's history: at most 1,440 (a day), oldest
// first, numbered from 0. Pages share the held snapshots.
class SnapshotRing {
 public:
  static constexpr std::size_t kMaxEntries = 1440;
  void push(admin::MetricsSnapshot snapshot);
  struct Page {
    std::uint64_t next = 0;
    std::uint64_t dropped = 0;
    std::vector<std::shared_ptr<const admin::MetricsSnapshot>> snapshots;
  };
  Page page(std::uint64_t since, std::uint64_t max) const;
  // Keys in byte order at every level.
  static std::string serialize(const Page& page);

 private:
  mutable std::mutex mutex_;
  std::deque<std::shared_ptr<const admin::MetricsSnapshot>> entries_;
  std::uint64_t next_seq_ = 0;
};

// Every 60 s, first at once; late ticks are not bunched. Runs forever.
boost::asio::awaitable<void> snapshot_task(std::shared_ptr<Metrics> metrics, std::shared_ptr<SnapshotRing> ring,
                                           std::chrono::steady_clock::duration period = std::chrono::seconds(60));

}  // namespace quillet::runner
