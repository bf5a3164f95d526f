#pragma once
// Draining and the admission cap. From `DrainState::begin` on, inference
// requests are refused with an "overloaded" answer that asks the client to
// retry, while admitted ones run to their end; the same counter caps how
// many inference requests may be in flight at once. A request stays
// counted until its response body is dropped (a streamed answer holds its
// slot for the whole stream). The draining flag is never cleared.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "runner/http/message.hpp"

namespace quillet::runner {

struct ServerState;

class DrainState {
 public:
  // Sets the draining flag; the first call logs "drain started: ...".
  void begin();
  bool draining() const { return draining_.load(); }
  std::uint64_t in_flight() const { return in_flight_.load(); }
  // Polls every 50 ms until nothing is in flight or `deadline` has passed.
  boost::asio::awaitable<void> wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  friend class InFlightGuard;
  std::atomic<std::uint64_t> in_flight_{0};
  std::atomic<bool> draining_{false};
};

// One counted request: adds 1 when made, subtracts 1 exactly once when dropped.
class InFlightGuard {
 public:
  explicit InFlightGuard(std::shared_ptr<DrainState> state);
  InFlightGuard(InFlightGuard&& other) noexcept : state_(std::move(other.state_)) {}
  InFlightGuard& operator=(InFlightGuard&&) = delete;
  InFlightGuard(const InFlightGuard&) = delete;
  ~InFlightGuard();
  // The count right after this request's own increment.
  std::uint64_t count_at_entry() const { return count_; }

 private:
  std::shared_ptr<DrainState> state_;
  std::uint64_t count_ = 0;
};

// "endpoint at its admission cap (<n> concurrent requests); retry shortly"
std::string admission_cap_message(std::uint64_t cap);
inline constexpr std::string_view kDrainingMessage =
    "this endpoint is draining (model switch or shutdown in progress); retry shortly";

// The most an admin drain may wait (1 hour); larger timeouts are cut to it.
inline constexpr std::uint64_t kMaxDrainTimeoutMs = 3'600'000;
std::chrono::steady_clock::time_point drain_deadline(std::uint64_t timeout_ms);

http::Middleware drain_guard(std::shared_ptr<ServerState> state);

// Waits until idle or the deadline, logs the outcome and ends the process
// with status 0 (logs flushed; no static destructors run under live threads).
boost::asio::awaitable<void> drain_then_exit(std::shared_ptr<ServerState> state, std::uint64_t timeout_ms);

// What drain_then_exit calls to end the process; tests replace it.
using ProcessExit = void (*)(int status);
void set_process_exit_for_tests(ProcessExit exit_fn);

}  // namespace quillet::runner
