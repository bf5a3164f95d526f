// The store's hot statements: the activity page insert, one metrics scrape
// step, and the usage chart's 30-day query.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "admin/codec.hpp"
#include "manager/store/store.hpp"
#include "testing/temp_dir.hpp"
#include "yardstick/yardstick.hpp"

namespace {

using nlohmann::json;
using namespace quillet::manager::store;

std::shared_ptr<Store> fresh_store(const quillet::testing::TempDir& dir) {
  auto s = open_store(dir / "quillet.db");
  if (!s) throw std::runtime_error(s.error().to_string());
  return *s;
}

json event(std::uint64_t seq) {
  return json{{"seq", seq},
              {"ts_ms", 1770000000000 + seq},
              {"endpoint", "/v1/chat/completions"},
              {"status", 200},
              {"duration_ms", 5678},
              {"stream", true},
              {"request_id", "req_0123456789abcdef0123456789abcdef"},
              {"session_id", "roravi-chat-5e6f7a8b"},
              {"gen_ai.request.model", "granite-4h"},
              {"gen_ai.usage.input_tokens", 4096 + seq % 100},
              {"gen_ai.usage.output_tokens", 256},
              {"gen_ai.response.finish_reasons", json::array({"stop"})},
              {"quillet.ttft_ms", 145},
              {"quillet.decode_tok_s", 46.5}};
}

// 512 events a page, as the collector stores them (one transaction each).
void BM_InsertActivity(benchmark::State& state) {
  quillet::testing::TempDir dir;
  auto store = fresh_store(dir);
  std::uint64_t seq = 0;
  std::vector<json> page(512);
  double json_bytes = 0;
  for (std::size_t i = 0; i < page.size(); ++i) json_bytes += static_cast<double>(event(i).dump().size());
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& e : page) e = event(seq++);
    state.ResumeTiming();
    auto n = store->insert_activity("inst", 11540, 1770000000, page);
    if (!n || *n != 512) state.SkipWithError("insert failed");
  }
  state.counters["events/s"] = benchmark::Counter(512.0 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  quillet::bench::report_bytes(state, timer, json_bytes);
}
BENCHMARK(BM_InsertActivity)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<UsageStepRow> step_rows(Store& store, int series) {
  std::vector<UsageStepRow> rows;
  for (int i = 0; i < series; ++i) {
    UsageStepRow r;
    r.series_id = *store.intern_usage_series(11540, "model-" + std::to_string(i % 4), i % 2 ? "chat" : "embeddings",
                                             "origin-" + std::to_string(i));
    r.has_delta = true;
    r.delta.requests = 3;
    r.delta.input_tokens = 4000;
    r.delta.e2e_h[5] = 3;
    r.delta.kv_pages_max = 30;
    r.requests = 1000;
    rows.push_back(r);
  }
  return rows;
}

// One scrape step of a runner with 40 series and two web providers.
void BM_WriteUsageStep(benchmark::State& state) {
  quillet::testing::TempDir dir;
  auto store = fresh_store(dir);
  auto rows = step_rows(*store, 40);
  std::vector<WebSpendStepRow> web(2);
  web[0].provider = "exa";
  web[1].provider = "brave";
  web[0].has_delta = web[1].has_delta = true;
  std::int64_t t = 1'770'000'000'000;
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    t += 15'000;
    if (!store->write_usage_step("inst", 1, t, rows, web, 11540, "{}")) state.SkipWithError("step failed");
  }
  // Bound values per step: 40 series x (2 buckets x 42 + 10) + the rest.
  quillet::bench::report_bytes(state, timer, 40.0 * 94 * 8);
}
BENCHMARK(BM_WriteUsageStep)->Unit(benchmark::kMillisecond)->UseRealTime();

// The usage chart over 30 days x 40 series (1h grain, as the route picks for
// that span), on a store that also holds the 5-minute rows of those days.
void BM_UsageSeries30Days(benchmark::State& state) {
  quillet::testing::TempDir dir;
  auto store = fresh_store(dir);
  auto rows = step_rows(*store, 40);
  const std::int64_t day = 86'400'000, end = 1'770'000'000'000 - 1'770'000'000'000 % 3'600'000, start = end - 30 * day;
  {
    sqlite3* db = nullptr;
    sqlite3_open((dir / "quillet.db").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO usage_bucket (series_id, grain, bucket_start_ms, requests, input_tokens, "
                       "e2e_h3, kv_pages_max) VALUES (?1, ?2, ?3, 3, 4000, 3, 30)",
                       -1, &st, nullptr);
    for (const auto& [grain, width] : {std::pair{"5m", 300'000LL}, std::pair{"1h", 3'600'000LL}})
      for (std::int64_t t = start; t < end; t += width)
        for (const auto& r : rows) {
          sqlite3_bind_int64(st, 1, r.series_id);
          sqlite3_bind_text(st, 2, grain, -1, SQLITE_STATIC);
          sqlite3_bind_int64(st, 3, t);
          sqlite3_step(st);
          sqlite3_reset(st);
        }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::size_t got = 0;
  quillet::bench::LoopTimer timer;
  for (auto _ : state) {
    auto r = store->usage_series("1h", 3'600'000, start, end, -1);
    if (!r) state.SkipWithError("query failed");
    got = r->size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["rows_out"] = static_cast<double>(got);
  state.counters["rows_in"] = 30.0 * 24 * 40;
  quillet::bench::report_latency(state, timer);
}
BENCHMARK(BM_UsageSeries30Days)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {
void BM_EncodeRecord(benchmark::State& state) {
  auto e = event(7);
  double bytes = static_cast<double>(e.dump().size());
  quillet::bench::LoopTimer timer;
  for (auto _ : state) benchmark::DoNotOptimize(quillet::admin::encode_record(e));
  quillet::bench::report_bytes(state, timer, bytes);
  // Summed over the threads: what the cores can encode at once, the ceiling
  // of the activity insert (its encoding is spread the same way).
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeRecord)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
}  // namespace
