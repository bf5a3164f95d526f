#include "runner/routes.hpp"

#include <nlohmann/json.hpp>

#include "concurrency/async_recv.hpp"
#include "runner/error_response.hpp"
#include "runner/http/router.hpp"
#include "runner/model_listing.hpp"
#include "runner/http/websocket.hpp"
#include "runner/json_body.hpp"
#include "runner/openapi.hpp"

namespace quillet::runner {

namespace asio = boost::asio;

namespace {

const records::ApiError kKeyRefusal{"missing or invalid API key", "invalid_api_key", {}, {}};

http::Response unserved(const http::Request& req) {
  return api_error_response(
      501, {"`" + req.method + " " + std::string(req.path()) + "` is not served by this build of the runner",
            "not_implemented", {}, {}});
}

// "localhost", "*.localhost", or a loopback address; an optional port.
bool loopback_host(std::string_view host) {
  if (host.empty()) return false;
  std::string_view name = host;
  if (name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const auto rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(1, close - 1);
    auto ip = common::IpAddr::parse(name);
    return ip && ip->is_loopback();
  }
  if (const auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  if (http::iequals(name, "localhost")) return true;
  if (name.size() > 10 && http::iequals(name.substr(name.size() - 10), ".localhost")) return true;
  auto ip = common::IpAddr::parse(name);
  return ip && ip->is_loopback();
}

}  // namespace

const std::vector<RouteEntry>& route_table() {
  static const std::vector<RouteEntry> table = {
      {"GET", "/healthz", "health"},
      {"GET", "/openapi.json", "openapi"},
      {"GET", "/metrics", "metrics"},
      {"GET", "/v1/models", "listModels"},
      {"GET", "/api/server", "serverInfo"},
      {"POST", "/api/extract", "extractPreview"},
      {"POST", "/api/metadata", "fileMetadata"},
      {"GET", "/api/stats", "stats"},
      {"GET", "/api/stats/stream", "statsStream"},
      {"POST", "/api/mcp-approvals/{id}", "mcpApprove"},
      {"GET", "/v1/realtime", "realtime"},
      {"POST", "/v1/completions", "completions"},
      {"POST", "/v1/chat/completions", "chatCompletions"},
      {"POST", "/v1/responses", "responses"},
      {"POST", "/v1/responses/compact", "responsesCompact"},
      {"POST", "/v1/messages", "messages"},
      {"POST", "/v1/messages/count_tokens", "countTokens"},
      {"POST", "/v1/embeddings", "embeddings"},
      {"POST", "/v1/rerank", "rerank"},
      {"POST", "/v1/audio/transcriptions", "transcriptions"},
      {"POST", "/v1/audio/alignments", "audioAlignments"},
  };
  return table;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  const std::size_t n = std::max(a.size(), b.size());
  unsigned diff = a.size() != b.size() ? 1u : 0u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

bool loopback_caller(const http::Request& req) {
  if (!req.peer_ip || !req.peer_ip->is_loopback()) return false;
  const std::string* host = req.headers.get("host");
  return host && loopback_host(*host);
}

http::Middleware json_charset_mapper() {
  return [](http::Request req, const http::Handler& next) -> asio::awaitable<http::Response> {
    http::Response resp = co_await next(std::move(req));
    if (const std::string* ct = resp.headers.get("content-type"); ct && *ct == "application/json") {
      resp.headers.set("content-type", "application/json; charset=utf-8");
    }
    co_return resp;
  };
}

http::Middleware require_api_key(std::shared_ptr<ServerState> state) {
  return [state](http::Request req, const http::Handler& next) -> asio::awaitable<http::Response> {
    if (!state->api_key || loopback_caller(req)) co_return co_await next(std::move(req));
    const std::string_view path = req.path();
    if (!path.starts_with("/v1/") && !path.starts_with("/api/")) co_return co_await next(std::move(req));
    const std::string* auth = req.headers.get("authorization");
    const bool ok = auth && http::is_visible_ascii(*auth) && auth->starts_with("Bearer ") &&
                    constant_time_equals(std::string_view(*auth).substr(7), *state->api_key);
    if (!ok) co_return api_error_response(401, kKeyRefusal);
    co_return co_await next(std::move(req));
  };
}

http::Middleware rate_limit(std::shared_ptr<ServerState> state) {
  return [state](http::Request req, const http::Handler& next) -> asio::awaitable<http::Response> {
    auto& limiter = *state->rate_limiter;
    if (!limiter.active() || !is_generation_path(req.path())) co_return co_await next(std::move(req));
    auto key = rate_limit_client_key(limiter, req.headers, req.peer_ip);
    if (!key) co_return co_await next(std::move(req));
    switch (limiter.check(*key, std::chrono::steady_clock::now())) {
      case RateVerdict::MinuteExceeded: {
        auto r = api_error_response(
            429, {"Rate limit exceeded. Please wait a minute and try again.", "rate_limit_exceeded", {}, {}});
        r.headers.set("retry-after", "60");
        co_return r;
      }
      case RateVerdict::DayExceeded: {
        auto r =
            api_error_response(429, {"Daily demo limit reached. Please try again later.", "rate_limit_exceeded", {}, {}});
        r.headers.set("retry-after", "3600");
        co_return r;
      }
      case RateVerdict::Allowed: break;
    }
    co_return co_await next(std::move(req));
  };
}

http::Middleware body_limit(std::uint64_t limit) {
  return [limit](http::Request req, const http::Handler& next) -> asio::awaitable<http::Response> {
    req.body_limit = limit;
    co_return co_await next(std::move(req));
  };
}

asio::awaitable<http::Response> health(const ServerState& state) {
  if (state.drain->draining()) co_return http::Response::text(503, "draining");
  co_return http::Response::text(200, "ok");
}

http::Response openapi() { return http::Response::json(200, api_description()); }

http::Response stats(const ServerState& state) {
  auto snapshot = state.stats.current();
  return http::Response::json(200, snapshot ? snapshot->serialize() : "{}");
}

asio::awaitable<http::Response> stats_stream(std::shared_ptr<ServerState> state, http::Request req) {
  if (auto refusal = http::websocket_refusal(req)) co_return std::move(*refusal);
  // A receiver of its own: the statistics thread samples faster while it lives.
  auto feed = std::make_shared<StatsFeed>(state->stats);
  co_return http::websocket_upgrade([feed](http::WebSocket& ws) -> asio::awaitable<void> {
    struct Shared {
      bool poked = false;
      bool gone = false;
      bool reader_done = false;
      std::shared_ptr<concurrency::AsyncSignal> wake = std::make_shared<concurrency::AsyncSignal>();
      std::shared_ptr<concurrency::AsyncSignal> reader_exit = std::make_shared<concurrency::AsyncSignal>();
    };
    auto shared = std::make_shared<Shared>();
    // Separate statements: GCC 12 destroys temporaries of a full expression
    // that also holds a co_await twice.
    auto executor = co_await asio::this_coro::executor;
    // Client messages: a close or an error ends the stream, anything else
    // asks for the current snapshot again.
    asio::co_spawn(
        executor,
        [&ws, shared]() -> asio::awaitable<void> {
          for (;;) {
            auto message = co_await ws.read();
            if (!message) {
              shared->gone = true;
              break;
            }
            shared->poked = true;
            shared->wake->notify();
          }
          shared->reader_done = true;
          shared->wake->notify();
          shared->reader_exit->notify();
        },
        asio::detached);
    for (;;) {
      auto snapshot = feed->borrow_and_update();
      // A named value: GCC 12 destroys temporaries of a conditional inside
      // co_await twice.
      std::string text = snapshot ? snapshot->serialize() : std::string("{}");
      const bool sent = co_await ws.send_text(std::move(text));
      if (!sent) break;
      bool end = false;
      for (;;) {
        if (shared->gone || !feed->valid() || !feed->sender_alive()) {
          end = true;
          break;
        }
        const auto generation = feed->notifier().generation();
        if (shared->gone || !feed->sender_alive()) {
          end = true;
          break;
        }
        if (feed->has_changed()) break;
        if (shared->poked) {
          shared->poked = false;
          break;
        }
        auto wake = shared->wake;
        auto sub = feed->notifier().on_change(generation, [wake] { wake->notify(); });
        co_await wake->async_wait(asio::use_awaitable);
      }
      if (end) break;
    }
    // The reader holds the socket: it ends before the session does.
    if (!shared->reader_done) {
      ws.cancel();
      while (!shared->reader_done) co_await shared->reader_exit->async_wait(asio::use_awaitable);
    }
  });
}

asio::awaitable<http::Response> mcp_approve(std::shared_ptr<ServerState> state, http::Request req) {
  const std::string id = req.path_params["id"];
  auto body = co_await json_body_value(req);
  if (!body) co_return std::move(body.error());
  const bool approve = body->is_object() && body->contains("approve") && (*body)["approve"].is_boolean() &&
                       (*body)["approve"].get<bool>();
  if (!state->approvals->resolve_approval(id, approve)) {
    co_return api_error_response(404, {"no pending approval with that id", "not_found", {}, {}});
  }
  std::string out = std::string("{\"approved\":") + (approve ? "true" : "false") + ",\"ok\":true}";
  co_return http::Response::json(200, std::move(out));
}

http::Response route_not_found(const http::Request& req) {
  return api_error_response(404, records::ApiError::not_found("route " + req.target));
}

http::Handler build_router(std::shared_ptr<ServerState> state) {
  http::Router router;
  for (const auto& entry : route_table()) {
    const std::string op(entry.operation);
    http::Handler handler;
    if (auto it = state->handlers.find(op); it != state->handlers.end()) {
      handler = it->second;
    } else if (op == "health") {
      handler = [state](http::Request) -> asio::awaitable<http::Response> { co_return co_await health(*state); };
    } else if (op == "metrics") {
      handler = [state](http::Request req) -> asio::awaitable<http::Response> { co_return metrics_route(*state, req); };
    } else if (op == "openapi") {
      handler = [](http::Request) -> asio::awaitable<http::Response> { co_return openapi(); };
    } else if (op == "stats") {
      handler = [state](http::Request) -> asio::awaitable<http::Response> { co_return stats(*state); };
    } else if (op == "statsStream") {
      handler = [state](http::Request req) -> asio::awaitable<http::Response> {
        co_return co_await stats_stream(state, std::move(req));
      };
    } else if (op == "listModels") {
      handler = [state](http::Request) -> asio::awaitable<http::Response> {
        co_return http::Response::json(200, model_list_json(*state, state->main_model.get()));
      };
    } else if (op == "serverInfo") {
      handler = [state](http::Request) -> asio::awaitable<http::Response> {
        co_return http::Response::json(200, server_card_json(*state, state->main_model.get(), state->sampling));
      };
    } else if (op == "mcpApprove") {
      handler = [state](http::Request req) -> asio::awaitable<http::Response> {
        co_return co_await mcp_approve(state, std::move(req));
      };
    } else {
      handler = [](http::Request req) -> asio::awaitable<http::Response> { co_return unserved(req); };
    }
    router.route(std::string(entry.method), std::string(entry.path), std::move(handler));
  }
  router.fallback([](http::Request req) -> asio::awaitable<http::Response> { co_return route_not_found(req); });
  router.layer(body_limit(kRequestBodyLimit))
      .layer(request_filter(state))
      .layer(rate_limit(state))
      .layer(require_api_key(state))
      .layer(drain_guard(state))
      .layer(request_context(state))
      .layer(json_charset_mapper());
  return router.build();
}

}  // namespace quillet::runner
