#pragma once
// Runs blocking or CPU-heavy work of an HTTP handler on a pool of its own,
// so the async workers stay free. The coroutine resumes on its own
// executor; an exception thrown by the work is rethrown to the awaiter.
#include <type_traits>
#include <utility>

#include "common/asio.hpp"

namespace quillet::concurrency {

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::thread_pool& pool, F work) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      pool, [w = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return w(); },
      boost::asio::use_awaitable);
}

}  // namespace quillet::concurrency
