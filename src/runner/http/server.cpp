#include "runner/http/connection.hpp"

namespace quillet::runner::http {

Server::Server(asio::io_context& ioc, Handler handler, ServerLimits limits)
    : core_(std::make_shared<ServerCore>(ioc, std::move(handler), limits)) {}

Server::~Server() {
  shutdown();
  // A connection whose coroutine is still pending when the io_context goes
  // away never reaches its own removal; the set would keep it (and it the
  // core) alive forever. The pending frame owns the connection from here on.
  std::lock_guard lock(core_->mutex);
  core_->connections.clear();
}

std::expected<std::uint16_t, std::string> Server::listen_tcp(const common::IpAddr& ip, std::uint16_t port) {
  error_code ec;
  asio::ip::address addr;
  if (ip.v6) {
    asio::ip::address_v6::bytes_type b;
    for (std::size_t i = 0; i < 16; ++i) b[i] = ip.bytes[i];
    addr = asio::ip::address_v6(b);
  } else {
    addr = asio::ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
  }
  asio::ip::tcp::endpoint ep(addr, port);
  auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(asio::make_strand(core_->ioc));
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  const auto bound = acceptor->local_endpoint(ec).port();
  core_->tcp_acceptors.push_back(std::move(acceptor));
  return bound;
}

std::expected<void, std::string> Server::listen_unix(const std::filesystem::path& path, UnixPeerCheck peer_allowed) {
  error_code ec;
  // Only a socket left by an earlier run is replaced; any other file at the
  // path is somebody's data.
  std::error_code fs_ec;
  const auto status = std::filesystem::symlink_status(path, fs_ec);
  if (!fs_ec && std::filesystem::exists(status)) {
    if (status.type() != std::filesystem::file_type::socket) {
      return std::unexpected("refusing to replace " + path.string() + ": it exists and is not a socket");
    }
    std::filesystem::remove(path, fs_ec);
  }
  asio::local::stream_protocol::endpoint ep(path.string());
  auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(asio::make_strand(core_->ioc));
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  core_->unix_acceptors.push_back(std::move(acceptor));
  if (peer_allowed) core_->unix_peer_allowed = std::move(peer_allowed);
  return {};
}

void Server::start() {
  if (core_->started) return;
  core_->started = true;
  for (auto& a : core_->tcp_acceptors) {
    core_->accept_loops.fetch_add(1);
    start_accepting(core_, *a);
  }
  for (auto& a : core_->unix_acceptors) {
    core_->accept_loops.fetch_add(1);
    start_accepting(core_, *a);
  }
}

void Server::shutdown() {
  if (core_->shutting_down.exchange(true)) return;
  for (auto& a : core_->tcp_acceptors) {
    asio::post(a->get_executor(), [core = core_, acc = a.get()] {
      error_code ec;
      acc->close(ec);
    });
  }
  for (auto& a : core_->unix_acceptors) {
    asio::post(a->get_executor(), [core = core_, acc = a.get()] {
      error_code ec;
      acc->close(ec);
    });
  }
  std::vector<std::shared_ptr<conn::ConnectionBase>> conns;
  {
    std::lock_guard lock(core_->mutex);
    conns.assign(core_->connections.begin(), core_->connections.end());
  }
  for (auto& c : conns) c->on_shutdown();
  core_->changed.notify_all();
}

void Server::close_connections() {
  std::vector<std::shared_ptr<conn::ConnectionBase>> conns;
  {
    std::lock_guard lock(core_->mutex);
    conns.assign(core_->connections.begin(), core_->connections.end());
  }
  for (auto& c : conns) c->close_now();
}

asio::awaitable<void> Server::wait() {
  auto core = core_;
  for (;;) {
    const auto generation = core->changed.generation();
    {
      std::lock_guard lock(core->mutex);
      if (core->shutting_down.load() && core->connections.empty() && core->accept_loops.load() == 0) co_return;
    }
    co_await core->changed.wait(generation);
  }
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->connections.size();
}

}  // namespace quillet::runner::http
