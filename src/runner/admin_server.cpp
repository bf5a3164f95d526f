#include "runner/admin_server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "admin/records.hpp"
#include "admin/socket.hpp"
#include "common/log.hpp"
#include "json_record/body.hpp"
#include "runner/drain.hpp"
#include "runner/http/router.hpp"
#include "runner/json_body.hpp"
#include "runner/records/request_fields.hpp"
#include "runner/routes.hpp"
#include "runner/server_state.hpp"
#include "runner/version.hpp"

namespace quillet::runner {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kServerTarget = "quillet_admin::server";
constexpr std::uint64_t kAdminBodyLimit = 2'097'152;

http::Response disabled(std::string_view text) {
  nlohmann::json j;
  j["error"] = std::string(text);
  return http::Response::json(501, j.dump());
}

template <typename Q>
std::expected<Q, http::Response> read_query(const http::Request& req) {
  auto q = json_record::read_query_string<Q>(req.query());
  if (!q) return std::unexpected(http::Response::text(q.error().status, q.error().message));
  return std::move(*q);
}

// An optional JSON body: absent without a content type; else the strict
// reader with the framework's refusals.
template <typename R>
asio::awaitable<std::expected<R, http::Response>> optional_body(http::Request& req) {
  const std::string* ct = req.headers.get("content-type");
  if (!ct) co_return R{};
  req.body_limit = kAdminBodyLimit;
  auto bytes = co_await json_body_bytes(req);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto r = json_record::read_json_body<R>(std::string_view(*ct), *bytes, kAdminBodyLimit);
  if (!r) co_return std::unexpected(http::Response::text(r.error().status, r.error().message));
  co_return std::move(*r);
}

http::Response identify(const AdminState& a) {
  const ServerState& s = *a.runner;
  admin::Identify id;
  id.version = std::string(version_number());
  id.pid = static_cast<std::uint32_t>(::getpid());
  id.port = a.port;
  id.model = s.main_model_name;
  id.embedder = s.encoder_model_name;
  id.asr = s.transcriber_model_name;
  id.aligner = s.aligner_model_name;
  id.started_at_unix = a.started_at_unix;
  id.instance_id = s.instance_id;
  id.capabilities.push_back("stats");
  if (s.events->enabled()) id.capabilities.push_back("events");
  if (s.registry->enabled()) {
    id.capabilities.push_back("metrics");
    id.capabilities.push_back("metrics-snapshots");
  }
  if (s.main_model_name) id.spec = admin::SpecInfo{s.mtp_heads, s.drafter_name, s.spec_off};
  return http::Response::json(200, id.serialize());
}

http::Response health(const AdminState& a) {
  admin::Health h;
  h.status = a.runner->drain->draining() ? "draining" : "ok";
  h.in_flight = a.runner->drain->in_flight();
  const auto up = std::chrono::steady_clock::now() - a.started;
  h.uptime_s = up.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count()) : 0;
  return http::Response::json(200, h.serialize());
}

