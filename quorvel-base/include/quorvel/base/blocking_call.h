#pragma once
// A call of a blocking library on a blocking pool, awaited within a time limit (`run_blocking`
// in runtime.h waits for as long as the work takes).

#include "quorvel/base/clock.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace quorvel::base {

namespace detail {
// What a time-limited blocking call and the pool share; the pool may outlive the waiter.
template <class T> struct BlockingAnswer {
  explicit BlockingAnswer(const boost::asio::any_io_executor& executor) : done(executor, 1) {}

  std::mutex mu;
  // Guarded by mu; set once by the pool.
  std::optional<T> value;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};
} // namespace detail

// Runs `work` on `blocking` (a pool's executor, or a strand of one so that the calls of one
// owner run in order) and gives its value, or nothing when `limit` passed first on `clock` or
// the wait was cancelled. For blocking libraries whose calls cannot be stopped (the system's
// name lookup, UPnP): a call that outruns its limit is abandoned, and the pool finishes it
// later, keeping only the shared answer alive, never the waiter's state.
template <class Work, class T = std::invoke_result_t<Work&>>
boost::asio::awaitable<std::optional<T>> run_blocking_within(boost::asio::any_io_executor blocking,
                                                             Work work, Clock& clock,
                                                             Clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto answer =
      std::make_shared<detail::BlockingAnswer<T>>(co_await boost::asio::this_coro::executor);
  boost::asio::post(blocking, [answer, work = std::move(work)]() mutable {
    T value = work();
    {
      std::lock_guard lock(answer->mu);
      answer->value.emplace(std::move(value));
    }
    answer->done.try_send(boost::system::error_code());
  });
  auto raced =
      co_await (answer->done.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                clock.wait_for(limit));
  std::lock_guard lock(answer->mu);
  if (raced.index() == 1 || !answer->value) {
    co_return std::nullopt;
  }
  co_return std::move(*answer->value);
}

} // namespace quorvel::base
