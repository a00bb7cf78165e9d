#include "quorvel/control/server/watch_until_closed.h"

#include "../eventually.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view PROTOCOL = "test/watch";

// A watch that ends only when it is stopped, or after a day.
asio::awaitable<base::Result<void>> watch_forever(base::Clock& clock) {
  (void)co_await clock.wait_for(24h);
  co_return base::ok();
}

// A served stream's task: work that takes no stop (as the store's does), then the watch. As the
// services' tasks do, it learns of a stop by asking, not by an exception.
asio::awaitable<base::Result<void>> serve(asio::thread_pool& pool,
                                          std::shared_ptr<std::atomic<bool>> busy,
                                          base::Clock& clock, transport::Connection connection) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Named before the co_await: g++ 12 destroys a capturing lambda made inside a co_await
  // expression twice, and the share of `busy` it held would be given back twice.
  auto store_work = [busy] {
    while (busy->load()) {
      std::this_thread::yield();
    }
  };
  co_await base::run_blocking(pool, std::move(store_work));
  asio::awaitable<base::Result<void>> watching = watch_forever(clock);
  co_return co_await watch_until_closed(std::move(watching), connection);
}

asio::awaitable<base::Result<std::size_t>> stop(std::shared_ptr<base::StopSource> tasks,
                                                base::Clock& clock) {
  co_return co_await tasks->stop(clock, 1s);
}

// Regression: a stop that came while the task waited on the store was lost to the race of the
// watch with the connection's close, whose tasks start without it; the watch served on.
TEST(WatchUntilClosed, AStopAskedForBeforeTheCallEndsTheWatch) {
  asio::io_context io;
  asio::thread_pool pool(1);
  base::ManualClock clock;
  transport::testing::run(io, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto server =
        transport::Endpoint::bind(executor, transport::SecretKey::generate().value(),
                                  transport::testing::loopback_config({std::string(PROTOCOL)}));
    CO_ASSERT_TRUE(server);
    auto client = transport::Endpoint::bind(executor, transport::SecretKey::generate().value(),
                                            transport::testing::loopback_config({}));
    CO_ASSERT_TRUE(client);
    auto pair = co_await transport::testing::connect_pair(*client, *server, std::string(PROTOCOL));
    CO_ASSERT_TRUE(pair);

    auto busy = std::make_shared<std::atomic<bool>>(true);
    auto tasks = std::make_shared<base::StopSource>(executor);
    tasks->spawn("a watch stream", serve(pool, busy, clock, pair->server),
                 [tasks, busy](const base::Result<void>&) {});
    std::optional<std::size_t> abandoned;
    base::spawn(executor, "stopping the stream", stop(tasks, clock),
                [&abandoned](base::Result<std::size_t> stopped) { abandoned = stopped.value(); });
    // The stop waits out its time on the clock once it has told the task.
    CO_ASSERT_TRUE(co_await testing::eventually([&] { return clock.pending_waits() == 1; }));
    busy->store(false);

    const bool ended = co_await testing::eventually([&] { return abandoned.has_value(); });
    EXPECT_TRUE(ended);
    if (!ended) {
      // The stop gives up, and the watch's wait ends, so that the test ends.
      clock.advance(24h);
      CO_ASSERT_TRUE(co_await testing::eventually([&] { return abandoned.has_value(); }));
    }
    EXPECT_EQ(abandoned, std::optional<std::size_t>(0));
    co_await client->close();
    co_await server->close();
  }());
}

} // namespace
} // namespace quorvel::control
