#pragma once
// The runner's one shared HTTP state, built once by the serve sequence and
// shared by the router, every layer and every handler (also the admin
// channel's). Plain fields are fixed at creation; members that change while
// serving carry their own lock or atomics.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/approvals.hpp"
#include "runner/drain.hpp"
#include "runner/events.hpp"
#include "runner/filters.hpp"
#include "runner/metrics.hpp"
#include "runner/http/message.hpp"
#include "runner/ratelimit.hpp"
#include "runner/sampling_report.hpp"
#include "runner/stats.hpp"

namespace quillet::runner {

struct Config;
class LiveSettings;
struct MainModel;

struct ServerState {
  std::string instance_id;  // version-4 UUID, 36 characters
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
  std::uint64_t started_at_unix = 0;

  // The key in force; none: no key check.
  std::optional<std::string> api_key;
  // `metrics_auth`: unset means a key is needed only from non-loopback peers.
  std::optional<bool> metrics_auth;
  std::optional<std::uint64_t> concurrency_limit;
  std::vector<std::string> session_headers;
  std::uint64_t max_ctx = 0;
  std::uint64_t max_batch = 0;
  std::uint64_t default_max_output_tokens = 1024;
  std::uint64_t pdf_max_pages = 20;
  std::uint32_t pdf_page_long_edge = 1568;

  // The served name of the main (generative) model, when one is loaded.
  std::optional<std::string> main_model_name;
  // The main model itself (include runner/main_model.hpp to use it); null
  // when none is loaded.
  std::shared_ptr<const MainModel> main_model;
  // What requests that send no sampling values get, and the cap on new
  // tokens (`max_output_ceiling`).
  SamplingDefaults sampling;
  std::optional<std::uint64_t> max_output_ceiling;
  // The names of the side-model threads (at most one model thread runs).
  std::optional<std::string> encoder_model_name;
  std::optional<std::string> transcriber_model_name;
  std::optional<std::string> aligner_model_name;
  // Speculation facts of the main model (the admin identity's `spec`).
  std::optional<std::string> drafter_name;
  bool mtp_heads = false;
  bool spec_off = false;

  std::shared_ptr<DrainState> drain = std::make_shared<DrainState>();
  std::shared_ptr<EventRing> events = std::make_shared<EventRing>(true);
  // The recorder the request events feed; the serve sequence points it at
  // `registry` (the two are one object then).
  std::shared_ptr<MetricsRecorder> metrics = disabled_metrics();
  std::shared_ptr<Metrics> registry = Metrics::disabled();
  std::shared_ptr<SnapshotRing> snapshots = std::make_shared<SnapshotRing>();
  std::shared_ptr<RateLimiter> rate_limiter = std::make_shared<RateLimiter>(std::nullopt, std::nullopt, false);
  std::shared_ptr<const RequestFilters> filters = std::make_shared<RequestFilters>();
  std::shared_ptr<ApprovalRegistry> approvals = std::make_shared<ApprovalRegistry>();
  std::shared_ptr<LiveSettings> live;
  StatsFeed stats;

  // Handlers of the routes that other parts of the runner serve, by their
  // operation id ("chatCompletions", "listModels", ...). A route without
  // one answers 501.
  std::map<std::string, http::Handler> handlers;

  // The settings-derived members (key in force, limits, filters, event
  // ring and session headers); the rest keeps its defaults.
  static std::shared_ptr<ServerState> from_config(const Config& config);
};

}  // namespace quillet::runner
