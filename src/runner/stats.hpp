#pragma once
// The engine self-report: an OS thread "engine-stats" samples the model
// thread's live figures and publishes each sample on a latest-value
// channel; readers (`GET /api/stats`, the stats stream, the admin channel)
// never touch the engine. The thread samples every 2 s, every 400 ms while
// a stream subscriber holds a receiver, and ends when no receiver is left.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "concurrency/watch.hpp"
#include "engine/kv_tier_report.hpp"
#include "runner/records/stats.hpp"

namespace quillet::runner {

// One reading of a model thread's live statistics.
struct LiveStatsReading {
  std::uint64_t tokens_total = 0;
  std::uint64_t prefill_tokens_total = 0;
  std::uint64_t prefill_tokens_cached = 0;
  std::uint8_t phase = 0;  // 0 idle, 1 prefill, 2 decode
  std::uint32_t active_slots = 0;
  std::uint32_t kv_used = 0;
  std::uint32_t kv_total = 0;
  std::uint64_t model_mem = 0;  // 0: unknown
  std::uint64_t weights_mem = 0;
  std::uint64_t kv_mem = 0;
  std::optional<engine::KvTierReport> cache_tier{};
};

// Reads the model thread's figures without waiting for it.
using LiveStatsSource = std::function<LiveStatsReading()>;

using StatsFeed = concurrency::WatchReceiver<records::StatsSample>;

// Turns readings into reports: throughput since the previous reading.
class StatsSampler {
 public:
  explicit StatsSampler(std::chrono::steady_clock::time_point start) : previous_at_(start) {}
  records::EngineReport sample(const LiveStatsReading& r, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point previous_at_;
  std::uint64_t previous_tokens_ = 0;
};

struct StatsCadence {
  std::chrono::milliseconds idle{2000};
  std::chrono::milliseconds watched{400};
};

// Starts the thread; the feed holds {ts, pid, engine: null} until the
// first sample. Without a source every sample has engine null.
StatsFeed start_stats_thread(std::optional<LiveStatsSource> source, StatsCadence cadence = {});

}  // namespace quillet::runner
