#include "runner/metrics.hpp"

#include <gtest/gtest.h>

namespace quillet::runner {
namespace {

RequestMetricsSample sample(std::string endpoint, std::uint16_t status, double seconds) {
  RequestMetricsSample s;
  s.endpoint = std::move(endpoint);
  s.status = status;
  s.duration = std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
  return s;
}

std::shared_ptr<Metrics> registry(std::optional<LiveStatsSource> live = std::nullopt, WebSearchUsage* web = nullptr) {
  Metrics::Identity id;
  id.instance_id = "00000000-0000-4000-8000-000000000000";
  id.main_model = "main";
  id.encoder_model = "enc";
  return Metrics::create(id, std::move(live), web);
}

bool has(const std::string& text, std::string_view line) { return text.find(line) != std::string::npos; }

TEST(Histogram, BucketEdges) {
  const std::vector<std::pair<double, std::size_t>> cases = {
      {0.0, 0}, {0.01, 0}, {0.010001, 1}, {0.5, 6}, {81.92, 13}, {81.93, 14}, {1e9, 14}};
  for (auto [x, want] : cases) EXPECT_EQ(LatencyHistogram::bucket_of(x), want) << x;
}

TEST(Histogram, WriterCumulatesAndWritesExemplarsOnlyInOpenMetrics) {
  LatencyHistogram h;
  for (int i = 0; i < 3; ++i) h.observe(0.005, std::nullopt);
  h.observe(100, std::nullopt);
  h.observe(200, std::make_pair(std::string("ab"), std::string("cd")));
  h.exemplars[14]->ts_ms = 90500;
  std::string text, om;
  write_latency_histogram(text, "f", "a=\"b\"", h, false);
  write_latency_histogram(om, "f", "a=\"b\"", h, true);
  EXPECT_TRUE(has(text, "f_bucket{a=\"b\",le=\"0.01\"} 3\n"));
  EXPECT_TRUE(has(text, "f_bucket{a=\"b\",le=\"81.92\"} 3\n"));
  EXPECT_TRUE(has(text, "f_bucket{a=\"b\",le=\"+Inf\"} 5\n"));
  EXPECT_TRUE(has(text, "f_sum{a=\"b\"} 300.015\n"));
  EXPECT_TRUE(has(text, "f_count{a=\"b\"} 5\n"));
  EXPECT_FALSE(has(text, "trace_id"));
  EXPECT_TRUE(has(om, "f_bucket{a=\"b\",le=\"+Inf\"} 5 # {trace_id=\"ab\",span_id=\"cd\"} 200 90.500\n"));
}

TEST(Writers, HeadersEscapesAndNumbers) {
  std::string c, o;
  write_counter_header(c, "x", "help", false);
  write_counter_header(o, "x", "help", true);
  EXPECT_EQ(c, "# HELP x_total help\n# TYPE x_total counter\n");
  EXPECT_EQ(o, "# HELP x help\n# TYPE x counter\n");
  std::string h, ho;
  write_family_header(h, "d", "histogram", "H", "seconds", false);
  write_family_header(ho, "d", "histogram", "H", "seconds", true);
  EXPECT_EQ(h, "# HELP d H\n# TYPE d histogram\n");
  EXPECT_EQ(ho, "# HELP d H\n# TYPE d histogram\n# UNIT d seconds\n");
  EXPECT_EQ(escape_label_value("plain"), "plain");
  EXPECT_EQ(escape_label_value("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  for (auto [v, want] : std::vector<std::pair<double, std::string>>{
           {3, "3"}, {0, "0"}, {0.5, "0.5"}, {0.123456789, "0.123456789"}, {1e-7, "0.0000001"}}) {
    EXPECT_EQ(format_metric_double(v), want);
  }
}

TEST(Writers, AcceptHeaderChoosesTheFlavour) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false},
      {"application/openmetrics-text; version=1.0.0", true},
      {"text/plain;q=1, application/openmetrics-text;q=0.1", true},
      {"APPLICATION/OPENMETRICS-TEXT", false},
      {"application/openmetrics-text\xC3\xA9", false},
      {"text/plain", false}};
  for (const auto& [accept, want] : cases) {
    EXPECT_EQ(wants_openmetrics(accept ? &*accept : nullptr), want) << accept.value_or("(none)");
  }
}

