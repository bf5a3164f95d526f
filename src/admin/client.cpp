#include "admin/client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "admin/socket.hpp"
#include "common/asio.hpp"
#include "common/utf8.hpp"

namespace quillet::admin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

AdminError AdminError::no_endpoint(std::uint16_t port, std::string source) {
  AdminError e;
  e.kind_ = Kind::NoEndpoint;
  e.port_ = port;
  e.text_ = std::move(source);
  return e;
}
AdminError AdminError::transport(std::string text) {
  AdminError e;
  e.kind_ = Kind::Transport;
  e.text_ = std::move(text);
  return e;
}
AdminError AdminError::call(std::uint16_t status, std::string body) {
  AdminError e;
  e.kind_ = Kind::Call;
  e.status_ = status;
  e.text_ = std::move(body);
  return e;
}
AdminError AdminError::shape(std::string text) {
  AdminError e;
  e.kind_ = Kind::Shape;
  e.text_ = std::move(text);
  return e;
}

std::string_view status_reason(unsigned status) {
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (reason.empty() || reason == "Unknown Status" || bhttp::to_status_class(status) == bhttp::status_class::unknown) {
    return "<unknown status code>";
  }
  return std::string_view(reason.data(), reason.size());
}

std::string AdminError::to_string() const {
  switch (kind_) {
    case Kind::NoEndpoint: return "no admin endpoint for port " + std::to_string(port_) + ": " + text_;
    case Kind::Transport: return "admin transport error: " + text_;
    case Kind::Call:
      return "admin call failed: " + std::to_string(status_) + " " + std::string(status_reason(status_)) + " " + text_;
    case Kind::Shape: return "admin response was not the expected shape: " + text_;
  }
  return text_;
}

std::filesystem::path AdminTarget::path() const {
  return dir ? admin_socket_path(*dir, port) : admin_socket_path(port);
}

namespace {

// The first bad spot of a text that is not UTF-8, in the usual wording.
std::optional<std::string> utf8_problem(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    if (i + len > s.size()) {
      bool prefix_ok = true;
      for (std::size_t k = i + 1; k < s.size(); ++k) prefix_ok &= (static_cast<unsigned char>(s[k]) >> 6) == 2;
      if (prefix_ok) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    if (!common::valid_utf8(s.substr(i, len))) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    i += len;
  }
  return std::nullopt;
}

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// A connected socket, retrying a full queue 40 times, 25 ms apart.
std::expected<int, AdminError> connect_admin_socket(const AdminTarget& target) {
  const std::string p = target.path().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (p.size() >= sizeof addr.sun_path) return std::unexpected(AdminError::no_endpoint(target.port, os_error_text(ENAMETOOLONG)));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  for (int attempt = 0; attempt < 40; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(AdminError::no_endpoint(target.port, os_error_text(errno)));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    const int err = errno;
    ::close(fd);
    if (err != EAGAIN) return std::unexpected(AdminError::no_endpoint(target.port, os_error_text(err)));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::unexpected(AdminError::no_endpoint(target.port, "admin pipe stayed busy"));
}

template <typename T>
AdminResult<T> decode(const std::string& body, json_record::Result<T> (*reader)(std::string_view)) {
  auto r = reader(body);
  if (!r) return std::unexpected(AdminError::shape(r.error().to_string()));
  return std::move(*r);
}

}  // namespace

AdminResult<std::string> admin_request(const AdminTarget& target, std::string_view method, std::string_view request_target,
                                       std::optional<std::string> body) {
  auto fd = connect_admin_socket(target);
  if (!fd) return std::unexpected(fd.error());
  asio::io_context ioc;
  asio::local::stream_protocol::socket sock(ioc);
  boost::system::error_code ec;
  sock.assign(asio::local::stream_protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return std::unexpected(AdminError::transport(ec.message()));
  }
  bhttp::request<bhttp::string_body> req;
  const auto verb = bhttp::string_to_verb(std::string(method));
  if (verb == bhttp::verb::unknown || request_target.empty() || request_target.front() != '/') {
    return std::unexpected(AdminError::transport("invalid request: " + std::string(method) + " " + std::string(request_target)));
  }
  req.method(verb);
  req.target(std::string(request_target));
  req.version(11);
  req.set("host", "quillet-admin");
  req.set("content-type", "application/json");
  if (body) req.body() = std::move(*body);
  req.prepare_payload();
  bhttp::write(sock, req, ec);
  if (ec) return std::unexpected(AdminError::transport(ec.message()));
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kMaxAdminReplyBytes);
  parser.header_limit(64 * 1024);
  bhttp::read(sock, buffer, parser, ec);
  if (ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) {
      return std::unexpected(AdminError::transport("connection closed before message completed"));
    }
    return std::unexpected(AdminError::transport(ec.message()));
  }
  auto res = parser.release();
  const unsigned status = res.result_int();
  if (status < 200 || status > 299) {
    return std::unexpected(AdminError::call(static_cast<std::uint16_t>(status), common::utf8_lossy(res.body())));
  }
  return std::move(res.body());
}

AdminResult<Identify> fetch_identify(const AdminTarget& t) {
  auto b = admin_request(t, "GET", "/v1/identify");
  if (!b) return std::unexpected(b.error());
  return decode<Identify>(*b, &read_identify);
}

AdminResult<Health> fetch_health(const AdminTarget& t) {
  auto b = admin_request(t, "GET", "/v1/health");
  if (!b) return std::unexpected(b.error());
  return decode<Health>(*b, &read_health);
}

AdminResult<nlohmann::json> fetch_stats(const AdminTarget& t) {
  auto b = admin_request(t, "GET", "/v1/stats");
  if (!b) return std::unexpected(b.error());
  try {
    return nlohmann::json::parse(*b);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(AdminError::shape(e.what()));
  }
}

AdminResult<EventsPage> fetch_events(const AdminTarget& t, std::uint64_t since, std::uint64_t max, std::uint64_t wait_ms) {
  auto b = admin_request(t, "GET",
                         "/v1/events?since=" + std::to_string(since) + "&max=" + std::to_string(max) +
                             "&wait_ms=" + std::to_string(wait_ms));
  if (!b) return std::unexpected(b.error());
  return decode<EventsPage>(*b, &read_events_page);
}

AdminResult<SnapshotsPage> fetch_metrics_snapshots(const AdminTarget& t, std::uint64_t since, std::uint64_t max) {
  auto b = admin_request(t, "GET", "/v1/metrics_snapshots?since=" + std::to_string(since) + "&max=" + std::to_string(max));
  if (!b) return std::unexpected(b.error());
  return decode<SnapshotsPage>(*b, &read_snapshots_page);
}

AdminResult<std::string> fetch_metrics(const AdminTarget& t) {
  auto b = admin_request(t, "GET", "/v1/metrics");
  if (!b) return std::unexpected(b.error());
  if (auto bad = utf8_problem(*b)) return std::unexpected(AdminError::shape(*bad));
  return std::move(*b);
}

AdminResult<ShutdownAck> post_shutdown(const AdminTarget& t, std::optional<std::uint64_t> timeout_ms) {
  std::string body = timeout_ms ? "{\"timeout_ms\":" + std::to_string(*timeout_ms) + "}" : "{\"timeout_ms\":null}";
  auto b = admin_request(t, "POST", "/v1/shutdown", std::move(body));
  if (!b) return std::unexpected(b.error());
  return decode<ShutdownAck>(*b, &read_shutdown_ack);
}

}  // namespace quillet::admin
