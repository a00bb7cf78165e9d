/*
 * Drives a bounded Broadcast channel and its receivers on an io_context that the tests run by
 * hand. A test subscribes on the context's executor, sends from ordinary code, and then either
 * runs a read to its end or lets it wait under io.poll(). A read gives a value, or a
 * BroadcastLagged holding the number of values that were dropped before this receiver got to them.
 * It fails once the sender is gone and the kept values are used up, or when the reading task was
 * told to stop.
 */
#include "quorvel/base/broadcast.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::base {
namespace {

namespace asio = boost::asio;

// Drives one task to its end on the calling thread. io.run() returns when the context is out of
// work, which leaves it stopped; without restart() the next run() on the same context would return
// at once and done.get() would block for good. An exception that leaves the task comes out of
// done.get().
template <class T> T run(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  io.restart();
  return done.get();
}

// A lag notice takes a place in count just as a value does, so four values after a loss need a
// count of five. The first error ends the read, and the caller then compares a shorter vector.
asio::awaitable<std::vector<BroadcastItem<int>>> read(BroadcastReceiver<int>& receiver,
                                                      std::size_t count) {
  std::vector<BroadcastItem<int>> items;
  for (std::size_t i = 0; i < count; ++i) {
    auto item = co_await receiver.next();
    // The text after << is built only when the expectation fails, so error() is not asked of a
    // result that holds a value.
    EXPECT_TRUE(item) << item.error().chain_text();
    if (!item) {
      break;
    }
    items.push_back(*item);
  }
  co_return items;
}

TEST(Broadcast, ASlowReceiverLearnsWhatItMissedAndGoesOnWithTheOldestKept) {
  asio::io_context io;
  Broadcast<int> channel(4);
  BroadcastReceiver<int> fast = channel.subscribe(io.get_executor());
  BroadcastReceiver<int> slow = channel.subscribe(io.get_executor());

  channel.send(1);
  EXPECT_EQ(run(io, read(fast, 1)), (std::vector<BroadcastItem<int>>{1}));
  // The sender never waits: six more into four slots drops the oldest three.
  for (int value = 2; value <= 7; ++value) {
    channel.send(value);
  }
  // The four slots now hold 4 to 7. This receiver has read nothing, so it lost 1, 2 and 3, and the
  // notice comes before the values.
  EXPECT_EQ(run(io, read(slow, 5)),
            (std::vector<BroadcastItem<int>>{BroadcastLagged{3}, 4, 5, 6, 7}));
  // It took 1 before the burst, so only 2 and 3 are lost to it: the loss is counted for each
  // receiver on its own.
  EXPECT_EQ(run(io, read(fast, 5)),
            (std::vector<BroadcastItem<int>>{BroadcastLagged{2}, 4, 5, 6, 7}));
}

TEST(Broadcast, AReceiverSeesOnlyWhatWasSentAfterItSubscribed) {
  asio::io_context io;
  Broadcast<std::string> channel(256);
  // There is room for this value, but nobody has subscribed yet, so next() must not return it
  // later.
  channel.send("before");
  BroadcastReceiver<std::string> receiver = channel.subscribe(io.get_executor());
  channel.send("after");
  auto item = run(io, receiver.next());
  ASSERT_TRUE(item);
  EXPECT_EQ(std::get<std::string>(*item), "after");
}

TEST(Broadcast, AWaitingReceiverWakesOnASendFromAnotherThread) {
  asio::io_context io;
  Broadcast<int> channel(256);
  BroadcastReceiver<int> receiver = channel.subscribe(io.get_executor());
  std::optional<Result<BroadcastItem<int>>> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await receiver.next(); }, asio::detached);
  // Runs the coroutine up to its wait inside next() without blocking, so the send below meets a
  // receiver that is already waiting.
  io.poll();
  EXPECT_FALSE(got);
  std::thread sender([&] { channel.send(42); });
  // The coroutine resumes on this thread, inside run(), so got needs no lock although the send
  // comes from another thread.
  io.run();
  sender.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::get<int>(**got), 42);
}

TEST(Broadcast, ReceiversReadWhatIsKeptAfterTheSenderWentAndThenLearnItClosed) {
  asio::io_context io;
  // Held in an optional so that reset() can destroy the sender while the receiver lives on.
  std::optional<Broadcast<int>> channel(std::in_place, 256);
  BroadcastReceiver<int> receiver = channel->subscribe(io.get_executor());
  EXPECT_EQ(channel->receiver_count(), 1u);
  channel->send(1);
  channel.reset();
  EXPECT_EQ(run(io, read(receiver, 1)), (std::vector<BroadcastItem<int>>{1}));
  // The one kept value has been read, so this read must end with an error instead of waiting for a
  // send that cannot come.
  auto closed = run(io, receiver.next());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::ConnectionReset);
}

// Reads the two values sent while it waits on `held` work that takes no stop, then one more.
asio::awaitable<Result<BroadcastItem<int>>> read_after_held_work(asio::thread_pool& pool,
                                                                 std::shared_future<void> held,
                                                                 BroadcastReceiver<int>& receiver) {
  // By default Asio throws from a co_await once the coroutine has been cancelled. With that off,
  // the stop reaches next(), which reports it as a Result.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Named before the co_await: g++ 12 destroys a capturing lambda made inside a co_await
  // expression twice, which would give back the future's share twice.
  auto held_work = [held] {
    held.wait();
  };
  co_await run_blocking(pool, std::move(held_work));
  // A failure in either of these reads ends the coroutine with that error, so the test accepts a
  // stop reported at whichever read notices it first.
  for (int i = 0; i < 2; ++i) {
    if (Result<BroadcastItem<int>> item = co_await receiver.next(); !item) {
      co_return item;
    }
  }
  co_return co_await receiver.next();
}

// Regression: a receiver told to stop while it was busy read what was kept without waiting,
// took the notice of those values at once, and waited on for a next value, told of nothing.
TEST(Broadcast, AReceiverToldToStopBetweenItsWaitsWaitsNoMore) {
  asio::thread_pool pool(1);
  std::promise<void> release;
  asio::cancellation_signal stop;
  std::optional<Result<BroadcastItem<int>>> ended;
  asio::io_context io;
  Broadcast<int> channel(4);
  BroadcastReceiver<int> receiver = channel.subscribe(io.get_executor());
  asio::co_spawn(io, read_after_held_work(pool, release.get_future().share(), receiver),
                 asio::bind_cancellation_slot(
                     stop.slot(), [&ended](std::exception_ptr, Result<BroadcastItem<int>> item) {
                       ended = std::move(item);
                     }));
  // The task now waits for the pool, whose single thread is blocked on the held future. Both
  // values and the stop below therefore arrive while the receiver is not waiting.
  io.poll();
  channel.send(1);
  channel.send(2);
  stop.emit(asio::cancellation_type::terminal);
  // This has to come before join(), which waits for the held work and would otherwise block for
  // good. The poll() after it lets the task go on with its reads.
  release.set_value();
  pool.join();
  io.poll();
  // An empty optional here would mean that the last read is still waiting in spite of the stop.
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().kind(), ErrorKind::Cancelled);
}

} // namespace
} // namespace quorvel::base
