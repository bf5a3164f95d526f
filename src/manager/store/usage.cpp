// Usage accounting: the scraper's step writes, series interning, resume
// reads, pending start causes, and the history queries of the usage chart.
#include <map>
#include <nlohmann/json.hpp>

#include "manager/store/store_util.hpp"

namespace quillet::manager::store {

namespace {

constexpr std::pair<std::string_view, std::int64_t> kGrains[] = {{"5m", 300'000}, {"1h", 3'600'000}};

std::int64_t bucket_start(std::int64_t t, std::int64_t width) {
  std::int64_t r = t % width;
  if (r < 0) r += width;
  return t - r;
}

}  // namespace

// Built once per process from the fixed column names above.
Sql usage_bucket_upsert_sql() {
  static const std::string text = [] {
    const auto& cols = records::bucket_counter_columns();
    std::string names, marks;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const char* sep = i ? ", " : "";
      names += sep + cols[i];
      marks += std::string(sep) + "?";
    }
    return "INSERT INTO usage_bucket (series_id, grain, bucket_start_ms, " + names + ", kv_pages_max) VALUES (?, ?, ?, " +
           marks + ", ?) ON CONFLICT(series_id, grain, bucket_start_ms) DO UPDATE SET " +
           records::bucket_sum_clause(cols);
  }();
  return Sql::joined_from_literals(text);
}

// The rows of the usage chart's window, one per stored bucket; they are
// summed per (port, t) below rather than by SQLite, whose per-column
// aggregate steps cost more than reading the rows.
Sql usage_series_sql() {
  static const std::string text = [] {
    std::string s = "SELECT s.port, b.bucket_start_ms, b.requests, b.errors_4xx, b.errors_5xx, b.disconnects, "
                    "b.input_tokens, b.output_tokens, b.cached_tokens, b.duration_ms_sum, b.spec_drafted, "
                    "b.spec_accepted, b.kv_pages_max";
    for (int i = 0; i < 14; ++i) s += ", b.e2e_h" + std::to_string(i);
    for (int i = 0; i < 14; ++i) s += ", b.ttft_h" + std::to_string(i);
    s += " FROM usage_bucket b JOIN usage_series s ON s.id = b.series_id WHERE b.grain = ?1 AND "
         "b.bucket_start_ms >= ?2 AND b.bucket_start_ms < ?3 AND (?4 < 0 OR s.port = ?4)";
    return s;
  }();
  return Sql::joined_from_literals(text);
}

StoreResult<void> Store::write_usage_step(std::string_view instance_id, std::int64_t started_ms, std::int64_t step_ms,
                                          const std::vector<UsageStepRow>& series,
                                          const std::vector<WebSpendStepRow>& web, std::uint16_t port,
                                          std::string_view state) {
  const std::int64_t port_v = port;
  return locked([&](Connection& c) -> StoreResult<void> {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(StoreError(tx.error()));
    auto fail = [](const DbError& e) { return std::unexpected(StoreError(e)); };
    {
      auto wb = c.prepare_cached(
          "INSERT INTO web_search_bucket (port, provider, grain, bucket_start_ms, requests, credits, microdollars) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(port, provider, grain, bucket_start_ms) DO UPDATE SET "
          "requests = requests + excluded.requests, credits = credits + excluded.credits, "
          "microdollars = microdollars + excluded.microdollars");
      if (!wb) return fail(wb.error());
      auto wt = c.prepare_cached(
          "INSERT INTO web_search_total (instance_id, port, provider, started_ms, requests, credits, microdollars, "
          "last_scrape_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(instance_id, provider) DO UPDATE SET "
          "requests = excluded.requests, credits = excluded.credits, microdollars = excluded.microdollars, "
          "last_scrape_ms = excluded.last_scrape_ms");
      if (!wt) return fail(wt.error());
      for (const auto& w : web) {
        if (w.has_delta) {
          for (auto [grain, width] : kGrains) {
            if (auto b = wb->bind_all(port_v, w.provider, grain, bucket_start(step_ms, width), w.delta_requests,
                                      w.delta_credits, w.delta_microdollars);
                !b)
              return fail(b.error());
            if (auto r = wb->execute(); !r) return fail(r.error());
          }
        }
        if (auto b = wt->bind_all(instance_id, port_v, w.provider, started_ms, w.requests, w.credits, w.microdollars,
                                  step_ms);
            !b)
          return fail(b.error());
        if (auto r = wt->execute(); !r) return fail(r.error());
      }
    }
    {
      auto ub = c.prepare_cached(usage_bucket_upsert_sql());
      if (!ub) return fail(ub.error());
      auto ut = c.prepare_cached(
          "INSERT INTO usage_total (series_id, instance_id, started_ms, requests, input_tokens, output_tokens, "
          "cached_tokens, spec_drafted, spec_accepted, last_scrape_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
          "ON CONFLICT(series_id, instance_id) DO UPDATE SET requests = excluded.requests, "
          "input_tokens = excluded.input_tokens, output_tokens = excluded.output_tokens, "
          "cached_tokens = excluded.cached_tokens, spec_drafted = excluded.spec_drafted, "
          "spec_accepted = excluded.spec_accepted, last_scrape_ms = excluded.last_scrape_ms");
      if (!ut) return fail(ut.error());
      for (const auto& row : series) {
        if (row.has_delta) {
          const UsageDelta& d = row.delta;
          for (auto [grain, width] : kGrains) {
            int i = 0;
            DbResult<void> b = ub->bind(++i, row.series_id);
            if (b) b = ub->bind(++i, grain);
            if (b) b = ub->bind(++i, bucket_start(step_ms, width));
            const std::uint64_t head[] = {d.requests,     d.disconnects,   d.errors_4xx,    d.errors_5xx,
                                          d.input_tokens, d.output_tokens, d.cached_tokens};
            for (auto v : head)
              if (b) b = ub->bind(++i, v);
            if (b) b = ub->bind(++i, d.duration_ms_sum);
            for (auto v : d.ttft_h)
              if (b) b = ub->bind(++i, v);
            for (auto v : d.e2e_h)
              if (b) b = ub->bind(++i, v);
            if (b) b = ub->bind(++i, d.spec_drafted);
            if (b) b = ub->bind(++i, d.spec_accepted);
            if (b) b = ub->bind(++i, d.kv_pages_max);
            if (!b) return fail(b.error());
            if (auto r = ub->execute(); !r) return fail(r.error());
          }
        }
        if (auto b = ut->bind_all(row.series_id, instance_id, started_ms, row.requests, row.input_tokens,
                                  row.output_tokens, row.cached_tokens, row.spec_drafted, row.spec_accepted, step_ms);
            !b)
          return fail(b.error());
        if (auto r = ut->execute(); !r) return fail(r.error());
      }
    }
    {
      auto us = c.prepare_cached(
          "INSERT INTO usage_state (instance_id, ts_ms, state) VALUES (?1, ?2, ?3) ON CONFLICT(instance_id) DO UPDATE "
          "SET ts_ms = excluded.ts_ms, state = excluded.state");
      if (!us) return fail(us.error());
      if (auto b = us->bind_all(instance_id, step_ms, state); !b) return fail(b.error());
      if (auto r = us->execute(); !r) return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return fail(r.error());
    return {};
  });
}

StoreResult<std::int64_t> Store::intern_usage_series(std::uint16_t port, std::string_view model,
                                                     std::string_view operation, std::string_view origin) {
  const std::int64_t port_v = port;
  return locked([&](Connection& c) -> StoreResult<std::int64_t> {
    if (auto r = c.run("INSERT OR IGNORE INTO usage_series (port, model, operation, origin) VALUES (?1, ?2, ?3, ?4)",
                       port_v, model, operation, origin);
        !r)
      return std::unexpected(StoreError(r.error()));
    auto st = c.prepare("SELECT id FROM usage_series WHERE port = ?1 AND model = ?2 AND operation = ?3 AND origin = ?4");
    if (!st) return std::unexpected(StoreError(st.error()));
    (void)st->bind_all(port_v, model, operation, origin);
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(row.error()));
    if (!*row) return std::unexpected(StoreError(DbError{0, "Query returned no rows"}));
    auto id = st->get_int(0);
    if (!id) return std::unexpected(StoreError(id.error()));
    return *id;
  });
}

StoreResult<void> Store::touch_usage_totals(std::string_view instance_id, std::int64_t ms) {
  return locked([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.run("UPDATE usage_total SET last_scrape_ms = ?2 WHERE instance_id = ?1", instance_id, ms); !r)
      return std::unexpected(StoreError(r.error()));
    return {};
  });
}

StoreResult<std::optional<std::int64_t>> Store::last_scrape_ms(std::string_view instance_id) {
  return locked([&](Connection& c) -> StoreResult<std::optional<std::int64_t>> {
    auto st = c.prepare("SELECT MAX(last_scrape_ms) FROM usage_total WHERE instance_id = ?1");
    if (!st) return std::unexpected(StoreError(st.error()));
    (void)st->bind(1, instance_id);
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(row.error()));
    auto v = st->get_opt_int(0);
    if (!v) return std::unexpected(StoreError(v.error()));
    return *v;
  });
}

