#include "runner/records/provider_pacing.hpp"

namespace quillet::runner::records {

namespace {

using Clock = std::chrono::steady_clock;

// An instant plus a non-negative duration, saturating at the clock's end.
Clock::time_point later(Clock::time_point t, Clock::duration d) {
  if (d <= Clock::duration::zero()) return t;
  if (t > Clock::time_point::max() - d) return Clock::time_point::max();
  return t + d;
}

PacingTable& process_table() {
  static PacingTable table;
  return table;
}

}  // namespace

std::string_view provider_key(SearchProvider provider) {
  switch (provider) {
    case SearchProvider::Exa:
      return "exa";
    case SearchProvider::Tavily:
      return "tavily";
    case SearchProvider::Firecrawl:
      return "firecrawl";
    case SearchProvider::Brave:
      return "brave";
    case SearchProvider::Perplexity:
      return "perplexity";
  }
  return "exa";
}

Clock::duration PacingTable::reserve(SearchProvider provider, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  ProviderPace& pace = entries_[provider_key(provider)];
  const Clock::time_point slot = pace.next_slot && *pace.next_slot > now ? *pace.next_slot : now;
  pace.next_slot = later(slot, pace.interval.value_or(Clock::duration::zero()));
  const Clock::duration wait = slot - now;
  return wait > Clock::duration::zero() ? wait : Clock::duration::zero();
}

void PacingTable::set_interval(SearchProvider provider, Clock::duration interval) {
  std::lock_guard lock(mutex_);
  entries_[provider_key(provider)].interval = interval;
}

void PacingTable::back_off(SearchProvider provider, Clock::time_point now, Clock::duration wait) {
  std::lock_guard lock(mutex_);
  ProviderPace& pace = entries_[provider_key(provider)];
  const Clock::time_point until = later(now, wait);
  if (!pace.next_slot || *pace.next_slot < until) pace.next_slot = until;
}

ProviderPace PacingTable::entry(SearchProvider provider) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(provider_key(provider));
  return it == entries_.end() ? ProviderPace{} : it->second;
}

Clock::duration reserve_provider_slot(SearchProvider provider) {
  return process_table().reserve(provider, Clock::now());
}

void set_provider_interval(SearchProvider provider, Clock::duration interval) {
  process_table().set_interval(provider, interval);
}

void provider_back_off(SearchProvider provider, Clock::duration wait) {
  process_table().back_off(provider, Clock::now(), wait);
}

}  // namespace quillet::runner::records
