// Serves the runner's router on 127.0.0.1:<port> until SIGINT/SIGTERM, with
// the API key, a rate limit keyed by a trusted proxy's X-Real-IP, the
// request filters (one stripped member) and the event ring all active; the
// chat route answers with the filtered body it received.
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runner/json_body.hpp"
#include "runner/routes.hpp"
#include "runner/shutdown.hpp"

namespace asio = boost::asio;
using namespace quillet;

int main(int argc, char** argv) {
  const std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::atoi(argv[1])) : 18080;
  auto state = std::make_shared<runner::ServerState>();
  state->api_key = "load-test-key";
  state->main_model_name = "m";
  state->session_headers = {"x-session-id"};
  state->rate_limiter = std::make_shared<runner::RateLimiter>(4000000000u, std::nullopt, true);
  auto filters = std::make_shared<runner::RequestFilters>();
  filters->strip_params = {"temperature"};
  state->filters = filters;
  state->stats = runner::start_stats_thread(std::nullopt);
  state->handlers["chatCompletions"] = [](runner::http::Request req) -> asio::awaitable<runner::http::Response> {
    auto body = co_await runner::json_body_bytes(req);
    if (!body) co_return std::move(body.error());
    runner::event_scope_of(req).set_usage(1, 1);
    co_return runner::http::Response::json(200, std::move(*body));
  };

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context ioc(static_cast<int>(threads));
  runner::http::Server server(ioc, runner::build_router(state));
  auto bound = server.listen_tcp(common::IpAddr::v4(127, 0, 0, 1), port);
  if (!bound) {
    std::fprintf(stderr, "listen: %s\n", bound.error().c_str());
    return 1;
  }
  asio::thread_pool blocking(1);
  asio::co_spawn(ioc, runner::serve_until_shutdown(server, runner::shutdown_signal, std::nullopt, blocking),
                 [&](std::exception_ptr) { ioc.stop(); });
  std::printf("listening on 127.0.0.1:%u with %u threads\n", *bound, threads);
  std::fflush(stdout);
  std::vector<std::jthread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  std::printf("events recorded: %llu\n",
              static_cast<unsigned long long>(state->events->page(0, runner::EventRing::kCapacity).next));
  return 0;
}