StoreResult<std::optional<std::pair<std::int64_t, std::string>>> Store::load_usage_state(std::string_view instance_id) {
  using R = std::optional<std::pair<std::int64_t, std::string>>;
  return locked([&](Connection& c) -> StoreResult<R> {
    auto st = c.prepare("SELECT ts_ms, state FROM usage_state WHERE instance_id = ?1");
    if (!st) return std::unexpected(StoreError(st.error()));
    (void)st->bind(1, instance_id);
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(row.error()));
    if (!*row) return R{};
    auto ts = st->get_int(0);
    auto state = st->get_text(1);
    if (!ts) return std::unexpected(StoreError(ts.error()));
    if (!state) return std::unexpected(StoreError(state.error()));
    return R{std::pair{*ts, std::move(*state)}};
  });
}

StoreResult<std::vector<UsageTotalRow>> Store::load_usage_totals(std::string_view instance_id) {
  return locked([&](Connection& c) -> StoreResult<std::vector<UsageTotalRow>> {
    auto st = c.prepare_cached(
        "SELECT t.series_id, s.operation, s.origin, s.model, t.requests, t.input_tokens, t.output_tokens, "
        "t.cached_tokens, t.spec_drafted, t.spec_accepted, t.last_scrape_ms FROM usage_total t JOIN usage_series s "
        "ON s.id = t.series_id WHERE t.instance_id = ?1");
    if (!st) return std::unexpected(StoreError(st.error()));
    (void)st->bind(1, instance_id);
    return detail::collect_rows<UsageTotalRow>(*st, [](const Statement& s) -> DbResult<UsageTotalRow> {
      UsageTotalRow r;
      std::int64_t* ints[] = {&r.series_id,     &r.requests,     &r.input_tokens,  &r.output_tokens,
                              &r.cached_tokens, &r.spec_drafted, &r.spec_accepted, &r.last_scrape_ms};
      const int int_cols[] = {0, 4, 5, 6, 7, 8, 9, 10};
      for (int i = 0; i < 8; ++i) {
        auto v = s.get_int(int_cols[i]);
        if (!v) return std::unexpected(v.error());
        *ints[i] = *v;
      }
      std::string* texts[] = {&r.operation, &r.origin, &r.model};
      for (int i = 0; i < 3; ++i) {
        auto v = s.get_text(1 + i);
        if (!v) return std::unexpected(v.error());
        *texts[i] = std::move(*v);
      }
      return r;
    });
  });
}

