#include "runner/shutdown.hpp"

#include <csignal>

#include "common/log.hpp"
#include "concurrency/async_recv.hpp"
#include "concurrency/blocking.hpp"

namespace quillet::runner {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "quillet_runner::serving";
}

asio::awaitable<void> shutdown_signal() {
  auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) {
    // Serving without a way to stop it by signal would be worse: stop now.
    common::log::error(kTarget, "cannot listen for SIGINT/SIGTERM; shutting down", {{"error", ec.message()}});
    co_return;
  }
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> serve_until_shutdown(http::Server& server, std::function<asio::awaitable<void>()> signal,
                                           std::optional<EngineStopWait> engine, asio::thread_pool& blocking,
                                           ShutdownTimes times) {
  server.start();
  co_await signal();
  server.shutdown();

  // Whichever comes first: every connection ended, or the cut-off.
  auto executor = co_await asio::this_coro::executor;
  auto woken = std::make_shared<concurrency::AsyncSignal>();
  auto finished = std::make_shared<bool>(false);
  asio::co_spawn(
      executor,
      [&server, woken, finished]() -> asio::awaitable<void> {
        co_await server.wait();
        *finished = true;
        woken->notify();
      },
      asio::detached);
  asio::steady_timer cutoff(executor, times.connections);
  cutoff.async_wait([woken](boost::system::error_code ec) {
    if (!ec) woken->notify();
  });
  co_await woken->async_wait(asio::use_awaitable);
  cutoff.cancel();
  if (!*finished) {
    common::log::warn(kTarget, "shutdown: connections still open after 10 s \xE2\x80\x94 proceeding");
    server.close_connections();
  }

  if (engine) {
    common::log::info(kTarget, "shutdown: draining engine and freeing device memory");
    bool freed = false;
    try {
      freed = co_await concurrency::run_blocking(blocking, [&] { return (*engine)(times.engine); });
    } catch (const std::exception&) {
      freed = false;
    }
    if (freed) {
      common::log::info(kTarget, "shutdown: device memory freed \xE2\x80\x94 exiting");
    } else {
      common::log::warn(kTarget, "shutdown: engine did not confirm the free within 30 s \xE2\x80\x94 exiting anyway");
    }
  }
}

}  // namespace quillet::runner
