#include "runner/http/router.hpp"

#include <memory>

namespace quillet::runner::http {
namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one path segment; nullopt when an escape is broken.
std::optional<std::string> decode_segment(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int a = hex(s[i + 1]), b = hex(s[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<char>(a * 16 + b));
    i += 2;
  }
  return out;
}

struct Table {
  struct Entry {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Entry> routes;
  Handler fallback;
};

boost::asio::awaitable<Response> dispatch(const std::shared_ptr<const Table>& table, Request req) {
  const auto segments = split_path(req.path());
  std::vector<std::string> allowed;
  for (const auto& r : table->routes) {
    if (r.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i) {
      const auto& want = r.segments[i];
      if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
        if (segments[i].empty()) {
          match = false;
          break;
        }
        auto decoded = decode_segment(segments[i]);
        if (!decoded) co_return Response::text(400, "Invalid URL: Cannot parse `" + segments[i] + "` to a `String`");
        params[want.substr(1, want.size() - 2)] = std::move(*decoded);
      } else if (want != segments[i]) {
        match = false;
      }
    }
    if (!match) continue;
    if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) {
      req.path_params = std::move(params);
      co_return co_await r.handler(std::move(req));
    }
    allowed.push_back(r.method);
  }
  if (!allowed.empty()) {
    Response resp = Response::empty(405);
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ",";
      allow += m;
      if (m == "GET") allow += ",HEAD";
    }
    resp.headers.set("allow", allow);
    co_return resp;
  }
  if (table->fallback) co_return co_await table->fallback(std::move(req));
  co_return Response::empty(404);
}

}  // namespace

Router& Router::route(std::string method, std::string path, Handler handler) {
  routes_.push_back(Route{std::move(method), split_path(path), std::move(handler)});
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware middleware) {
  layers_.push_back(std::move(middleware));
  return *this;
}

Handler Router::build() const {
  auto table = std::make_shared<Table>();
  for (const auto& r : routes_) table->routes.push_back({r.method, r.segments, r.handler});
  table->fallback = fallback_;
  Handler service = [table](Request req) -> boost::asio::awaitable<Response> {
    co_return co_await dispatch(table, std::move(req));
  };
  for (const auto& layer : layers_) {
    auto inner = std::make_shared<Handler>(std::move(service));
    service = [layer, inner](Request req) -> boost::asio::awaitable<Response> {
      co_return co_await layer(std::move(req), *inner);
    };
  }
  return service;
}

}  // namespace quillet::runner::http
