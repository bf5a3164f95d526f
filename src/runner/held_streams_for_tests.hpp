#pragma once
// Test helpers shared by the runner's HTTP tests: a streamed answer that
// sends one event and then stays open until the test drops its sender, and
// a wait for a condition that other threads make true.
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runner/http/message.hpp"

namespace quillet::runner::test_support {

struct HeldStreams {
  std::mutex mutex;
  std::vector<concurrency::Sender<std::string>> senders;
  // Ends every held stream.
  void close_all() {
    std::lock_guard lock(mutex);
    senders.clear();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return senders.size();
  }
};

// A handler whose answer is an event stream: the event
// `data: {"first":true}` and then nothing until `held` lets go.
inline http::Handler held_stream_handler(std::shared_ptr<HeldStreams> held) {
  return [held](http::Request) -> boost::asio::awaitable<http::Response> {
    auto [tx, body] = http::channel_body();
    tx.send(http::sse_event("{\"first\":true}"));
    {
      std::lock_guard lock(held->mutex);
      held->senders.push_back(std::move(tx));
    }
    http::Response r;
    r.headers.set("content-type", "text/event-stream; charset=utf-8");
    r.body = std::move(body);
    co_return r;
  };
}

// Polls `pred` for up to ten seconds; its last answer.
template <typename Pred>
bool eventually(Pred pred) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

}  // namespace quillet::runner::test_support
