#include "runner/ratelimit.hpp"

#include <vector>

namespace quillet::runner {

namespace {
constexpr auto kMinute = std::chrono::seconds(60);
constexpr auto kDay = std::chrono::seconds(86400);
}  // namespace

std::size_t RateLimiter::clients() const {
  std::lock_guard lock(mutex_);
  return table_.size();
}

RateVerdict RateLimiter::check(const common::IpAddr& key, std::chrono::steady_clock::time_point now) {
  if (!active() || key.is_loopback()) return RateVerdict::Allowed;
  std::lock_guard lock(mutex_);
  if (table_.size() > kPruneAbove) {
    std::erase_if(table_, [&](const auto& kv) { return kv.second.last_seen <= now && now - kv.second.last_seen >= kDay; });
  }
  auto [it, inserted] = table_.try_emplace(key);
  RateWindow& w = it->second;
  if (inserted) {
    w.minute_start = w.day_start = w.last_seen = now;
  }
  w.last_seen = now;
  if (now - w.minute_start >= kMinute) {
    w.minute_start = now;
    w.minute_count = 0;
  }
  if (now - w.day_start >= kDay) {
    w.day_start = now;
    w.day_count = 0;
  }
  if (per_minute_ && w.minute_count >= *per_minute_) return RateVerdict::MinuteExceeded;
  if (per_day_ && w.day_count >= *per_day_) return RateVerdict::DayExceeded;
  ++w.minute_count;
  ++w.day_count;
  return RateVerdict::Allowed;
}

std::optional<common::IpAddr> rate_limit_client_key(const RateLimiter& limiter, const http::Headers& headers,
                                                    const std::optional<common::IpAddr>& peer) {
  if (limiter.trusted_proxy() && peer && peer->is_loopback()) {
    if (const std::string* real = headers.get("x-real-ip"); real && http::is_visible_ascii(*real)) {
      std::string_view v = *real;
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      if (auto ip = common::IpAddr::parse(v)) return ip;
    }
  }
  return peer;
}

}  // namespace quillet::runner
