#pragma once
// The runner's admin channel: HTTP/1 with JSON bodies on an owner-only Unix
// socket (see admin/socket.hpp), for the manager and the service stop. Its
// eight routes read the shared HTTP state live; no layer runs (no key, no
// rate limit, no drain refusal, no events, no metrics).
//
// The server runs until the process ends; a failure to start it is logged
// and serving goes on without it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/asio.hpp"
#include "runner/http/message.hpp"
#include "runner/http/server.hpp"

namespace quillet::runner {

struct ServerState;

struct AdminState {
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::shared_ptr<ServerState> runner;
  std::uint64_t started_at_unix = 0;
  std::uint16_t port = 0;
};

http::Handler admin_routes(std::shared_ptr<AdminState> state);

// Who may talk to the admin socket: this process's user, and root.
bool admin_peer_allowed(std::uint32_t uid);

// Prepares the private folder, refuses when another live runner holds the
// socket, replaces a stale file, listens (socket mode 0600) and starts
// accepting. Null (after the warning) when the channel is unavailable.
std::unique_ptr<http::Server> start_admin_server(boost::asio::io_context& ioc, std::shared_ptr<AdminState> state,
                                                 const std::filesystem::path& dir);

}  // namespace quillet::runner
