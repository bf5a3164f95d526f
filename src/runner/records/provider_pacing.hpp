#pragma once
// Spacing of requests to the outside search providers. Before each request
// the web search and fetch tools reserve the provider's next slot in one
// process-wide table and wait the returned time (after the lock is
// released); the table also holds each provider's announced interval and a
// back-off instant that the provider asked for. Entries are never removed.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace quillet::runner::records {

enum class SearchProvider : std::uint8_t { Exa, Tavily, Firecrawl, Brave, Perplexity };

// "exa", "tavily", "firecrawl", "brave", "perplexity".
std::string_view provider_key(SearchProvider provider);

struct ProviderPace {
  std::optional<std::chrono::steady_clock::duration> interval;
  std::optional<std::chrono::steady_clock::time_point> next_slot;
};

// The table behind the process-wide functions below; the clock reading is
// passed in so the arithmetic can be tested without waiting.
class PacingTable {
 public:
  using Clock = std::chrono::steady_clock;

  // How long to wait before sending; zero: at once.
  Clock::duration reserve(SearchProvider provider, Clock::time_point now);
  void set_interval(SearchProvider provider, Clock::duration interval);
  // Moves the next slot to now + wait, never earlier than it already is.
  void back_off(SearchProvider provider, Clock::time_point now, Clock::duration wait);
  ProviderPace entry(SearchProvider provider) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string_view, ProviderPace> entries_;
};

std::chrono::steady_clock::duration reserve_provider_slot(SearchProvider provider);
void set_provider_interval(SearchProvider provider, std::chrono::steady_clock::duration interval);
void provider_back_off(SearchProvider provider, std::chrono::steady_clock::duration wait);

}  // namespace quillet::runner::records
