#pragma once
// A notifier that wakes every waiter, for readers that long-poll a changing
// value (the request event ring, the engine self-report).
//
// Race-free use: read generation() before looking at the value, then wait
// with that generation; a notify_all() in between completes the wait at
// once. notify_all() may run on any thread. Pulls in Asio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/asio.hpp"
#include "concurrency/async_recv.hpp"

namespace quillet::concurrency {

struct AsyncNotifierState {
  std::mutex mutex;
  std::atomic<std::uint64_t> generation{0};
  std::vector<std::shared_ptr<std::function<void()>>> waiters;
};

class AsyncNotifier {
 public:
  // Ends a registration when dropped.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;
    ~Subscription() { reset(); }
    void reset() {
      if (auto state = state_.lock()) {
        std::lock_guard lock(state->mutex);
        auto& ws = state->waiters;
        ws.erase(std::remove(ws.begin(), ws.end(), waiter_), ws.end());
      }
      state_.reset();
      waiter_.reset();
    }

   private:
    friend class AsyncNotifier;
    std::weak_ptr<AsyncNotifierState> state_;
    std::shared_ptr<std::function<void()>> waiter_;
  };

  AsyncNotifier() : state_(std::make_shared<AsyncNotifierState>()) {}

  std::uint64_t generation() const { return state_->generation.load(std::memory_order_acquire); }

  void notify_all() {
    std::vector<std::shared_ptr<std::function<void()>>> waiters;
    {
      std::lock_guard lock(state_->mutex);
      state_->generation.fetch_add(1, std::memory_order_acq_rel);
      waiters.swap(state_->waiters);
    }
    for (auto& w : waiters) (*w)();
  }

  // Runs `wake` once (on the notifying thread) when the generation moves
  // past `seen`; at once, on this thread, when it already has.
  Subscription on_change(std::uint64_t seen, std::function<void()> wake) {
    Subscription sub;
    auto waiter = std::make_shared<std::function<void()>>(std::move(wake));
    {
      std::lock_guard lock(state_->mutex);
      if (state_->generation.load(std::memory_order_acquire) == seen) {
        state_->waiters.push_back(waiter);
        sub.state_ = state_;
        sub.waiter_ = waiter;
        return sub;
      }
    }
    (*waiter)();
    return sub;
  }

  // Waits until the generation moves past `seen`.
  boost::asio::awaitable<void> wait(std::uint64_t seen) {
    auto signal = std::make_shared<AsyncSignal>();
    auto sub = on_change(seen, [signal] { signal->notify(); });
    co_await signal->async_wait(boost::asio::use_awaitable);
  }

  // The same with a time limit: true when the generation moved, false when
  // the time ran out first.
  boost::asio::awaitable<bool> wait_for(std::uint64_t seen, std::chrono::steady_clock::duration limit) {
    auto signal = std::make_shared<AsyncSignal>();
    auto sub = on_change(seen, [signal] { signal->notify(); });
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, limit);
    timer.async_wait([signal](boost::system::error_code ec) {
      if (!ec) signal->notify();
    });
    co_await signal->async_wait(boost::asio::use_awaitable);
    timer.cancel();
    co_return generation() != seen;
  }

 private:
  std::shared_ptr<AsyncNotifierState> state_;
};

}  // namespace quillet::concurrency
