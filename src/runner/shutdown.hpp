#pragma once
// The end of serving on SIGINT or SIGTERM (the console's Ctrl+C): the
// server stops accepting and lets open exchanges finish for at most 10 s,
// then the engine is asked to free its device memory and confirm within
// 30 s. The admin channel's shutdown does not come this way (it drains and
// ends the process itself).
#include <chrono>
#include <functional>
#include <optional>

#include "common/asio.hpp"
#include "runner/http/server.hpp"

namespace quillet::runner {

// Completes once the process receives SIGINT or SIGTERM. Each call listens
// on its own; one signal completes them all. When the listener cannot be
// installed it completes at once.
boost::asio::awaitable<void> shutdown_signal();

// Asks the engine to stop and waits at most the given time for it to
// confirm that device memory is freed; true when it confirmed. Blocks.
using EngineStopWait = std::function<bool(std::chrono::seconds)>;

struct ShutdownTimes {
  std::chrono::steady_clock::duration connections = std::chrono::seconds(10);
  std::chrono::seconds engine{30};
};

// Serves until `signal` completes, then shuts the server down gracefully
// and runs the engine hand-over when there is a main engine.
boost::asio::awaitable<void> serve_until_shutdown(http::Server& server,
                                                  std::function<boost::asio::awaitable<void>()> signal,
                                                  std::optional<EngineStopWait> engine,
                                                  boost::asio::thread_pool& blocking, ShutdownTimes times = {});

}  // namespace quillet::runner