StoreResult<void> Store::note_pending_cause(std::uint16_t port, std::string_view cause) {
  std::int64_t now = now_ms();
  return locked([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.run("INSERT INTO usage_pending_cause (port, cause, noted_ms) VALUES (?1, ?2, ?3) ON CONFLICT(port) "
                       "DO UPDATE SET cause = excluded.cause, noted_ms = excluded.noted_ms",
                       static_cast<std::int64_t>(port), cause, now);
        !r)
      return std::unexpected(StoreError(r.error()));
    return {};
  });
}

// ---- history ----

namespace {

// Adds into a sum; false on overflow, which fails the query as SQLite's SUM does.
bool add_into(std::int64_t& sum, std::int64_t v) { return !__builtin_add_overflow(sum, v, &sum); }

DbResult<std::uint16_t> port_of(const Statement& st, int col) {
  auto v = st.get_int(col);
  if (!v) return std::unexpected(v.error());
  if (*v < 0 || *v > 65535)
    return std::unexpected(DbError{0, "Integral value out of range at index " + std::to_string(col) + ": " +
                                          std::to_string(*v)});
  return static_cast<std::uint16_t>(*v);
}

}  // namespace

StoreResult<std::vector<UsageBucketRow>> Store::usage_series(std::string_view grain, std::int64_t width_ms,
                                                             std::int64_t from_ms, std::int64_t to_ms,
                                                             std::int64_t port) {
  if (width_ms == 0) return std::unexpected(StoreError(DbError{0, "bucket width must not be 0"}));
  return locked([&](Connection& c) -> StoreResult<std::vector<UsageBucketRow>> {
    auto st = c.prepare_cached(usage_series_sql());
    if (!st) return std::unexpected(StoreError(st.error()));
    if (auto b = st->bind_all(grain, from_ms, to_ms, port); !b) return std::unexpected(StoreError(b.error()));
    // Grouped by (t, port), which is also the answer's order.
    std::map<std::pair<std::int64_t, std::uint16_t>, UsageBucketRow> groups;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(StoreError(row.error()));
      if (!*row) break;
      auto p = port_of(*st, 0);
      if (!p) return std::unexpected(StoreError(p.error()));
      std::int64_t v[41];
      for (int col = 1; col < 41; ++col)
        if (!st->integer_at(col, v[col])) return std::unexpected(StoreError(st->get_int(col).error()));
      std::int64_t start = v[1];
      // SQLite's integer division truncates toward zero; so does C++'s.
      std::int64_t t = (start / width_ms) * width_ms;
      auto [it, fresh] = groups.try_emplace({t, *p});
      UsageBucketRow& r = it->second;
      if (fresh) {
        r.t = t;
        r.port = *p;
        r.kv_pages_max = v[12];
      } else {
        r.kv_pages_max = std::max(r.kv_pages_max, v[12]);
      }
      std::int64_t* sums[] = {&r.requests,      &r.errors_4xx,    &r.errors_5xx,      &r.disconnects,
                              &r.input_tokens,  &r.output_tokens, &r.cached_tokens,   &r.duration_ms_sum,
                              &r.spec_drafted,  &r.spec_accepted};
      int col = 2;
      bool ok = true;
      for (auto* f : sums) ok &= add_into(*f, v[col++]);
      ++col;  // kv_pages_max
      for (auto& h : r.e2e_h) ok &= add_into(h, v[col++]);
      for (auto& h : r.ttft_h) ok &= add_into(h, v[col++]);
      if (!ok) return std::unexpected(StoreError(DbError{1, "integer overflow"}));
    }
    std::vector<UsageBucketRow> out;
    out.reserve(groups.size());
    for (auto& [key, row] : groups) out.push_back(std::move(row));
    return out;
  });
}