TEST(Registry, RecordsByOperationStatusAndOrigin) {
  auto m = registry();
  auto notfound = sample("/v1/chat/completions", 404, 0.5);
  notfound.first_frame = std::chrono::milliseconds(5);
  m->record(notfound);
  auto vanished = sample("/v1/messages", 200, 1.0);
  vanished.client_disconnected = true;
  m->record(vanished);
  auto ok = sample("/v1/embeddings", 200, 0.02);
  ok.first_frame = std::chrono::milliseconds(10);
  ok.decode_ms = 100;
  ok.output_tokens = 0;
  ok.input_tokens = 7;
  ok.origin = RequestOrigin::Studio;
  m->record(ok);
  for (std::string_view ignored : {"/healthz", "/metrics", "/v1/realtime"}) m->record(sample(std::string(ignored), 200, 1));
  auto tokens = sample("/v1/completions", 200, 0.3);
  tokens.model = "named \"x\"";
  tokens.decode_ms = 1000;
  tokens.output_tokens = 4;
  tokens.spec_drafted = 5;
  tokens.spec_accepted = 3;
  tokens.trace_id = "0af7651916cd43dd8448eb211c80319c";
  tokens.parent_span_id = "b7ad6b7169203331";
  m->record(tokens);

  const std::string text = m->exposition(false, 2);
  const std::string chat = "gen_ai_operation_name=\"chat\",gen_ai_provider_name=\"quillet\",gen_ai_request_model=\"main\","
                           "origin=\"live\"";
  EXPECT_TRUE(has(text, "gen_ai_server_request_duration_seconds_count{" + chat + ",error_type=\"404\"} 1\n"));
  EXPECT_TRUE(has(text, "gen_ai_server_request_duration_seconds_count{" + chat + ",error_type=\"disconnect\"} 1\n"));
  EXPECT_TRUE(has(text, "quillet_request_failure_total{" + chat + ",class=\"4xx\"} 1\n"));
  EXPECT_TRUE(has(text, "quillet_request_failure_total{" + chat + ",class=\"disconnect\"} 1\n"));
  EXPECT_FALSE(has(text, "gen_ai_server_time_to_first_token_seconds_count{" + chat));
  const std::string emb = "gen_ai_operation_name=\"embeddings\",gen_ai_provider_name=\"quillet\","
                          "gen_ai_request_model=\"enc\",origin=\"studio\"";
  EXPECT_TRUE(has(text, "gen_ai_server_time_to_first_token_seconds_count{" + emb + "} 1\n"));
  EXPECT_FALSE(has(text, "gen_ai_server_time_per_output_token_seconds_count{" + emb));
  EXPECT_TRUE(has(text, "quillet_generation_tokens_total{" + emb + "} 0\n"));
  EXPECT_TRUE(has(text, "quillet_prompt_tokens_total{" + emb + "} 7\n"));
  EXPECT_TRUE(has(text, "gen_ai_request_model=\"named \\\"x\\\"\""));
  EXPECT_TRUE(has(text, "gen_ai_server_time_per_output_token_seconds_sum{gen_ai_operation_name=\"text_completion\","
                        "gen_ai_provider_name=\"quillet\",gen_ai_request_model=\"named \\\"x\\\"\",origin=\"live\"} "
                        "0.25\n"));
  EXPECT_TRUE(has(text, "quillet_spec_decode_draft_tokens_total 5\n"));
  EXPECT_TRUE(has(text, "quillet_spec_decode_accepted_tokens_total 3\n"));
  EXPECT_TRUE(has(text, "quillet_num_requests_in_flight 2\n"));
  // Chat series sort before embeddings, and the text ends after the gauge
  // without live statistics.
  EXPECT_LT(text.find(chat), text.find(emb));
  EXPECT_TRUE(text.ends_with("quillet_num_requests_in_flight 2\n"));
  EXPECT_TRUE(has(m->exposition(true, 0), "# {trace_id=\"0af7651916cd43dd8448eb211c80319c\",span_id=\"b7ad6b7169203331\"}"));

  auto disabled = Metrics::disabled();
  disabled->record(tokens);
  EXPECT_FALSE(has(disabled->exposition(false, 0), "text_completion"));
}

