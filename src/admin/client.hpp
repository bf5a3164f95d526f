#pragma once
// The admin channel's client: one HTTP/1.1 request per connection to one
// runner's admin socket, addressed by the runner's port. Nothing is pooled
// or kept between calls. A socket whose queue is full is retried 40 times,
// 25 ms apart. Reply bodies are read whole, up to kMaxAdminReplyBytes.
//
// Calls block their thread (async callers run them on a blocking pool);
// there is no overall time limit (as the channel has none).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "admin/records.hpp"

namespace quillet::admin {

inline constexpr std::uint64_t kMaxAdminReplyBytes = 64ull << 20;

class AdminError {
 public:
  enum class Kind : std::uint8_t { NoEndpoint, Transport, Call, Shape };
  static AdminError no_endpoint(std::uint16_t port, std::string source);
  static AdminError transport(std::string text);
  static AdminError call(std::uint16_t status, std::string body);
  static AdminError shape(std::string text);
  Kind kind() const { return kind_; }
  std::uint16_t status() const { return status_; }
  const std::string& body() const { return text_; }
  std::string to_string() const;

 private:
  Kind kind_ = Kind::Transport;
  std::uint16_t port_ = 0;
  std::uint16_t status_ = 0;
  std::string text_;
};

template <typename T>
using AdminResult = std::expected<T, AdminError>;

// The runner admin socket of `port` in `dir` (default: the data directory's
// admin folder).
struct AdminTarget {
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> dir;
  std::filesystem::path path() const;
};

// One request; the body of a 2xx answer, else NoEndpoint, Transport or Call.
AdminResult<std::string> admin_request(const AdminTarget& target, std::string_view method, std::string_view request_target,
                                       std::optional<std::string> body = std::nullopt);

AdminResult<Identify> fetch_identify(const AdminTarget& target);
AdminResult<Health> fetch_health(const AdminTarget& target);
AdminResult<nlohmann::json> fetch_stats(const AdminTarget& target);
AdminResult<EventsPage> fetch_events(const AdminTarget& target, std::uint64_t since, std::uint64_t max,
                                     std::uint64_t wait_ms);
AdminResult<SnapshotsPage> fetch_metrics_snapshots(const AdminTarget& target, std::uint64_t since, std::uint64_t max);
AdminResult<std::string> fetch_metrics(const AdminTarget& target);
AdminResult<ShutdownAck> post_shutdown(const AdminTarget& target, std::optional<std::uint64_t> timeout_ms);

// The reason phrase of a status, or "<unknown status code>".
std::string_view status_reason(unsigned status);

}  // namespace quillet::admin
