#pragma once
// The runner's public HTTP surface: 21 routes over one shared state, a
// fallback, and the layer stack around all of them (outermost first):
// JSON charset rewrite, request events, drain guard and admission cap, API
// key, rate limit, request filters, body limit (192 MiB).
#include <memory>
#include <string_view>

#include "runner/http/message.hpp"
#include "runner/server_state.hpp"

namespace quillet::runner {

struct RouteEntry {
  std::string_view method;
  std::string_view path;
  std::string_view operation;  // operationId, the key of ServerState::handlers
};

// The route table in registration order.
const std::vector<RouteEntry>& route_table();

http::Handler build_router(std::shared_ptr<ServerState> state);

// Layers, each usable on its own.
http::Middleware json_charset_mapper();
http::Middleware require_api_key(std::shared_ptr<ServerState> state);
http::Middleware rate_limit(std::shared_ptr<ServerState> state);
http::Middleware body_limit(std::uint64_t limit);

// The body limit of every request (201,326,592 bytes).
inline constexpr std::uint64_t kRequestBodyLimit = 201'326'592;

// Route handlers that need no model.
boost::asio::awaitable<http::Response> health(const ServerState& state);
http::Response openapi();
http::Response stats(const ServerState& state);
boost::asio::awaitable<http::Response> stats_stream(std::shared_ptr<ServerState> state, http::Request req);
boost::asio::awaitable<http::Response> mcp_approve(std::shared_ptr<ServerState> state, http::Request req);
// 404 "route <target> not found"; the admin channel's fallback as well.
http::Response route_not_found(const http::Request& req);

// True when the API key may be skipped for this request: the peer is on
// loopback and the Host header names a loopback host (so a page that a
// browser fetched through a rebound DNS name still needs the key).
bool loopback_caller(const http::Request& req);
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace quillet::runner
