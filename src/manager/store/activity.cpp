// Activity rows copied from the runners' event rings, usage gaps, and the
// per-endpoint summary of cloud usage.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <functional>
#include <condition_variable>
#include <thread>
#include <nlohmann/json.hpp>

#include "admin/codec.hpp"
#include "manager/store/store.hpp"

namespace quillet::manager::store {

namespace {

// A JSON integer from 0 to the unsigned 64-bit maximum.
std::optional<std::uint64_t> non_negative(const Json& ev, const char* key) {
  auto it = ev.find(key);
  if (it == ev.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_of(const Json& ev, const char* key) {
  auto it = ev.find(key);
  if (it == ev.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// SQLite integers are signed: the largest unsigned values keep their bits.
std::int64_t as_column(std::uint64_t v) { return static_cast<std::int64_t>(v); }

Json number_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

// Threads kept for the life of the process to encode activity pages: a page
// arrives every few milliseconds per runner, and starting and ending a
// dozen threads for each cost more than encoding a small page. One page is
// encoded at a time; the caller works on it too.
class EncodePool {
 public:
  static EncodePool& instance() {
    static EncodePool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
    return pool;
  }

  std::size_t size() const { return threads_.size(); }

  // Runs `job` on `helpers` pool threads and on the caller; returns when all
  // of them have returned from it.
  void run(std::size_t helpers, const std::function<void()>& job) {
    std::lock_guard one_page(page_mutex_);
    helpers = std::min(helpers, threads_.size());
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      wanted_ = helpers;
      running_ = helpers;
      ++generation_;
    }
    wake_.notify_all();
    job();
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
    job_ = nullptr;
  }

  ~EncodePool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    threads_.clear();  // joins
  }

 private:
  explicit EncodePool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { loop(i); });
  }

  void loop(std::size_t index) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      if (index >= wanted_) continue;
      const std::function<void()>* job = job_;
      lock.unlock();
      (*job)();
      lock.lock();
      if (--running_ == 0) done_.notify_one();
    }
  }

  std::mutex page_mutex_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void()>* job_ = nullptr;
  std::size_t wanted_ = 0, running_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

// Encodes a whole page before the store's lock is taken. A level-19 frame
// costs tens of microseconds, so a full page is spread over the cores; the
// threads take small runs of events as they go, so that one thread the
// system holds back does not hold up the page. The first failure in list
// order is the batch's error.
std::expected<std::vector<std::vector<std::uint8_t>>, StoreError> encode_page(const std::vector<Json>& events) {
  std::vector<std::vector<std::uint8_t>> blobs(events.size());
  std::vector<std::optional<admin::RecordError>> errors(events.size());
  constexpr std::size_t kRun = 4;
  std::atomic<std::size_t> next{0};
  const std::function<void()> work = [&] {
    for (;;) {
      const std::size_t begin = next.fetch_add(kRun, std::memory_order_relaxed);
      if (begin >= events.size()) return;
      for (std::size_t i = begin, end = std::min(events.size(), begin + kRun); i < end; ++i) {
        auto b = admin::encode_record(events[i]);
        if (b) blobs[i] = std::move(*b);
        else errors[i] = b.error();
      }
    }
  };
  constexpr std::size_t kPerThread = 32;
  const std::size_t helpers = (events.size() + kPerThread - 1) / kPerThread;
  if (helpers <= 1) work();
  else EncodePool::instance().run(helpers - 1, work);
  for (auto& e : errors)
    if (e) return std::unexpected(StoreError::message(e->to_string()));
  return blobs;
}

}  // namespace

