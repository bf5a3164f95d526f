#include "concurrency/notifier.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "concurrency/async_recv.hpp"
#include "concurrency/blocking.hpp"
#include "concurrency/watch.hpp"

namespace quillet::concurrency {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AsyncNotifier, WakesEveryWaiterAndNeverMissesAnEarlierNotify) {
  asio::io_context ctx;
  AsyncNotifier notifier;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          co_await notifier.wait(0);
          ++woken;
        },
        asio::detached);
  }
  ctx.poll();
  EXPECT_EQ(woken, 0);
  std::jthread([&] { notifier.notify_all(); }).join();
  ctx.run();
  EXPECT_EQ(woken, 3);
  // A wait with a stale generation completes at once.
  ctx.restart();
  bool at_once = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await notifier.wait(0);
        at_once = true;
      },
      asio::detached);
  ctx.run();
  EXPECT_TRUE(at_once);
}

TEST(AsyncNotifier, WaitForEndsOnChangeOrOnTime) {
  asio::io_context ctx;
  AsyncNotifier notifier;
  std::vector<bool> results;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        results.push_back(co_await notifier.wait_for(notifier.generation(), 5ms));
        const auto seen = notifier.generation();
        asio::steady_timer later(ctx, 1ms);
        later.async_wait([&](auto) { notifier.notify_all(); });
        results.push_back(co_await notifier.wait_for(seen, 3600s));
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
}

TEST(Watch, LatestValueReceiverCountAndClose) {
  auto [tx, rx] = watch_channel<int>(std::make_shared<const int>(1));
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(*rx.current(), 1);
  {
    auto second = rx;
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);

  asio::io_context ctx;
  std::vector<int> seen;
  bool ended = false;
  asio::co_spawn(
      ctx,
      [&, r = rx]() mutable -> asio::awaitable<void> {
        seen.push_back(*r.borrow_and_update());
        while (co_await r.changed()) seen.push_back(*r.borrow_and_update());
        ended = true;
      },
      asio::detached);
  ctx.poll();
  std::jthread producer([&, s = std::move(tx)]() mutable {
    s.send(std::make_shared<const int>(2));
    // Closing the sender ends the waiting loop.
  });
  producer.join();
  ctx.run();
  EXPECT_TRUE(ended);
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(*rx.current(), 2);

  auto [tx2, rx2] = watch_channel<int>(std::make_shared<const int>(0));
  { auto drop = std::move(rx2); }
  EXPECT_FALSE(tx2.send(std::make_shared<const int>(1)));
}

TEST(RunBlocking, ResultsAndExceptionsComeBackToTheCoroutine) {
  asio::io_context ctx;
  asio::thread_pool pool(2);
  int value = 0;
  std::string error;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        value = co_await run_blocking(pool, [] { return 41 + 1; });
        try {
          co_await run_blocking(pool, []() -> int { throw std::runtime_error("boom"); });
        } catch (const std::exception& e) {
          error = e.what();
        }
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(error, "boom");
}

}  // namespace
}  // namespace quillet::concurrency
