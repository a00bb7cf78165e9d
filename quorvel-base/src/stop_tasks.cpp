#include "quorvel/base/stop_tasks.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>

namespace quorvel::base {
namespace {

namespace asio = boost::asio;

// How often the keeper looks whether the abandoned tasks have ended.
constexpr std::chrono::milliseconds ABANDONED_TASKS_CHECK{100};

asio::awaitable<Result<void>> keep_until_ended(std::shared_ptr<StopSource> abandoned) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (abandoned->live_tasks() > 0) {
    pause.expires_after(ABANDONED_TASKS_CHECK);
    (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return ok();
}

} // namespace

asio::awaitable<std::size_t> stop_tasks(std::shared_ptr<StopSource> tasks, Clock& clock,
                                        Clock::duration grace) {
  const std::size_t abandoned = co_await tasks->stop(clock, grace);
  if (abandoned == 0) {
    co_return 0;
  }
  auto executor = co_await asio::this_coro::executor;
  auto keeping = keep_until_ended(std::move(tasks));
  spawn(executor, "keeping the abandoned tasks' stop source", std::move(keeping),
        [](Result<void>) {});
  co_return abandoned;
}

} // namespace quorvel::base