StoreResult<std::int64_t> Store::insert_activity(std::string_view instance_id, std::uint16_t port,
                                                 std::int64_t runner_started_at, const std::vector<Json>& events) {
  auto blobs = encode_page(events);
  if (!blobs) return std::unexpected(blobs.error());
  return locked([&](Connection& c) -> StoreResult<std::int64_t> {
    auto tx = Transaction::begin(c);
    if (!tx) return std::unexpected(StoreError(tx.error()));
    auto st = c.prepare_cached(
        "INSERT OR IGNORE INTO activity (instance_id, seq, port, runner_started_at, ts_ms, request_id, endpoint, "
        "status, model, session_id, record) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!st) return std::unexpected(StoreError(st.error()));
    static const Json kEmpty = Json::object();
    std::int64_t total = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const Json& ev = events[i].is_object() ? events[i] : kEmpty;
      auto b = st->bind_all(instance_id, as_column(non_negative(ev, "seq").value_or(0)),
                            static_cast<std::int64_t>(port), runner_started_at,
                            as_column(non_negative(ev, "ts_ms").value_or(0)),
                            text_of(ev, "request_id").value_or(""), text_of(ev, "endpoint").value_or(""),
                            as_column(non_negative(ev, "status").value_or(0)), text_of(ev, "gen_ai.request.model"),
                            text_of(ev, "session_id"));
      if (!b) return std::unexpected(StoreError(b.error()));
      if (auto r = st->bind_blob(11, (*blobs)[i]); !r) return std::unexpected(StoreError(r.error()));
      auto n = st->execute();
      if (!n) return std::unexpected(StoreError(n.error()));
      total += *n;
    }
    *st = Statement{};  // hand the cached statement back before COMMIT
    if (auto r = tx->commit(); !r) return std::unexpected(StoreError(r.error()));
    return total;
  });
}

StoreResult<std::uint64_t> Store::activity_cursor(std::string_view instance_id) {
  return locked([&](Connection& c) -> StoreResult<std::uint64_t> {
    auto st = c.prepare_cached("SELECT MAX(seq) FROM activity WHERE instance_id = ?1");
    if (!st) return std::unexpected(StoreError(st.error()));
    (void)st->bind(1, instance_id);
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(row.error()));
    auto v = st->get_opt_int(0);
    if (!v) return std::unexpected(StoreError(v.error()));
    return *v ? static_cast<std::uint64_t>(**v) + 1 : 0;
  });
}

StoreResult<std::vector<Json>> Store::activity_page(std::int64_t limit, std::optional<std::int64_t> before,
                                                    std::optional<std::uint16_t> port,
                                                    std::optional<std::string> model,
                                                    std::optional<std::string> session_id) {
  return locked([&](Connection& c) -> StoreResult<std::vector<Json>> {
    auto st = c.prepare_cached(
        "SELECT port, record FROM activity WHERE (?2 IS NULL OR ts_ms < ?2) AND (?3 IS NULL OR port = ?3) "
        "AND (?4 IS NULL OR model = ?4) AND (?5 IS NULL OR session_id = ?5) ORDER BY ts_ms DESC, seq DESC LIMIT ?1");
    if (!st) return std::unexpected(StoreError(st.error()));
    std::optional<std::int64_t> port_v;
    if (port) port_v = *port;
    if (auto b = st->bind_all(limit, before, port_v, model, session_id); !b) return std::unexpected(StoreError(b.error()));
    std::vector<Json> out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(StoreError(row.error()));
      if (!*row) break;
      auto t = st->column_type(1);
      if (t != ColumnType::Text && t != ColumnType::Blob) {
        (void)st->get_text(1);
        return std::unexpected(StoreError(DbError{0, "Invalid column type at index: 1, name: record"}));
      }
      auto p = st->get_int(0);
      if (!p) return std::unexpected(StoreError(p.error()));
      auto rec = admin::decode_record(st->column_bytes(1));
      if (!rec) return std::unexpected(StoreError::message(rec.error().to_string()));
      // A record that is not an object is wrapped so that it can carry the port.
      if (!rec->is_object()) *rec = Json{{"record", std::move(*rec)}};
      (*rec)["port"] = *p;
      out.push_back(std::move(*rec));
    }
    return out;
  });
}

StoreResult<std::int64_t> Store::clear_activity() {
  return locked([&](Connection& c) -> StoreResult<std::int64_t> {
    auto n = c.run("DELETE FROM activity");
    if (!n) return std::unexpected(StoreError(n.error()));
    return *n;
  });
}

