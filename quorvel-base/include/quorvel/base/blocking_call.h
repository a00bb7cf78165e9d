#pragma once
// A call of a blocking library on a blocking pool, awaited within a time limit (`run_blocking`
// in runtime.h waits for as long as the work takes), and a blocking step whose failure to run
// is an error like any other (`run_blocking_step`).

#include "quorvel/base/awaitable_operators.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvel::base {

inline constexpr std::string_view BACKGROUND_TASK_FAILED = "background task failed";

namespace detail {
// `BACKGROUND_TASK_FAILED` over what the escaped exception says, after the failure hook has
// run for it with `where` as its place.
Error background_task_failed(std::exception_ptr escaped, const std::source_location& where);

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
  using namespace awaitable_operators;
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

// Runs `work`, which gives a `Result`, as `run_blocking` does. A step that cannot run to its
// end (an exception escapes it) fails with `BACKGROUND_TASK_FAILED` over the exception's text
// instead of ending the awaiting task; the failure hook runs for it on the pool's thread.
template <class Work, class T = std::invoke_result_t<Work&>>
boost::asio::awaitable<T>
run_blocking_step(boost::asio::any_io_executor blocking, Work work,
                  std::source_location where = std::source_location::current()) {
  auto guarded = [work = std::move(work), where]() mutable -> T {
    try {
      return work();
    } catch (...) {
      return detail::background_task_failed(std::current_exception(), where);
    }
  };
  co_return co_await run_blocking(std::move(blocking), std::move(guarded));
}

} // namespace quorvel::base
