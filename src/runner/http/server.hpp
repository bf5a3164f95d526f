#pragma once
// The runner's HTTP/1.1 server: keep-alive, chunked bodies in both
// directions, `Expect: 100-continue`, request bodies read only on demand,
// streamed answers that notice a client hanging up while they are idle,
// websocket upgrade, and graceful shutdown. It listens on TCP ports and on
// Unix sockets (the admin channel) alike; Unix-socket requests carry no peer
// address. All limits are in ServerLimits.
//
// Threads: the io_context may run on any number of threads; each connection
// runs on its own strand. start(), shutdown() and wait() may be called from
// any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/asio.hpp"
#include "common/ip_addr.hpp"
#include "runner/http/limits.hpp"
#include "runner/http/message.hpp"

namespace quillet::runner::http {

struct ServerCore;

class Server {
 public:
  Server(boost::asio::io_context& ioc, Handler handler, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; answers the bound port (port 0: an ephemeral one).
  std::expected<std::uint16_t, std::string> listen_tcp(const common::IpAddr& ip, std::uint16_t port);
  // Listens on a Unix socket at `path` (a stale socket there is replaced;
  // any other file there is left alone and refused); the socket file's
  // permissions are the caller's business. With `peer_allowed`, every
  // accepted peer's credentials (SO_PEERCRED) are asked first and a refused
  // peer is closed before any byte is read.
  using UnixPeerCheck = std::function<bool(std::uint32_t uid, std::int32_t pid)>;
  std::expected<void, std::string> listen_unix(const std::filesystem::path& path, UnixPeerCheck peer_allowed = {});
  // Starts accepting on every listener.
  void start();
  // Stops accepting; idle connections close at once, busy ones after the
  // exchange in progress. Upgraded (websocket) connections are not waited for.
  void shutdown();
  // Closes every open connection at once, mid-exchange included (the end of
  // a graceful shutdown that took too long).
  void close_connections();
  // Completes after shutdown() once every connection has ended.
  boost::asio::awaitable<void> wait();
  std::size_t connection_count() const;

 private:
  std::shared_ptr<ServerCore> core_;
};

}  // namespace quillet::runner::http