StoreResult<std::vector<UsageGapRow>> Store::list_usage_gaps(std::int64_t from_ms, std::int64_t to_ms,
                                                             std::int64_t port) {
  return locked([&](Connection& c) -> StoreResult<std::vector<UsageGapRow>> {
    auto st = c.prepare_cached(
        "SELECT id, port, from_ts_ms, to_ts_ms, cause, lost_requests, lost_input_tokens, lost_output_tokens, "
        "from_seq, to_seq FROM usage_gap WHERE from_ts_ms < ?2 AND to_ts_ms > ?1 AND (?3 < 0 OR port = ?3) "
        "ORDER BY from_ts_ms");
    if (!st) return std::unexpected(StoreError(st.error()));
    (void)st->bind_all(from_ms, to_ms, port);
    return detail::collect_rows<UsageGapRow>(*st, [](const Statement& s) -> DbResult<UsageGapRow> {
      UsageGapRow r;
      auto id = s.get_int(0);
      auto p = port_of(s, 1);
      auto f = s.get_int(2);
      auto t = s.get_int(3);
      auto cause = s.get_text(4);
      if (!id) return std::unexpected(id.error());
      if (!p) return std::unexpected(p.error());
      if (!f) return std::unexpected(f.error());
      if (!t) return std::unexpected(t.error());
      if (!cause) return std::unexpected(cause.error());
      r.id = *id, r.port = *p, r.from_ts_ms = *f, r.to_ts_ms = *t, r.cause = std::move(*cause);
      std::optional<std::int64_t>* opts[] = {&r.lost_requests, &r.lost_input_tokens, &r.lost_output_tokens,
                                             &r.from_seq, &r.to_seq};
      int col = 5;
      for (auto* o : opts) {
        auto v = s.get_opt_int(col++);
        if (!v) return std::unexpected(v.error());
        *o = *v;
      }
      return r;
    });
  });
}

