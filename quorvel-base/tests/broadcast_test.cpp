#include "quorvel/base/broadcast.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::base {
namespace {

namespace asio = boost::asio;

template <class T> T run(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  io.restart();
  return done.get();
}

asio::awaitable<std::vector<BroadcastItem<int>>> read(BroadcastReceiver<int>& receiver,
                                                      std::size_t count) {
  std::vector<BroadcastItem<int>> items;
  for (std::size_t i = 0; i < count; ++i) {
    auto item = co_await receiver.next();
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
  EXPECT_EQ(run(io, read(slow, 5)),
            (std::vector<BroadcastItem<int>>{BroadcastLagged{3}, 4, 5, 6, 7}));
  EXPECT_EQ(run(io, read(fast, 5)),
            (std::vector<BroadcastItem<int>>{BroadcastLagged{2}, 4, 5, 6, 7}));
}

TEST(Broadcast, AReceiverSeesOnlyWhatWasSentAfterItSubscribed) {
  asio::io_context io;
  Broadcast<std::string> channel(256);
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
  io.poll();
  EXPECT_FALSE(got);
  std::thread sender([&] { channel.send(42); });
  io.run();
  sender.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::get<int>(**got), 42);
}

TEST(Broadcast, ReceiversReadWhatIsKeptAfterTheSenderWentAndThenLearnItClosed) {
  asio::io_context io;
  std::optional<Broadcast<int>> channel(std::in_place, 256);
  BroadcastReceiver<int> receiver = channel->subscribe(io.get_executor());
  EXPECT_EQ(channel->receiver_count(), 1u);
  channel->send(1);
  channel.reset();
  EXPECT_EQ(run(io, read(receiver, 1)), (std::vector<BroadcastItem<int>>{1}));
  auto closed = run(io, receiver.next());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::ConnectionReset);
}

} // namespace
} // namespace quorvel::base