asio::awaitable<http::Response> drain(std::shared_ptr<AdminState> a, http::Request req) {
  auto body = co_await optional_body<admin::DrainRequest>(req);
  if (!body) co_return std::move(body.error());
  const std::uint64_t timeout = body->timeout_ms.value_or(30'000);
  auto& d = *a->runner->drain;
  d.begin();
  const auto deadline = drain_deadline(timeout);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  bool idle = d.in_flight() == 0;
  while (!idle && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    idle = d.in_flight() == 0;
  }
  admin::DrainReply r;
  r.in_flight = d.in_flight();
  r.drained = idle;
  r.timed_out = !idle;
  co_return http::Response::json(200, r.serialize());
}

asio::awaitable<http::Response> shutdown(std::shared_ptr<AdminState> a, http::Request req) {
  auto body = co_await optional_body<admin::ShutdownRequest>(req);
  if (!body) co_return std::move(body.error());
  const std::uint64_t timeout = body->timeout_ms.value_or(30'000);
  a->runner->drain->begin();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, drain_then_exit(a->runner, timeout), asio::detached);
  co_return http::Response::json(202, admin::ShutdownAck{}.serialize());
}

asio::awaitable<http::Response> events(std::shared_ptr<AdminState> a, http::Request req) {
  auto q = read_query<records::EventsQuery>(req);
  if (!q) co_return std::move(q.error());
  EventRing& ring = *a->runner->events;
  if (!ring.enabled()) co_return disabled("the event ring is disabled on this runner (--no-events)");
  const std::uint64_t since = q->since.value_or(0);
  const std::uint64_t max = std::min<std::uint64_t>(q->max.value_or(512), 2048);
  const std::uint64_t wait_ms = std::min<std::uint64_t>(q->wait_ms.value_or(0), 60'000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const std::uint64_t seen = ring.waiters().generation();
    EventRing::Page page = ring.page(since, max);
    if (page.dropped > 0 || !page.events.empty() || std::chrono::steady_clock::now() >= deadline) {
      admin::EventsPage out;
      out.next = page.next;
      out.dropped = page.dropped;
      out.events.reserve(page.events.size());
      for (const auto& e : page.events) out.events.push_back(e->to_json());
      co_return http::Response::json(200, out.serialize());
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    const bool moved = co_await ring.waiters().wait_for(seen, left);
    (void)moved;
  }
}

asio::awaitable<http::Response> snapshots(std::shared_ptr<AdminState> a, http::Request req) {
  auto q = read_query<records::SnapshotsQuery>(req);
  if (!q) co_return std::move(q.error());
  if (!a->runner->registry->enabled()) {
    co_return disabled("metrics are disabled on this runner (--no-metrics), so there are no snapshots");
  }
  const auto page = a->runner->snapshots->page(q->since.value_or(0), std::min<std::uint64_t>(q->max.value_or(512), 1440));
  co_return http::Response::json(200, SnapshotRing::serialize(page));
}

}  // namespace

bool admin_peer_allowed(std::uint32_t uid) { return uid == ::geteuid() || uid == 0; }

http::Handler admin_routes(std::shared_ptr<AdminState> a) {
  http::Router router;
  router.route("GET", "/v1/identify", [a](http::Request) -> asio::awaitable<http::Response> { co_return identify(*a); });
  router.route("GET", "/v1/health", [a](http::Request) -> asio::awaitable<http::Response> { co_return health(*a); });
  router.route("POST", "/v1/drain", [a](http::Request req) -> asio::awaitable<http::Response> {
    co_return co_await drain(a, std::move(req));
  });
  router.route("POST", "/v1/shutdown", [a](http::Request req) -> asio::awaitable<http::Response> {
    co_return co_await shutdown(a, std::move(req));
  });
  router.route("GET", "/v1/stats", [a](http::Request) -> asio::awaitable<http::Response> {
    co_return stats(*a->runner);
  });
  router.route("GET", "/v1/events", [a](http::Request req) -> asio::awaitable<http::Response> {
    co_return co_await events(a, std::move(req));
  });
  router.route("GET", "/v1/metrics", [a](http::Request req) -> asio::awaitable<http::Response> {
    if (!a->runner->registry->enabled()) co_return disabled("metrics are disabled on this runner (--no-metrics)");
    co_return metrics_response(req, *a->runner->registry, a->runner->drain->in_flight());
  });
  router.route("GET", "/v1/metrics_snapshots", [a](http::Request req) -> asio::awaitable<http::Response> {
    co_return co_await snapshots(a, std::move(req));
  });
  router.fallback([](http::Request req) -> asio::awaitable<http::Response> { co_return route_not_found(req); });
  return router.build();
}

std::unique_ptr<http::Server> start_admin_server(asio::io_context& ioc, std::shared_ptr<AdminState> state,
                                                 const std::filesystem::path& dir) {
  const auto path = admin::admin_socket_path(dir, state->port);
  auto unavailable = [](const std::string& e) {
    common::log::warn("quillet_runner", "admin surface unavailable (manager supervision degraded; serving continues)",
                      {{"e", e}});
    return nullptr;
  };
  if (auto ok = admin::prepare_private_dir(dir); !ok) return unavailable(ok.error());
  switch (admin::probe_socket(path)) {
    case admin::SocketProbe::Listening:
    case admin::SocketProbe::Busy:
      return unavailable("another process already serves " + path.string());
    case admin::SocketProbe::Unreachable: {
      std::error_code ec;
      if (std::filesystem::exists(path, ec)) return unavailable("cannot reach or replace " + path.string());
      break;
    }
    case admin::SocketProbe::Stale: break;
  }
  auto server = std::make_unique<http::Server>(ioc, admin_routes(state));
  // The socket is created owner-only; the folder already is.
  const mode_t old_mask = ::umask(0177);
  auto listening = server->listen_unix(path, [](std::uint32_t uid, std::int32_t) { return admin_peer_allowed(uid); });
  ::umask(old_mask);
  if (!listening) return unavailable(listening.error());
  ::chmod(path.c_str(), 0600);
  server->start();
  common::log::info(kServerTarget, "admin surface listening (unix socket, owner-only)", {{"pipe", path.string()}});
  return server;
}

}  // namespace quillet::runner
