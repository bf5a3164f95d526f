#include "runner/stats.hpp"

#include <unistd.h>

#include <thread>

#include "common/clock.hpp"
#include "common/log.hpp"
#include <pthread.h>

namespace quillet::runner {

namespace {

std::shared_ptr<const records::StatsSample> make_sample(std::optional<records::EngineReport> engine) {
  auto s = std::make_shared<records::StatsSample>();
  s->ts = common::unix_seconds();
  s->pid = static_cast<std::uint32_t>(::getpid());
  s->engine = std::move(engine);
  return s;
}

void run_engine_stats(concurrency::WatchSender<records::StatsSample> tx, std::optional<LiveStatsSource> source,
                      StatsCadence cadence) {
  StatsSampler sampler(std::chrono::steady_clock::now());
  for (;;) {
    std::optional<records::EngineReport> engine;
    if (source) engine = sampler.sample((*source)(), std::chrono::steady_clock::now());
    if (!tx.send(make_sample(std::move(engine)))) return;
    std::this_thread::sleep_for(tx.receiver_count() < 2 ? cadence.idle : cadence.watched);
  }
}

}  // namespace

records::EngineReport StatsSampler::sample(const LiveStatsReading& r, std::chrono::steady_clock::time_point now) {
  records::EngineReport e;
  const double secs = std::chrono::duration<double>(now - previous_at_).count();
  const std::uint64_t grown = r.tokens_total > previous_tokens_ ? r.tokens_total - previous_tokens_ : 0;
  e.tok_s = secs > 0 ? static_cast<double>(grown) / secs : 0.0;
  previous_at_ = now;
  previous_tokens_ = r.tokens_total;
  e.phase = r.phase == 1 ? "prefill" : r.phase == 2 ? "decode" : "idle";
  e.active_slots = r.active_slots;
  e.kv_used = r.kv_used;
  e.kv_total = r.kv_total;
  e.tokens_total = r.tokens_total;
  e.prefill_tokens_total = r.prefill_tokens_total;
  e.prefill_tokens_cached = r.prefill_tokens_cached;
  e.prefix_hit_rate = r.prefill_tokens_total == 0
                          ? 0.0
                          : static_cast<double>(r.prefill_tokens_cached) / static_cast<double>(r.prefill_tokens_total);
  if (r.model_mem) e.model_mem = r.model_mem;
  if (r.weights_mem) e.weights_mem = r.weights_mem;
  if (r.kv_mem) e.kv_mem = r.kv_mem;
  if (r.model_mem && r.weights_mem && r.kv_mem) {
    const std::uint64_t used = r.weights_mem + r.kv_mem;
    e.scratch_mem = r.model_mem > used ? r.model_mem - used : 0;
  }
  e.cache_tier = r.cache_tier;
  return e;
}

StatsFeed start_stats_thread(std::optional<LiveStatsSource> source, StatsCadence cadence) {
  auto [tx, rx] = concurrency::watch_channel<records::StatsSample>(make_sample(std::nullopt));
  auto shared_tx = std::make_shared<concurrency::WatchSender<records::StatsSample>>(std::move(tx));
  try {
    std::thread thread([shared_tx, source = std::move(source), cadence]() mutable {
      ::pthread_setname_np(::pthread_self(), "engine-stats");
      run_engine_stats(std::move(*shared_tx), std::move(source), cadence);
    });
    thread.detach();
  } catch (const std::system_error& e) {
    // The closure and its sender went with the unstarted thread: the feed
    // keeps its first snapshot.
    common::log::warn("quillet_runner::stats", "could not spawn engine stats thread; self-report disabled",
                      {{"e", e.what()}});
  }
  return std::move(rx);
}

}  // namespace quillet::runner
