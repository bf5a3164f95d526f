#include "runner/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "runner/error_response.hpp"
#include "runner/routes.hpp"
#include "runner/server_state.hpp"
#include "runner/version.hpp"

namespace quillet::runner {

namespace asio = boost::asio;

namespace {

constexpr std::array<double, kBuckets - 1> kBounds = {0.01, 0.02, 0.04, 0.08,  0.16,  0.32,  0.64,
                                                      1.28, 2.56, 5.12, 10.24, 20.48, 40.96, 81.92};

std::uint64_t unix_ms_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t unix_s_now() { return unix_ms_now() / 1000; }

double seconds_of(std::chrono::nanoseconds d) {
  const auto ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

std::string request_labels(const SeriesKey& k) {
  std::string s;
  s.reserve(96 + k.model.size());
  s += "gen_ai_operation_name=\"";
  s += operation_name(k.operation);
  s += "\",gen_ai_provider_name=\"quillet\",gen_ai_request_model=\"";
  s += escape_label_value(k.model);
  s += "\",origin=\"";
  s += origin_name(k.origin);
  s += '"';
  return s;
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void sample_line(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

std::string fixed6(double v) {
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string u64_text(std::uint64_t v) {
  std::string s;
  append_u64(s, v);
  return s;
}

// The 41 families of the KV-tier block: one general header and one
// unlabelled sample each.
void write_kv_tier_block(std::string& out, const engine::KvTierReport& t, bool om) {
  auto line = [&](std::string_view name, std::string_view type, std::string_view help, const std::string& value) {
    write_family_header(out, name, type, help, std::nullopt, om);
    sample_line(out, name, {}, value);
  };
  auto c = [&](std::string_view n, std::string_view h, std::uint64_t v) { line(n, "counter", h, u64_text(v)); };
  auto g = [&](std::string_view n, std::string_view h, std::uint64_t v) { line(n, "gauge", h, u64_text(v)); };
  c("quillet_kv_tier_lookups_total", "Prefix lookups the tier was asked about", t.lookups);
  c("quillet_kv_tier_hits_total", "Lookups with a restorable extension available", t.hits);
  c("quillet_kv_tier_miss_cold_total", "Misses on a prefix the tier never held", t.miss_cold);
  c("quillet_kv_tier_miss_no_new_tokens_total", "Misses where a restore would deliver nothing beyond the GPU depth",
    t.miss_no_new_tokens);
  c("quillet_kv_tier_miss_tripped_total", "Misses because the circuit breaker is open", t.miss_tripped);
  c("quillet_kv_tier_miss_ghost_total", "Misses on content this tier evicted (capacity alarm)", t.miss_ghost);
  c("quillet_kv_tier_elected_restore_total", "Hits where the cost model chose restore", t.elected_restore);
  c("quillet_kv_tier_elected_recompute_total", "Hits where the cost model chose recompute", t.elected_recompute);
  c("quillet_kv_tier_parked_total", "Restores started with the request parked (D5)", t.parked);
  c("quillet_kv_tier_park_refused_total", "Restores refused at reservation time (block pool could not seat them)",
    t.park_refused);
  c("quillet_kv_tier_resolved_total", "Parked restores that resolved and served their prefix", t.resolved);
  c("quillet_kv_tier_abandoned_total", "Parked restores abandoned past their deadline", t.abandoned);
  c("quillet_kv_tier_served_from_ram_total", "Resolved restores sourced from the T1 RAM tier", t.served_from_ram);
  c("quillet_kv_tier_served_from_nvme_total", "Resolved restores sourced from the T2 disk tier", t.served_from_nvme);
  c("quillet_kv_tier_promoted_to_disk_total", "T1 evictions whose durable copy stayed readable on disk",
    t.promoted_to_disk);
  c("quillet_kv_tier_useful_bytes_total", "Payload bytes delivered to the GPU by resolved restores", t.useful_bytes);
  c("quillet_kv_tier_moved_bytes_total", "Payload bytes moved for restores, delivered or not", t.moved_bytes);
  g("quillet_kv_tier_ready_bytes", "Bytes resident in the T1 RAM tier", t.ram_ready);
  g("quillet_kv_tier_in_flight_bytes", "T1 bytes in flight", t.ram_in_flight);
  g("quillet_kv_tier_reserved_bytes", "T1 bytes reserved but not yet stored", t.ram_reserved);
  g("quillet_kv_tier_capacity_bytes", "T1 RAM tier capacity", t.ram_capacity);
  g("quillet_kv_tier_t2_ready_bytes", "Bytes readable from the T2 disk tier", t.disk_ready);
  g("quillet_kv_tier_t2_capacity_bytes", "T2 disk tier quota", t.disk_capacity);
  g("quillet_kv_tier_resident_runs", "Extents resident in the T1 RAM tier", t.resident_runs);
  g("quillet_kv_tier_in_flight_demotes", "Demote stores in flight", t.in_flight_demotes);
  g("quillet_kv_tier_open_tickets", "Restore tickets open", t.open_tickets);
  g("quillet_kv_tier_pending_durable_writes", "Durable writes deferred to disk read slack", t.pending_durable_writes);
  g("quillet_kv_tier_ghost_keys", "Recently evicted keys remembered for the capacity alarm", t.ghost_keys);
  g("quillet_kv_tier_tripped", "1 when the tier circuit breaker is open", t.tripped ? 1 : 0);
  c("quillet_kv_tier_io_failures_total", "Transport failures counted against the breaker", t.io_failures);
  c("quillet_kv_tier_integrity_failures_total", "Payloads that failed their checksum at read", t.integrity_failures);
  c("quillet_kv_tier_evictions_total", "Tier capacity evictions", t.evictions);
  c("quillet_kv_tier_single_flight_joins_total", "Lookups that joined an in-flight load instead of starting one",
    t.single_flight_joins);
  c("quillet_kv_tier_stale_completions_total", "Completions that arrived after their op was gone",
    t.stale_completions);
  line("quillet_kv_tier_rate_ram_bytes_per_us", "gauge", "Measured end-to-end T1 restore rate",
       fixed6(t.rate_ram_bpus));
  line("quillet_kv_tier_rate_nvme_bytes_per_us", "gauge", "Measured end-to-end T2 restore rate",
       fixed6(t.rate_disk_bpus));
  if (t.prediction_error_pct) {
    line("quillet_kv_tier_prediction_error_pct", "gauge", "Mean absolute error of restore-time predictions",
         fixed6(*t.prediction_error_pct));
  }
  line("quillet_kv_tier_device_read_gbs", "gauge", "T2 device read bandwidth measured at open",
       fixed6(t.disk_read_gbs));
  line("quillet_kv_tier_device_write_gbs", "gauge", "T2 device write bandwidth measured at open",
       fixed6(t.disk_write_gbs));
  g("quillet_kv_tier_device_unbuffered", "1 when T2 IO bypasses the OS page cache", t.disk_unbuffered ? 1 : 0);
  g("quillet_kv_tier_t2_written_day_bytes", "T2 payload bytes written this UTC day (endurance budget)",
    t.disk_written_today);
}

// The build's short commit id (8 hexadecimal digits), or "unknown".
std::string build_commit() {
  const std::string_view v = version_text();
  const auto at = v.find("(g");
  if (at == std::string_view::npos) return "unknown";
  std::string id;
  for (std::size_t i = at + 2; i < v.size() && id.size() < 8; ++i) {
    const char ch = v[i];
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    if (!hex) break;
    id += ch;
  }
  return id.size() == 8 ? id : std::string("unknown");
}

}  // namespace

const std::array<std::string_view, kBuckets> kBucketBoundTexts = {
    "0.01", "0.02", "0.04", "0.08", "0.16", "0.32", "0.64", "1.28", "2.56", "5.12", "10.24", "20.48", "40.96", "81.92",
    "+Inf"};

std::string_view operation_name(MetricsOperation op) {
  switch (op) {
    case MetricsOperation::Chat: return "chat";
    case MetricsOperation::TextCompletion: return "text_completion";
    case MetricsOperation::Embeddings: return "embeddings";
    case MetricsOperation::Rerank: return "rerank";
    case MetricsOperation::Transcription: return "transcription";
    case MetricsOperation::Alignment: return "alignment";
    case MetricsOperation::CountTokens: return "count_tokens";
  }
  return "chat";
}

std::string_view origin_name(RequestOrigin origin) {
  switch (origin) {
    case RequestOrigin::Live: return "live";
    case RequestOrigin::Batch: return "batch";
    case RequestOrigin::Studio: return "studio";
  }
  return "live";
}

std::string_view failure_class_name(FailureClass c) {
  switch (c) {
    case FailureClass::C4xx: return "4xx";
    case FailureClass::C5xx: return "5xx";
    case FailureClass::Disconnect: return "disconnect";
  }
  return "4xx";
}

std::optional<MetricsOperation> operation_for_endpoint(std::string_view path) {
  if (path == "/v1/chat/completions" || path == "/v1/messages" || path == "/v1/responses" ||
      path == "/v1/responses/compact")
    return MetricsOperation::Chat;
  if (path == "/v1/completions") return MetricsOperation::TextCompletion;
  if (path == "/v1/embeddings") return MetricsOperation::Embeddings;
  if (path == "/v1/rerank") return MetricsOperation::Rerank;
  if (path == "/v1/audio/transcriptions") return MetricsOperation::Transcription;
  if (path == "/v1/audio/alignments") return MetricsOperation::Alignment;
  if (path == "/v1/messages/count_tokens") return MetricsOperation::CountTokens;
  return std::nullopt;
}

// --- histogram

std::size_t LatencyHistogram::bucket_of(double x) {
  return static_cast<std::size_t>(std::lower_bound(kBounds.begin(), kBounds.end(), x) - kBounds.begin());
}

void LatencyHistogram::observe(double x, const std::optional<std::pair<std::string, std::string>>& trace) {
  const std::size_t i = bucket_of(x);
  counts[i] += 1;
  sum += x;
  if (trace) exemplars[i] = Exemplar{trace->first, trace->second, x, unix_ms_now()};
}

std::uint64_t LatencyHistogram::total() const {
  std::uint64_t t = 0;
  for (auto c : counts) t += c;
  return t;
}

// --- web-search usage

WebSearchUsage& WebSearchUsage::global() {
  static WebSearchUsage usage;
  return usage;
}

void WebSearchUsage::record(std::string_view provider, std::uint64_t credits, std::uint64_t microdollars) {
  std::lock_guard lock(mutex_);
  auto& f = providers_[std::string(provider)];
  f.requests += 1;
  f.credits += credits;
  f.microdollars += microdollars;
}

std::map<std::string, WebSearchUsage::Figures> WebSearchUsage::snapshot() const {
  std::lock_guard lock(mutex_);
  return providers_;
}

// --- registry

std::shared_ptr<Metrics> Metrics::create(Identity identity, std::optional<LiveStatsSource> live, WebSearchUsage* web) {
  std::shared_ptr<Metrics> m(new Metrics());
  m->identity_ = std::move(identity);
  m->live_ = std::move(live);
  m->web_ = web;
  m->start_time_ = unix_s_now();
  m->enabled_ = true;
  return m;
}

std::shared_ptr<Metrics> Metrics::disabled() {
  std::shared_ptr<Metrics> m(new Metrics());
  m->web_ = &WebSearchUsage::global();
  return m;
}

void Metrics::record(const RequestMetricsSample& s) {
  if (!enabled_) return;
  const auto op = operation_for_endpoint(s.endpoint);
  if (!op) return;
  std::string model;
  if (s.model) {
    model = *s.model;
  } else {
    const std::optional<std::string>* fallback = &identity_.main_model;
    if (*op == MetricsOperation::Embeddings || *op == MetricsOperation::Rerank) fallback = &identity_.encoder_model;
    if (*op == MetricsOperation::Transcription) fallback = &identity_.transcriber_model;
    model = fallback->value_or(std::string());
  }
  std::optional<FailureClass> failure;
  std::optional<std::string> error_type;
  if (s.status < 400) {
    if (s.client_disconnected) {
      failure = FailureClass::Disconnect;
      error_type = "disconnect";
    }
  } else {
    failure = s.status < 500 ? FailureClass::C4xx : FailureClass::C5xx;
    error_type = std::to_string(s.status);
  }
  std::optional<std::pair<std::string, std::string>> trace;
  if (s.trace_id && s.parent_span_id) trace.emplace(*s.trace_id, *s.parent_span_id);

  SeriesKey key{std::move(model), s.origin, *op};
  std::lock_guard lock(mutex_);
  durations_[DurationKey{key, error_type}].observe(seconds_of(s.duration), trace);
  if (failure) {
    failures_[FailureKey{key, *failure}] += 1;
  } else {
    if (s.first_frame) ttft_[key].observe(seconds_of(*s.first_frame), trace);
    if (s.decode_ms && s.output_tokens && *s.output_tokens != 0) {
      tpot_[key].observe((static_cast<double>(*s.decode_ms) / 1000.0) / static_cast<double>(*s.output_tokens), trace);
    }
  }
  if (s.input_tokens) prompt_tokens_[key] += *s.input_tokens;
  if (s.prefix_resume_pos) cached_tokens_[key] += *s.prefix_resume_pos;
  if (s.output_tokens) generation_tokens_[key] += *s.output_tokens;
  spec_drafted_ += s.spec_drafted.value_or(0);
  spec_accepted_ += s.spec_accepted.value_or(0);
}

std::string Metrics::exposition(bool om, std::uint64_t in_flight) const {
  std::string out;
  out.reserve(8192);
  if (om) {
    out += "# HELP target Target metadata (OTel resource)\n# TYPE target info\n";
  } else {
    out += "# HELP target_info Target metadata (OTel resource)\n# TYPE target_info gauge\n";
  }
  sample_line(out, "target_info",
              "service_name=\"quillet-runner\",service_version=\"" + escape_label_value(version_number()) +
                  "\",service_instance_id=\"" + escape_label_value(identity_.instance_id) + "\"",
              "1");
  write_family_header(out, "quillet_build_info", "gauge", "Build identity: semver + the commit that produced these bytes",
                      std::nullopt, om);
  sample_line(out, "quillet_build_info",
              "version=\"" + escape_label_value(version_number()) + "\",commit=\"" + build_commit() + "\"", "1");
  write_single_sample(out, om, "process_start_time_seconds", "gauge",
                      "Unix time the runner process started (counter-reset detection)", u64_text(start_time_));
  {
    std::lock_guard lock(mutex_);
    write_family_header(out, "gen_ai_server_request_duration_seconds", "histogram",
                        "End-to-end request duration (arrival to response body complete)", "seconds", om);
    for (const auto& [k, h] : durations_) {
      std::string labels = request_labels(k.series);
      if (k.error_type) labels += ",error_type=\"" + escape_label_value(*k.error_type) + "\"";
      write_latency_histogram(out, "gen_ai_server_request_duration_seconds", labels, h, om);
    }
    write_family_header(out, "gen_ai_server_time_to_first_token_seconds", "histogram",
                        "Time to first response-body byte (client-visible TTFT)", "seconds", om);
    for (const auto& [k, h] : ttft_) {
      write_latency_histogram(out, "gen_ai_server_time_to_first_token_seconds", request_labels(k), h, om);
    }
    write_family_header(out, "gen_ai_server_time_per_output_token_seconds", "histogram",
                        "Engine decode wall clock per output token", "seconds", om);
    for (const auto& [k, h] : tpot_) {
      write_latency_histogram(out, "gen_ai_server_time_per_output_token_seconds", request_labels(k), h, om);
    }
    auto counter = [&](std::string_view name, std::string_view help, const std::map<SeriesKey, std::uint64_t>& m) {
      write_counter_header(out, name, help, om);
      const std::string sample = std::string(name) + "_total";
      for (const auto& [k, v] : m) sample_line(out, sample, request_labels(k), u64_text(v));
    };
    counter("quillet_prompt_tokens", "Prompt tokens processed", prompt_tokens_);
    counter("quillet_prompt_cached_tokens", "Prompt tokens served from the prefix cache (usage.cached_tokens)",
            cached_tokens_);
    counter("quillet_generation_tokens", "Output tokens generated", generation_tokens_);
    write_counter_header(out, "quillet_request_failure",
                         "Requests that did not complete normally, by class (4xx | 5xx | disconnect \u2014 a client "
                         "that vanished mid-stream is not a success)",
                         om);
    for (const auto& [k, v] : failures_) {
      sample_line(out, "quillet_request_failure_total",
                  request_labels(k.series) + ",class=\"" + std::string(failure_class_name(k.failure)) + "\"",
                  u64_text(v));
    }
    const auto web = web_ ? web_->snapshot() : std::map<std::string, WebSearchUsage::Figures>{};
    write_counter_header(out, "quillet_web_search_requests",
                         "Server-executed web searches, by provider (the honest floor \u2014 every provider supports "
                         "this even when it reports no cost)",
                         om);
    for (const auto& [p, f] : web) {
      sample_line(out, "quillet_web_search_requests_total", "provider=\"" + p + "\"", u64_text(f.requests));
    }
    write_counter_header(out, "quillet_web_search_credits",
                         "Provider credits spent on web search (Tavily, Firecrawl \u2014 not comparable across "
                         "providers, and not one per search)",
                         om);
    for (const auto& [p, f] : web) {
      if (f.credits) sample_line(out, "quillet_web_search_credits_total", "provider=\"" + p + "\"", u64_text(f.credits));
    }
    write_counter_header(out, "quillet_web_search_cost_microdollars",
                         "Web-search spend in millionths of a dollar, as the provider priced it (Exa; integer to keep "
                         "money off floating point)",
                         om);
    for (const auto& [p, f] : web) {
      if (f.microdollars) {
        sample_line(out, "quillet_web_search_cost_microdollars_total", "provider=\"" + p + "\"",
                    u64_text(f.microdollars));
      }
    }
    write_counter_header(out, "quillet_spec_decode_draft_tokens", "Speculative tokens drafted", om);
    sample_line(out, "quillet_spec_decode_draft_tokens_total", {}, u64_text(spec_drafted_));
    write_counter_header(out, "quillet_spec_decode_accepted_tokens", "Speculative tokens accepted by verification", om);
    sample_line(out, "quillet_spec_decode_accepted_tokens_total", {}, u64_text(spec_accepted_));
  }
  write_single_sample(out, om, "quillet_num_requests_in_flight", "gauge",
                      "HTTP inference requests currently held (streaming bodies included)", u64_text(in_flight));
  if (live_ && *live_) {
    const LiveStatsReading r = (*live_)();
    write_single_sample(out, om, "quillet_num_requests_running", "gauge",
                        "Sequences holding an engine slot right now (batch width)", u64_text(r.active_slots));
    const double usage = r.kv_total ? static_cast<double>(r.kv_used) / static_cast<double>(r.kv_total) : 0.0;
    write_single_sample(out, om, "quillet_kv_cache_usage_perc", "gauge",
                        "Paged-KV pool utilization, 0..1 (0 when no pool)", format_metric_double(usage));
    if (r.cache_tier) write_kv_tier_block(out, *r.cache_tier, om);
    write_single_sample(out, om, "quillet_kv_pages_free", "gauge",
                        "Free paged-KV pages (page-granular, because the pool is)",
                        u64_text(r.kv_used > r.kv_total ? 0 : r.kv_total - r.kv_used));
    write_single_sample(out, om, "quillet_kv_pages_used", "gauge",
                        "Paged-KV pages in use (the free gauge's complement \u2014 exposed directly so a consumer "
                        "never reconstructs it from a ratio)",
                        u64_text(r.kv_used));
    write_counter_header(out, "quillet_prefix_cache_queries", "Prompt tokens prefilled (user-facing prefills), cumulative",
                         om);
    sample_line(out, "quillet_prefix_cache_queries_total", {}, u64_text(r.prefill_tokens_total));
    write_counter_header(out, "quillet_prefix_cache_hits", "Prompt tokens served from the prefix cache, cumulative", om);
    sample_line(out, "quillet_prefix_cache_hits_total", {}, u64_text(r.prefill_tokens_cached));
  }
  if (om) out += "# EOF\n";
  return out;
}

admin::MetricsSnapshot Metrics::snapshot() const {
  admin::MetricsSnapshot snap;
  std::map<SeriesKey, admin::SnapshotSeries> series;
  auto entry = [&](const SeriesKey& k) -> admin::SnapshotSeries& {
    auto [it, fresh] = series.try_emplace(k);
    if (fresh) {
      it->second.operation = std::string(operation_name(k.operation));
      it->second.origin = std::string(origin_name(k.origin));
      it->second.model = k.model;
    }
    return it->second;
  };
  auto cumulative = [](const LatencyHistogram& h, admin::LatencyBuckets& into) {
    std::uint64_t run = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      run += h.counts[i];
      into[i] += run;
    }
  };
  {
    std::lock_guard lock(mutex_);
    for (const auto& [k, h] : durations_) {
      auto& s = entry(k.series);
      s.requests += h.total();
      s.duration_seconds_sum += h.sum;
      cumulative(h, s.e2e);
    }
    for (const auto& [k, h] : ttft_) cumulative(h, entry(k).ttft);
    for (const auto& [k, v] : prompt_tokens_) entry(k).input_tokens = v;
    for (const auto& [k, v] : generation_tokens_) entry(k).output_tokens = v;
    for (const auto& [k, v] : cached_tokens_) entry(k).cached_tokens = v;
    for (const auto& [k, v] : failures_) {
      auto& s = entry(k.series);
      if (k.failure == FailureClass::C4xx) s.errors_4xx = v;
      else if (k.failure == FailureClass::C5xx) s.errors_5xx = v;
      else s.disconnects = v;
    }
    snap.spec_drafted = spec_drafted_;
    snap.spec_accepted = spec_accepted_;
  }
  if (live_ && *live_) snap.kv_pages_used = (*live_)().kv_used;
  snap.ts_ms = unix_ms_now();
  for (auto& [k, s] : series) snap.series.push_back(std::move(s));
  if (web_) {
    for (const auto& [p, f] : web_->snapshot()) {
      admin::WebSpendSeries w;
      w.provider = p;
      w.requests = f.requests;
      w.credits = f.credits;
      w.microdollars = f.microdollars;
      snap.web.push_back(std::move(w));
    }
  }
  return snap;
}

// --- writers

std::string escape_label_value(std::string_view v) {
  if (v.find_first_of("\\\"\n") == std::string_view::npos) return std::string(v);
  std::string out;
  out.reserve(v.size() + 8);
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void write_family_header(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                         std::optional<std::string_view> unit, bool om) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  if (unit && om) {
    out += "# UNIT ";
    out += name;
    out += ' ';
    out += *unit;
    out += '\n';
  }
}

void write_counter_header(std::string& out, std::string_view name, std::string_view help, bool om) {
  const std::string_view suffix = om ? "" : "_total";
  out += "# HELP ";
  out += name;
  out += suffix;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += suffix;
  out += " counter\n";
}

std::string format_metric_double(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

void write_latency_histogram(std::string& out, std::string_view name, std::string_view labels,
                             const LatencyHistogram& h, bool om) {
  std::uint64_t run = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    run += h.counts[i];
    out += name;
    out += "_bucket{";
    out += labels;
    out += ",le=\"";
    out += kBucketBoundTexts[i];
    out += "\"} ";
    append_u64(out, run);
    if (om && h.exemplars[i]) {
      const Exemplar& e = *h.exemplars[i];
      char ts[64];
      std::snprintf(ts, sizeof ts, "%.3f", static_cast<double>(e.ts_ms) / 1000.0);
      out += " # {trace_id=\"";
      out += e.trace_id;
      out += "\",span_id=\"";
      out += e.span_id;
      out += "\"} ";
      out += format_metric_double(e.value);
      out += ' ';
      out += ts;
    }
    out += '\n';
  }
  out += name;
  out += "_sum{";
  out += labels;
  out += "} ";
  out += format_metric_double(h.sum);
  out += '\n';
  out += name;
  out += "_count{";
  out += labels;
  out += "} ";
  append_u64(out, run);
  out += '\n';
}

void write_single_sample(std::string& out, bool om, std::string_view name, std::string_view type,
                         std::string_view help, std::string_view value) {
  write_family_header(out, name, type, help, std::nullopt, om);
  sample_line(out, name, {}, value);
}

namespace {
bool visible_or_tab(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}
}  // namespace

bool wants_openmetrics(const std::string* accept) {
  return accept && visible_or_tab(*accept) && accept->find("application/openmetrics-text") != std::string::npos;
}

http::Response metrics_response(const http::Request& req, const Metrics& metrics, std::uint64_t in_flight) {
  const bool om = wants_openmetrics(req.headers.get("accept"));
  return http::Response::text(200, metrics.exposition(om, in_flight),
                              om ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                 : "text/plain; version=0.0.4; charset=utf-8");
}

// --- snapshot ring

void SnapshotRing::push(admin::MetricsSnapshot snapshot) {
  std::lock_guard lock(mutex_);
  snapshot.seq = next_seq_++;
  entries_.push_back(std::make_shared<const admin::MetricsSnapshot>(std::move(snapshot)));
  if (entries_.size() > kMaxEntries) entries_.pop_front();
}

SnapshotRing::Page SnapshotRing::page(std::uint64_t since, std::uint64_t max) const {
  Page p;
  std::lock_guard lock(mutex_);
  const std::uint64_t oldest = next_seq_ - entries_.size();
  const std::uint64_t start = std::max(since, oldest);
  const std::uint64_t skip = start - oldest;
  for (std::uint64_t i = skip; i < entries_.size() && p.snapshots.size() < max; ++i) p.snapshots.push_back(entries_[i]);
  p.dropped = oldest > since ? oldest - since : 0;
  p.next = start + p.snapshots.size();
  return p;
}

std::string SnapshotRing::serialize(const Page& page) {
  admin::SnapshotsPage out;
  out.next = page.next;
  out.dropped = page.dropped;
  out.snapshots.reserve(page.snapshots.size());
  for (const auto& s : page.snapshots) out.snapshots.push_back(*s);
  return out.serialize();
}

asio::awaitable<void> snapshot_task(std::shared_ptr<Metrics> metrics, std::shared_ptr<SnapshotRing> ring,
                                    std::chrono::steady_clock::duration period) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    ring->push(metrics->snapshot());
    // A late tick moves the schedule: the next one is a full period after
    // it, never a bunch of catch-up ticks.
    const auto fired = std::chrono::steady_clock::now();
    due = fired - due > std::chrono::milliseconds(5) ? fired + period : due + period;
  }
}

}  // namespace quillet::runner

namespace quillet::runner {

http::Response metrics_route(const ServerState& state, const http::Request& req) {
  if (!state.registry->enabled()) {
    return api_error_response(404, records::ApiError::not_found("route /metrics (--no-metrics)"));
  }
  bool open = !state.api_key || state.metrics_auth == false;
  if (!open && !state.metrics_auth.has_value()) open = req.peer_ip && req.peer_ip->is_loopback();
  if (!open) {
    const std::string* auth = req.headers.get("authorization");
    bool ok = false;
    if (auth && visible_or_tab(*auth) && auth->starts_with("Bearer ")) {
      ok = constant_time_equals(std::string_view(*auth).substr(7), *state.api_key);
    }
    if (!ok) {
      return api_error_response(
          401, {"missing or invalid API key (network /metrics scrapes need the key; set metrics_auth = false to open it)",
                "invalid_api_key", {}, {}});
    }
  }
  return metrics_response(req, *state.registry, state.drain->in_flight());
}

}  // namespace quillet::runner
