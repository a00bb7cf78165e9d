#pragma once
// Waiting in real time for what a server's tasks do.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>

namespace quorvel::control::testing {

// Real time, bounded: for the server's tasks to get somewhere, never a timing.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> done) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int i = 0; i < 5000 && !done(); ++i) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return done();
}

} // namespace quorvel::control::testing
