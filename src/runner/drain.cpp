#include "runner/drain.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/log.hpp"
#include "runner/error_response.hpp"
#include "runner/server_state.hpp"

namespace quillet::runner {

namespace {

constexpr std::string_view kDrainTarget = "quillet_runner::drain";
constexpr std::string_view kAdminTarget = "quillet_runner::admin";

[[noreturn]] void exit_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

std::atomic<ProcessExit> g_exit{&exit_now};

// Keeps the request counted until the response body is dropped: the inner
// body goes first, then the guard.
class GuardedBody final : public http::Body {
 public:
  GuardedBody(std::unique_ptr<http::Body> inner, InFlightGuard guard)
      : inner_(std::move(inner)), guard_(std::move(guard)) {}
  ~GuardedBody() override { inner_.reset(); }
  http::Poll poll(const http::Waker& waker) override { return inner_->poll(waker); }
  bool is_end_stream() const override { return inner_->is_end_stream(); }
  std::optional<std::uint64_t> exact_size() const override { return inner_->exact_size(); }

 private:
  std::unique_ptr<http::Body> inner_;
  InFlightGuard guard_;
};

}  // namespace

void DrainState::begin() {
  if (draining_.exchange(true)) return;
  common::log::info(kDrainTarget, "drain started: refusing new inference requests (503 + Retry-After)");
}

boost::asio::awaitable<void> DrainState::wait_idle(std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (in_flight() == 0) co_return;
    if (std::chrono::steady_clock::now() >= deadline) co_return;
    boost::asio::steady_timer timer(executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

InFlightGuard::InFlightGuard(std::shared_ptr<DrainState> state) : state_(std::move(state)) {
  count_ = state_->in_flight_.fetch_add(1) + 1;
}

InFlightGuard::~InFlightGuard() {
  if (state_) state_->in_flight_.fetch_sub(1);
}

std::string admission_cap_message(std::uint64_t cap) {
  return "endpoint at its admission cap (" + std::to_string(cap) + " concurrent requests); retry shortly";
}

std::chrono::steady_clock::time_point drain_deadline(std::uint64_t timeout_ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kMaxDrainTimeoutMs));
}

http::Middleware drain_guard(std::shared_ptr<ServerState> state) {
  return [state](http::Request req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
    const std::string path(req.path());
    if (!is_inference_path(path)) co_return co_await next(std::move(req));
    if (state->drain->draining()) co_return overloaded_response(path, "15", kDrainingMessage);
    InFlightGuard guard(state->drain);
    if (state->concurrency_limit && path != "/v1/messages/count_tokens" &&
        state->drain->in_flight() > *state->concurrency_limit) {
      co_return overloaded_response(path, "1", admission_cap_message(*state->concurrency_limit));
    }
    http::Response resp = co_await next(std::move(req));
    if (!resp.body) resp.body = http::empty_body();
    resp.body = std::make_unique<GuardedBody>(std::move(resp.body), std::move(guard));
    co_return resp;
  };
}

boost::asio::awaitable<void> drain_then_exit(std::shared_ptr<ServerState> state, std::uint64_t timeout_ms) {
  co_await state->drain->wait_idle(drain_deadline(timeout_ms));
  const auto left = state->drain->in_flight();
  if (left != 0) {
    common::log::warn(kAdminTarget, "drain timed out; exiting with requests still in flight", {{"in_flight", left}});
  } else {
    common::log::info(kAdminTarget, "drained; exiting");
  }
  common::log::flush();
  g_exit.load()(0);
}

void set_process_exit_for_tests(ProcessExit exit_fn) { g_exit.store(exit_fn ? exit_fn : &exit_now); }

}  // namespace quillet::runner