TEST(Registry, LiveStatisticsAndWebSearchFamilies) {
  WebSearchUsage web;
  web.record("tavily", 2, 0);
  web.record("brave", 0, 0);
  LiveStatsReading reading;
  reading.kv_used = 12;
  reading.kv_total = 10;
  reading.active_slots = 3;
  reading.prefill_tokens_total = 100;
  reading.prefill_tokens_cached = 40;
  engine::KvTierReport tier;
  tier.tripped = true;
  tier.rate_ram_bpus = 1.5;
  reading.cache_tier = tier;
  auto m = registry([reading] { return reading; }, &web);
  const std::string text = m->exposition(false, 0);
  EXPECT_TRUE(has(text, "quillet_web_search_requests_total{provider=\"brave\"} 1\n"));
  EXPECT_TRUE(has(text, "quillet_web_search_credits_total{provider=\"tavily\"} 2\n"));
  EXPECT_FALSE(has(text, "quillet_web_search_credits_total{provider=\"brave\"}"));
  EXPECT_TRUE(has(text, "quillet_num_requests_running 3\n"));
  EXPECT_TRUE(has(text, "quillet_kv_pages_free 0\n"));
  EXPECT_TRUE(has(text, "quillet_kv_pages_used 12\n"));
  EXPECT_TRUE(has(text, "quillet_kv_tier_tripped 1\n"));
  EXPECT_TRUE(has(text, "quillet_kv_tier_rate_ram_bytes_per_us 1.500000\n"));
  EXPECT_FALSE(has(text, "prediction_error_pct"));
  EXPECT_TRUE(has(text, "quillet_prefix_cache_hits_total 40\n"));
  EXPECT_EQ(m->snapshot().kv_pages_used, 12u);
}

TEST(Snapshots, SeriesSumErrorTypesAndRingPages) {
  auto m = registry();
  m->record(sample("/v1/chat/completions", 503, 0.5));
  m->record(sample("/v1/chat/completions", 500, 0.5));
  const auto snap = m->snapshot();
  ASSERT_EQ(snap.series.size(), 1u);
  EXPECT_EQ(snap.series[0].requests, 2u);
  EXPECT_EQ(snap.series[0].errors_5xx, 2u);
  EXPECT_EQ(snap.series[0].e2e[14], 2u);
  EXPECT_EQ(snap.series[0].e2e[5], 0u);
  EXPECT_EQ(snap.series[0].ttft[14], 0u);

  SnapshotRing ring;
  for (int i = 0; i < 10; ++i) ring.push({});
  auto p = ring.page(0, 512);
  EXPECT_EQ(p.snapshots.size(), 10u);
  EXPECT_EQ(p.next, 10u);
  EXPECT_EQ(ring.page(10, 512).snapshots.size(), 0u);
  EXPECT_EQ(ring.page(100, 512).next, 100u);
  for (int i = 10; i < 1441; ++i) ring.push({});
  p = ring.page(0, 5);
  ASSERT_EQ(p.snapshots.size(), 5u);
  EXPECT_EQ(p.snapshots.front()->seq, 1u);
  EXPECT_EQ(p.next, 6u);
  EXPECT_EQ(p.dropped, 1u);
  EXPECT_EQ(ring.page(0, 0).next, 1u);
}

}  // namespace
}  // namespace quillet::runner
