// The view's input channel: sends from another thread wake the receiver, it ends when the last
// sender is gone (after what was queued), and a closed receiver drops everything.

#include "quorvel/mesh/agent_client/screen/screen_input_channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

ScreenInputItem text(std::string t) {
  return proto::ScreenInput{proto::ScreenInput::Text{std::move(t)}};
}

// Holds its arguments by reference, so the receiver and the vector must outlive the coroutine. The
// empty optional is what ends the loop.
asio::awaitable<void> receive_all(ScreenInputReceiver& input, std::vector<ScreenInputItem>& got) {
  for (;;) {
    auto item = co_await input.receive();
    if (!item) {
      co_return;
    }
    got.push_back(std::move(*item));
  }
}

TEST(ScreenInputChannel, SendersOnOtherThreadsWakeItAndTheLastOneEndsIt) {
  asio::io_context io;
  auto [sender, receiver] = make_screen_input_channel(io.get_executor());
  std::vector<ScreenInputItem> got;
  asio::co_spawn(io, receive_all(receiver, got), asio::detached);
  std::thread window([sender = std::move(sender)]() mutable {
    ScreenInputSender copy = sender;
    for (int i = 0; i < 1000; ++i) {
      (i % 2 == 0 ? sender : copy).send(FrameShown{1, static_cast<std::uint64_t>(i)});
    }
    // Replaces a live sender with another of the same channel. `copy` still holds the channel
    // open, so the "end" text sent next must arrive after the 1000 frames.
    sender = ScreenInputSender(copy);
    copy.send(text("end"));
  });
  // Receives on this thread while `window` sends, and returns once the thread has dropped both
  // senders and the loop has ended.
  io.run();
  window.join();
  ASSERT_EQ(got.size(), 1001U);
  for (std::size_t i = 0; i < 1000; ++i) {
    EXPECT_EQ(got[i], ScreenInputItem(FrameShown{1, i}));
  }
  EXPECT_EQ(got.back(), text("end"));
}

TEST(ScreenInputChannel, TakesWithoutWaitingAndDropsEverythingOnceClosed) {
  asio::io_context io;
  auto [sender, receiver] = make_screen_input_channel(io.get_executor());
  EXPECT_FALSE(receiver.try_receive());
  sender.send(text("a"));
  sender.send(text("b"));
  EXPECT_EQ(receiver.try_receive(), text("a"));
  // "b" is still queued here, so the empty receive below shows that closing drops queued items as
  // well as the late "c".
  receiver.close();
  sender.send(text("c"));
  EXPECT_FALSE(receiver.try_receive());
  // Closed with a sender still there: receiving ends at once.
  std::optional<std::optional<ScreenInputItem>> last;
  asio::co_spawn(
      io,
      [](ScreenInputReceiver& r) {
        return r.receive();
      }(receiver),
      [&](std::exception_ptr, std::optional<ScreenInputItem> item) { last = std::move(item); });
  io.run();
  // The outer optional says that the receive completed, the inner one that it gave no item.
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
}

TEST(ScreenInputChannel, WaitingUntilClosedDrainsTheQueue) {
  asio::io_context io;
  auto [sender, receiver] = make_screen_input_channel(io.get_executor());
  bool ended = false;
  sender.send(text("a"));
  asio::co_spawn(io, wait_until_input_closed(receiver), [&](std::exception_ptr) { ended = true; });
  io.run_for(std::chrono::milliseconds(20));
  // The wait has taken "a" but goes on, because a sender is still alive.
  EXPECT_FALSE(ended);
  EXPECT_FALSE(receiver.try_receive());
  {
    ScreenInputSender gone = std::move(sender);
  }
  // Clears a stopped state that run_for may have left, with which run() would return at once.
  io.restart();
  io.run();
  EXPECT_TRUE(ended);
}

} // namespace
} // namespace quorvel::mesh