StoreResult<std::int64_t> Store::purge_activity_before(std::int64_t cutoff_ms) {
  return locked([&](Connection& c) -> StoreResult<std::int64_t> {
    auto n = c.run("DELETE FROM activity WHERE ts_ms < ?1", cutoff_ms);
    if (!n) return std::unexpected(StoreError(n.error()));
    return *n;
  });
}

StoreResult<void> Store::insert_usage_gap(std::uint16_t port, std::string_view instance_id, std::int64_t from_ms,
                                          std::int64_t to_ms, std::string_view cause,
                                          std::optional<std::pair<std::int64_t, std::int64_t>> seq_range,
                                          std::optional<std::tuple<std::int64_t, std::int64_t, std::int64_t>> lost) {
  std::int64_t noticed = now_ms();
  std::optional<std::int64_t> fs, ts, lr, li, lo;
  if (seq_range) fs = seq_range->first, ts = seq_range->second;
  if (lost) lr = std::get<0>(*lost), li = std::get<1>(*lost), lo = std::get<2>(*lost);
  return locked([&](Connection& c) -> StoreResult<void> {
    auto n = c.run(
        "INSERT INTO usage_gap (port, instance_id, from_ts_ms, to_ts_ms, noticed_ms, cause, from_seq, to_seq, "
        "lost_requests, lost_input_tokens, lost_output_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        static_cast<std::int64_t>(port), instance_id, from_ms, to_ms, noticed, cause, fs, ts, lr, li, lo);
    if (!n) return std::unexpected(StoreError(n.error()));
    return {};
  });
}

StoreResult<std::vector<Json>> Store::cloud_usage_summary() {
  std::int64_t since = now_ms() - 86'400'000;
  return locked([&](Connection& c) -> StoreResult<std::vector<Json>> {
    auto st = c.prepare(
        "SELECT endpoint, COUNT(*), SUM(input_tokens), SUM(output_tokens), SUM(reasoning_tokens), SUM(cost), "
        "SUM(audio_seconds), SUM(CASE WHEN ts_ms >= ?1 THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN ts_ms >= ?1 THEN input_tokens ELSE 0 END), "
        "SUM(CASE WHEN ts_ms >= ?1 THEN output_tokens ELSE 0 END), "
        "SUM(CASE WHEN ts_ms >= ?1 THEN cost ELSE NULL END), "
        "SUM(CASE WHEN ts_ms >= ?1 THEN audio_seconds ELSE NULL END) "
        "FROM cloud_usage GROUP BY endpoint ORDER BY endpoint ASC");
    if (!st) return std::unexpected(StoreError(st.error()));
    (void)st->bind(1, since);
    std::vector<Json> out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(StoreError(row.error()));
      if (!*row) break;
      auto endpoint = st->get_text(0);
      if (!endpoint) return std::unexpected(StoreError(endpoint.error()));
      std::int64_t ints[7];
      const int int_cols[7] = {1, 2, 3, 4, 7, 8, 9};
      for (int i = 0; i < 7; ++i) {
        auto v = st->get_opt_int(int_cols[i]);
        if (!v) return std::unexpected(StoreError(v.error()));
        ints[i] = v->value_or(0);
      }
      std::optional<double> reals[4];
      const int real_cols[4] = {5, 6, 10, 11};
      for (int i = 0; i < 4; ++i) {
        auto v = st->get_opt_double(real_cols[i]);
        if (!v) return std::unexpected(StoreError(v.error()));
        reals[i] = *v;
      }
      Json o = Json::object();
      o["endpoint"] = std::move(*endpoint);
      o["requests"] = ints[0];
      o["inputTokens"] = ints[1];
      o["outputTokens"] = ints[2];
      o["reasoningTokens"] = ints[3];
      o["cost"] = number_or_null(reals[0]);
      o["audioSeconds"] = number_or_null(reals[1]);
      o["today"] = Json{{"requests", ints[4]},
                        {"inputTokens", ints[5]},
                        {"outputTokens", ints[6]},
                        {"cost", number_or_null(reals[2])},
                        {"audioSeconds", number_or_null(reals[3])}};
      out.push_back(std::move(o));
    }
    return out;
  });
}

}  // namespace quillet::manager::store
