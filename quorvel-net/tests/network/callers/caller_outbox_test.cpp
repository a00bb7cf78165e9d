#include "quorvel/net/network/callers/caller_outbox.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;

ip::NetOutboxItem item() {
  return ip::Packet{{0x45}};
}

// The pump judges an outbox by its free places, so they must come back whichever way the
// session takes items, and a waiting sender holds one until it is through.
TEST(CallerOutbox, FreePlacesFollowWhatIsQueuedAndWaiting) {
  asio::io_context io;
  CallerOutbox outbox = make_caller_outbox(io.get_executor(), 3);
  EXPECT_EQ(outbox.sender.free_places(), 3u);
  ASSERT_TRUE(outbox.sender.try_send(item()));
  ASSERT_TRUE(outbox.sender.try_send(item()));
  ASSERT_TRUE(outbox.sender.try_send(item()));
  EXPECT_FALSE(outbox.sender.try_send(item()));
  EXPECT_EQ(outbox.sender.free_places(), 0u);

  bool sent = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { sent = co_await outbox.sender.send(item()); },
      asio::detached);
  io.poll();
  EXPECT_FALSE(sent);
  ASSERT_TRUE(queued_outbox_item(*outbox.channel));
  io.restart();
  io.poll();
  EXPECT_TRUE(sent);
  EXPECT_EQ(outbox.sender.free_places(), 0u);

  int taken = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (taken < 3 && co_await next_outbox_item(*outbox.channel)) {
          ++taken;
        }
      },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(taken, 3);
  EXPECT_EQ(outbox.sender.free_places(), 3u);
}

} // namespace
} // namespace quorvel::net
