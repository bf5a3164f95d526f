#pragma once
// A latest-value channel: one sender (any thread) replaces a shared,
// immutable value; any number of receivers read the current value at any
// time or wait until it changes. The channel counts its receivers, so the
// sender can tell whether anyone is watching, and a send fails once every
// receiver is gone. Receivers are copied to subscribe; each copy tracks
// which version it has seen.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "concurrency/notifier.hpp"

namespace quillet::concurrency {

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender;

namespace detail {
template <typename T>
struct WatchState {
  std::mutex mutex;
  std::shared_ptr<const T> value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::atomic<std::size_t> receivers{0};
  AsyncNotifier changed;
};
}  // namespace detail

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(std::shared_ptr<const T> initial);

template <typename T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value and wakes waiting receivers. False, with nothing
  // changed, when no receiver is left.
  bool send(std::shared_ptr<const T> value) {
    if (!state_ || state_->receivers.load() == 0) return false;
    {
      std::lock_guard lock(state_->mutex);
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->changed.notify_all();
    return true;
  }
  std::size_t receiver_count() const { return state_ ? state_->receivers.load() : 0; }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(std::shared_ptr<const T>);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->changed.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { add(); }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (state_) state_->receivers.fetch_sub(1);
  }

  // The current value, without marking it seen.
  std::shared_ptr<const T> current() const {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // The current value, marked seen by this receiver.
  std::shared_ptr<const T> borrow_and_update() {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }
  bool sender_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->sender_alive;
  }
  // Valid only for a receiver made by watch_channel (or copied from one).
  AsyncNotifier& notifier() { return state_->changed; }
  bool valid() const { return state_ != nullptr; }

  // Waits until a value newer than the one seen arrives: true; or until the
  // sender is gone: false.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      const std::uint64_t generation = state_->changed.generation();
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) co_return true;
        if (!state_->sender_alive) co_return false;
      }
      co_await state_->changed.wait(generation);
    }
  }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel<T>(std::shared_ptr<const T>);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) { add(); }
  void add() {
    if (state_) state_->receivers.fetch_add(1);
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(std::shared_ptr<const T> initial) {
  auto state = std::make_shared<detail::WatchState<T>>();
  state->value = std::move(initial);
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace quillet::concurrency