StoreResult<std::vector<ServiceGenerationRow>> Store::list_generations(std::int64_t from_ms, std::int64_t to_ms,
                                                                       std::int64_t port) {
  return locked([&](Connection& c) -> StoreResult<std::vector<ServiceGenerationRow>> {
    auto st = c.prepare_cached(
        "SELECT instance_id, port, runner_version, model, embedder, asr, aligner, started_ms, ended_ms, start_cause, "
        "end_cause FROM service_generation WHERE started_ms < ?2 AND (ended_ms IS NULL OR ended_ms > ?1) AND "
        "(?3 < 0 OR port = ?3) ORDER BY port, started_ms");
    if (!st) return std::unexpected(StoreError(st.error()));
    (void)st->bind_all(from_ms, to_ms, port);
    return detail::collect_rows<ServiceGenerationRow>(*st, [](const Statement& s) -> DbResult<ServiceGenerationRow> {
      ServiceGenerationRow r;
      auto id = s.get_text(0);
      auto p = port_of(s, 1);
      auto ver = s.get_text(2);
      auto started = s.get_int(7);
      auto ended = s.get_opt_int(8);
      if (!id) return std::unexpected(id.error());
      if (!p) return std::unexpected(p.error());
      if (!ver) return std::unexpected(ver.error());
      if (!started) return std::unexpected(started.error());
      if (!ended) return std::unexpected(ended.error());
      r.instance_id = std::move(*id), r.port = *p, r.runner_version = std::move(*ver);
      r.started_ms = *started, r.ended_ms = *ended;
      std::pair<std::optional<std::string>*, int> texts[] = {{&r.model, 3},     {&r.embedder, 4},   {&r.asr, 5},
                                                             {&r.aligner, 6},   {&r.start_cause, 9}, {&r.end_cause, 10}};
      for (auto [slot, col] : texts) {
        auto v = s.get_opt_text(col);
        if (!v) return std::unexpected(v.error());
        *slot = std::move(*v);
      }
      return r;
    });
  });
}

StoreResult<std::vector<WebSearchBucketRow>> Store::web_search_series(std::string_view grain, std::int64_t width_ms,
                                                                      std::int64_t from_ms, std::int64_t to_ms,
                                                                      std::int64_t port) {
  return locked([&](Connection& c) -> StoreResult<std::vector<WebSearchBucketRow>> {
    auto st = c.prepare_cached(
        "SELECT port, provider, (bucket_start_ms / ?2) * ?2 AS t, SUM(requests), SUM(credits), SUM(microdollars) "
        "FROM web_search_bucket WHERE grain = ?1 AND bucket_start_ms >= ?3 AND bucket_start_ms < ?4 AND "
        "(?5 < 0 OR port = ?5) GROUP BY port, provider, t ORDER BY t, port, provider");
    if (!st) return std::unexpected(StoreError(st.error()));
    (void)st->bind_all(grain, width_ms, from_ms, to_ms, port);
    return detail::collect_rows<WebSearchBucketRow>(*st, [](const Statement& s) -> DbResult<WebSearchBucketRow> {
      WebSearchBucketRow r;
      auto p = port_of(s, 0);
      auto provider = s.get_text(1);
      if (!p) return std::unexpected(p.error());
      if (!provider) return std::unexpected(provider.error());
      r.port = *p, r.provider = std::move(*provider);
      std::int64_t* ints[] = {&r.t, &r.requests, &r.credits, &r.microdollars};
      int col = 2;
      for (auto* slot : ints) {
        auto v = s.get_int(col++);
        if (!v) return std::unexpected(v.error());
        *slot = *v;
      }
      return r;
    });
  });
}

StoreResult<std::optional<std::int64_t>> Store::earliest_usage_ms() {
  return locked([&](Connection& c) -> StoreResult<std::optional<std::int64_t>> {
    std::optional<std::int64_t> out;
    for (Sql q : {Sql("SELECT MIN(bucket_start_ms) FROM usage_bucket"),
                  Sql("SELECT MIN(started_ms) FROM service_generation")}) {
      auto st = c.prepare(q);
      if (!st) return std::unexpected(StoreError(st.error()));
      auto row = st->step();
      if (!row) return std::unexpected(StoreError(row.error()));
      auto v = st->get_opt_int(0);
      if (!v) return std::unexpected(StoreError(v.error()));
      if (*v && (!out || **v < *out)) out = *v;
    }
    return out;
  });
}

StoreResult<void> Store::record_cloud_usage(std::string_view endpoint, std::string_view model,
                                            std::int64_t input_tokens, std::int64_t output_tokens,
                                            std::int64_t reasoning_tokens, std::optional<double> cost,
                                            std::optional<double> audio_seconds) {
  std::int64_t now = now_ms();
  return locked([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.run("INSERT INTO cloud_usage (ts_ms, endpoint, model, input_tokens, output_tokens, "
                       "reasoning_tokens, cost, audio_seconds) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       now, endpoint, model, input_tokens, output_tokens, reasoning_tokens, cost, audio_seconds);
        !r)
      return std::unexpected(StoreError(r.error()));
    return {};
  });
}

}  // namespace quillet::manager::store
