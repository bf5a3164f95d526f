#include "admin/records.hpp"

#include <cmath>

#include "json_record/writer.hpp"

namespace quillet::admin {

using namespace json_record;

namespace {

// A histogram: exactly 15 unsigned integers.
Result<void> read_buckets(Source& s, LatencyBuckets& out) {
  constexpr std::string_view kExpected = "an array of length 15";
  auto kind = s.begin(kExpected, false, true);
  if (!kind) return std::unexpected(std::move(kind.error()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto more = s.next_element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) {
      (void)s.end();
      return std::unexpected(s.data_error("invalid length " + std::to_string(i) + ", expected " + std::string(kExpected)));
    }
    s.path.push_index(i);
    auto v = s.read_unsigned(UINT64_MAX, "u64");
    if (!v) return std::unexpected(std::move(v.error()));
    s.path.pop();
    out[i] = *v;
  }
  return s.end();
}

void opt_text(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

nlohmann::json buckets_json(const LatencyBuckets& b) {
  auto a = nlohmann::json::array();
  for (auto v : b) a.push_back(v);
  return a;
}

}  // namespace

const Record<SpecInfo>& SpecInfo::record() {
  static const Record<SpecInfo> r{
      "SpecInfo",
      Unknown::Skip,
      {field<&SpecInfo::heads>("heads"), field<&SpecInfo::drafter>("drafter"), field<&SpecInfo::off>("off")}};
  return r;
}

const Record<Identify>& Identify::record() {
  static const Record<Identify> r{"Identify",
                                  Unknown::Skip,
                                  {field<&Identify::wire>("wire"), field<&Identify::role>("role"),
                                   field<&Identify::version>("version"), field<&Identify::pid>("pid"),
                                   field<&Identify::port>("port"), field<&Identify::model>("model"),
                                   field<&Identify::embedder>("embedder"),
                                   field<&Identify::asr>("asr", Mode::OptionalTrailing),
                                   field<&Identify::aligner>("aligner", Mode::OptionalTrailing),
                                   field<&Identify::started_at_unix>("started_at_unix"),
                                   defaulted<&Identify::instance_id>("instance_id"),
                                   field<&Identify::capabilities>("capabilities"),
                                   field<&Identify::spec>("spec", Mode::OptionalTrailing)}};
  return r;
}

std::string Identify::serialize() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object()
      .member_u64("wire", wire)
      .member("role", role)
      .member("version", version)
      .member_u64("pid", pid)
      .member_u64("port", port);
  opt_text(w, "model", model);
  opt_text(w, "embedder", embedder);
  opt_text(w, "asr", asr);
  opt_text(w, "aligner", aligner);
  w.member_u64("started_at_unix", started_at_unix).member("instance_id", instance_id).key("capabilities").begin_array();
  for (const auto& c : capabilities) w.string(c);
  w.end_array().key("spec");
  if (spec) {
    w.begin_object().member("heads", spec->heads);
    opt_text(w, "drafter", spec->drafter);
    w.member("off", spec->off).end_object();
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

const Record<Health>& Health::record() {
  static const Record<Health> r{
      "Health",
      Unknown::Skip,
      {field<&Health::status>("status"), field<&Health::in_flight>("in_flight"), field<&Health::uptime_s>("uptime_s")}};
  return r;
}

std::string Health::serialize() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object().member("status", status).member_u64("in_flight", in_flight).member_u64("uptime_s", uptime_s).end_object();
  return out;
}

const Record<ShutdownAck>& ShutdownAck::record() {
  static const Record<ShutdownAck> r{"ShutdownAck", Unknown::Skip, {field<&ShutdownAck::status>("status")}};
  return r;
}

std::string ShutdownAck::serialize() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object().member("status", status).end_object();
  return out;
}

std::string DrainReply::serialize() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object()
      .member("draining", draining)
      .member_u64("in_flight", in_flight)
      .member("drained", drained)
      .member("timed_out", timed_out)
      .end_object();
  return out;
}

const Record<DrainRequest>& DrainRequest::record() {
  static const Record<DrainRequest> r{"DrainRequest", Unknown::Skip, {field<&DrainRequest::timeout_ms>("timeout_ms")}};
  return r;
}

const Record<ShutdownRequest>& ShutdownRequest::record() {
  static const Record<ShutdownRequest> r{
      "ShutdownRequest", Unknown::Skip, {field<&ShutdownRequest::timeout_ms>("timeout_ms")}};
  return r;
}

const Record<EventsPage>& EventsPage::record() {
  static const Record<EventsPage> r{
      "EventsPage",
      Unknown::Skip,
      {field<&EventsPage::next>("next"), field<&EventsPage::dropped>("dropped"), field<&EventsPage::events>("events")}};
  return r;
}

std::string EventsPage::serialize() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object().member_u64("dropped", dropped).key("events").begin_array();
  for (const auto& e : events) w.value(e);
  w.end_array().member_u64("next", next).end_object();
  return out;
}

const Record<SnapshotSeries>& SnapshotSeries::record() {
  static const Record<SnapshotSeries> r{
      "SnapshotSeries",
      Unknown::Skip,
      {field<&SnapshotSeries::operation>("operation"), field<&SnapshotSeries::origin>("origin"),
       field<&SnapshotSeries::model>("model"), field<&SnapshotSeries::requests>("requests"),
       field<&SnapshotSeries::errors_4xx>("errors_4xx"), field<&SnapshotSeries::errors_5xx>("errors_5xx"),
       field<&SnapshotSeries::disconnects>("disconnects"), field<&SnapshotSeries::input_tokens>("input_tokens"),
       field<&SnapshotSeries::output_tokens>("output_tokens"),
       field<&SnapshotSeries::cached_tokens>("cached_tokens"),
       field<&SnapshotSeries::duration_seconds_sum>("duration_seconds_sum"),
       custom_field<&SnapshotSeries::e2e, &read_buckets>("e2e", Mode::Required),
       custom_field<&SnapshotSeries::ttft, &read_buckets>("ttft", Mode::Required)}};
  return r;
}

