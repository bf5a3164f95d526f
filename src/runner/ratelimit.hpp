#pragma once
// Per-client limits on text-generation requests: fixed windows of 60 s and
// 86,400 s, keyed by the client's IP address (the peer, or a trusted
// proxy's X-Real-IP). Loopback clients are never limited; a refused
// request never raises a counter.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/ip_addr.hpp"
#include "runner/http/headers.hpp"

namespace quillet::runner {

enum class RateVerdict { MinuteExceeded, DayExceeded, Allowed };

struct RateWindow {
  std::chrono::steady_clock::time_point minute_start;
  std::chrono::steady_clock::time_point day_start;
  std::chrono::steady_clock::time_point last_seen;
  std::uint32_t minute_count = 0;
  std::uint32_t day_count = 0;
};

class RateLimiter {
 public:
  static constexpr std::size_t kPruneAbove = 4096;

  RateLimiter(std::optional<std::uint32_t> per_minute, std::optional<std::uint32_t> per_day, bool trusted_proxy)
      : per_minute_(per_minute), per_day_(per_day), trusted_proxy_(trusted_proxy) {}

  bool active() const { return per_minute_ || per_day_; }
  bool trusted_proxy() const { return trusted_proxy_; }
  std::size_t clients() const;

  RateVerdict check(const common::IpAddr& key, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::uint32_t> per_minute_;
  std::optional<std::uint32_t> per_day_;
  bool trusted_proxy_;
  mutable std::mutex mutex_;
  std::unordered_map<common::IpAddr, RateWindow, common::IpAddrHash> table_;
};

// The client's key: a trusted proxy's X-Real-IP when usable, else the peer;
// none without a peer address. X-Real-IP is believed only when the proxy
// itself (the peer) is on loopback.
std::optional<common::IpAddr> rate_limit_client_key(const RateLimiter& limiter, const http::Headers& headers,
                                                    const std::optional<common::IpAddr>& peer);

}  // namespace quillet::runner
