#pragma once
// A call of a blocking library on the program's blocking pool, awaited within a time limit.
//
// The pool may finish long after a waiter that gave up: it keeps only the shared answer
// alive, never the waiter's state.

#include "notice.h"

#include "quorvel/base/clock.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace quorvel::transport::detail {

template <class T> struct BlockingCall {
  explicit BlockingCall(boost::asio::any_io_executor executor) : done(std::move(executor)) {}

  std::mutex mu;
  // Guarded by mu; set once by the pool.
  std::optional<T> result;
  Notice done;
};

// Runs `work` on `blocking` (a pool's executor, or a strand of one so that the calls of one
// owner run in order) and gives its value, or nothing when `limit` passed first on `clock` or
// the wait was cancelled.
template <class Work, class T = std::invoke_result_t<Work&>>
boost::asio::awaitable<std::optional<T>> call_blocking(boost::asio::any_io_executor blocking,
                                                       Work work, base::Clock& clock,
                                                       base::Clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto call = std::make_shared<BlockingCall<T>>(co_await boost::asio::this_coro::executor);
  boost::asio::post(blocking, [call, work = std::move(work)]() mutable {
    T value = work();
    {
      std::lock_guard lock(call->mu);
      call->result.emplace(std::move(value));
    }
    call->done.give();
  });
  auto raced = co_await (call->done.wait() || clock.wait_for(limit));
  std::lock_guard lock(call->mu);
  if (raced.index() == 1 || !call->result) {
    co_return std::nullopt;
  }
  co_return std::move(*call->result);
}

} // namespace quorvel::transport::detail