nlohmann::json SnapshotSeries::to_json_value() const {
  return {{"operation", operation},
          {"origin", origin},
          {"model", model},
          {"requests", requests},
          {"errors_4xx", errors_4xx},
          {"errors_5xx", errors_5xx},
          {"disconnects", disconnects},
          {"input_tokens", input_tokens},
          {"output_tokens", output_tokens},
          {"cached_tokens", cached_tokens},
          {"duration_seconds_sum",
           std::isfinite(duration_seconds_sum) ? nlohmann::json(duration_seconds_sum) : nlohmann::json(nullptr)},
          {"e2e", buckets_json(e2e)},
          {"ttft", buckets_json(ttft)}};
}

const Record<WebSpendSeries>& WebSpendSeries::record() {
  static const Record<WebSpendSeries> r{
      "WebSpendSeries",
      Unknown::Skip,
      {field<&WebSpendSeries::provider>("provider"), field<&WebSpendSeries::requests>("requests"),
       field<&WebSpendSeries::credits>("credits"), field<&WebSpendSeries::microdollars>("microdollars")}};
  return r;
}

nlohmann::json WebSpendSeries::to_json_value() const {
  return {{"provider", provider}, {"requests", requests}, {"credits", credits}, {"microdollars", microdollars}};
}

const Record<MetricsSnapshot>& MetricsSnapshot::record() {
  static const Record<MetricsSnapshot> r{
      "MetricsSnapshot",
      Unknown::Skip,
      {field<&MetricsSnapshot::seq>("seq"), field<&MetricsSnapshot::ts_ms>("ts_ms"),
       field<&MetricsSnapshot::series>("series"), field<&MetricsSnapshot::spec_drafted>("spec_drafted"),
       field<&MetricsSnapshot::spec_accepted>("spec_accepted"),
       field<&MetricsSnapshot::kv_pages_used>("kv_pages_used"), defaulted<&MetricsSnapshot::web>("web")}};
  return r;
}

nlohmann::json MetricsSnapshot::to_json_value() const {
  auto series_json = nlohmann::json::array();
  for (const auto& s : series) series_json.push_back(s.to_json_value());
  auto web_json = nlohmann::json::array();
  for (const auto& w : web) web_json.push_back(w.to_json_value());
  return {{"seq", seq},
          {"ts_ms", ts_ms},
          {"series", std::move(series_json)},
          {"spec_drafted", spec_drafted},
          {"spec_accepted", spec_accepted},
          {"kv_pages_used", kv_pages_used},
          {"web", std::move(web_json)}};
}

std::string MetricsSnapshot::serialize() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object().member_u64("seq", seq).member_u64("ts_ms", ts_ms).key("series").begin_array();
  for (const auto& s : series) {
    w.begin_object()
        .member("operation", s.operation)
        .member("origin", s.origin)
        .member("model", s.model)
        .member_u64("requests", s.requests)
        .member_u64("errors_4xx", s.errors_4xx)
        .member_u64("errors_5xx", s.errors_5xx)
        .member_u64("disconnects", s.disconnects)
        .member_u64("input_tokens", s.input_tokens)
        .member_u64("output_tokens", s.output_tokens)
        .member_u64("cached_tokens", s.cached_tokens)
        .member_f64("duration_seconds_sum", s.duration_seconds_sum);
    w.key("e2e").value(buckets_json(s.e2e)).key("ttft").value(buckets_json(s.ttft)).end_object();
  }
  w.end_array()
      .member_u64("spec_drafted", spec_drafted)
      .member_u64("spec_accepted", spec_accepted)
      .member_u64("kv_pages_used", kv_pages_used)
      .key("web")
      .begin_array();
  for (const auto& x : web) {
    w.begin_object()
        .member("provider", x.provider)
        .member_u64("requests", x.requests)
        .member_u64("credits", x.credits)
        .member_u64("microdollars", x.microdollars)
        .end_object();
  }
  w.end_array().end_object();
  return out;
}

const Record<SnapshotsPage>& SnapshotsPage::record() {
  static const Record<SnapshotsPage> r{"SnapshotsPage",
                                       Unknown::Skip,
                                       {field<&SnapshotsPage::next>("next"), field<&SnapshotsPage::dropped>("dropped"),
                                        field<&SnapshotsPage::snapshots>("snapshots")}};
  return r;
}

std::string SnapshotsPage::serialize() const {
  auto list = nlohmann::json::array();
  for (const auto& s : snapshots) list.push_back(s.to_json_value());
  nlohmann::json page = {{"next", next}, {"dropped", dropped}, {"snapshots", std::move(list)}};
  return to_json_text(page);
}

Result<Identify> read_identify(std::string_view body) { return read_text<Identify>(body); }
Result<Health> read_health(std::string_view body) { return read_text<Health>(body); }
Result<ShutdownAck> read_shutdown_ack(std::string_view body) { return read_text<ShutdownAck>(body); }
Result<EventsPage> read_events_page(std::string_view body) { return read_text<EventsPage>(body); }
Result<SnapshotsPage> read_snapshots_page(std::string_view body) { return read_text<SnapshotsPage>(body); }
Result<MetricsSnapshot> read_metrics_snapshot(std::string_view text) { return read_text<MetricsSnapshot>(text); }

}  // namespace quillet::admin
