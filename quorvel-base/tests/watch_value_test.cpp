#include "quorvel/base/watch_value.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::base {
namespace {

namespace asio = boost::asio;

using Watch = WatchValue<std::string>;

TEST(WatchValue, ClosingWakesWatchersWithTheLastValue) {
  asio::io_context io;
  Watch watch("off");
  watch.set("on");
  std::optional<Result<Watch::Seen>> waiting;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { waiting = co_await watch.changed_since(1); },
      asio::detached);
  io.poll();
  EXPECT_FALSE(waiting);
  watch.close();
  io.poll();
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_EQ(**waiting, (Watch::Seen{"on", 1, true}));
  // A later wait does not park on a watch that cannot change.
  std::optional<Result<Watch::Seen>> later;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { later = co_await watch.changed_since(1); },
      asio::detached);
  io.restart();
  io.poll();
  ASSERT_TRUE(later && *later);
  EXPECT_TRUE((*later)->closed);
}

TEST(WatchValue, EveryWaitingWatcherWakesOnOneChangeFromAnotherThread) {
  asio::io_context io;
  Watch watch("off");
  std::optional<Result<Watch::Seen>> first;
  std::optional<Result<Watch::Seen>> second;
  auto wait = [&](std::optional<Result<Watch::Seen>>& into) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { into = co_await watch.changed_since(0); },
        asio::detached);
  };
  wait(first);
  wait(second);
  io.poll();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);

  std::thread setter([&] { watch.set("on"); });
  setter.join();
  io.run();
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**first, (Watch::Seen{"on", 1}));
  EXPECT_EQ(**second, (Watch::Seen{"on", 1}));
}

TEST(WatchValue, AWatcherBehindGetsTheLatestValueAtOnce) {
  asio::io_context io;
  Watch watch("a");
  watch.set("b");
  watch.set("b");
  EXPECT_EQ(watch.current(), (Watch::Seen{"b", 2}));
  std::optional<Result<Watch::Seen>> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await watch.changed_since(1); },
      asio::detached);
  io.run();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (Watch::Seen{"b", 2}));
}

TEST(WatchValue, AnUpdateChangesInPlaceWithoutLosingAnotherThreadsUpdate) {
  asio::io_context io;
  Watch watch("");
  // Only a change counts: an update that leaves the value alone neither advances the version
  // nor wakes a watcher.
  std::optional<Result<Watch::Seen>> woken;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { woken = co_await watch.changed_since(0); },
      asio::detached);
  io.poll();
  EXPECT_FALSE(watch.update([](std::string&) { return false; }));
  io.poll();
  EXPECT_FALSE(woken);
  EXPECT_EQ(watch.current(), (Watch::Seen{"", 0}));

  // Two threads that each append under the watch's lock keep every letter of the other.
  constexpr int EACH = 500;
  const auto append = [&](char letter) {
    for (int i = 0; i < EACH; ++i) {
      watch.update([&](std::string& text) {
        text.push_back(letter);
        return true;
      });
    }
  };
  std::thread a(append, 'a');
  std::thread b(append, 'b');
  a.join();
  b.join();
  const Watch::Seen seen = watch.current();
  EXPECT_EQ(seen.version, 2u * EACH);
  EXPECT_EQ(std::count(seen.value.begin(), seen.value.end(), 'a'), EACH);
  EXPECT_EQ(std::count(seen.value.begin(), seen.value.end(), 'b'), EACH);
  io.run();
  ASSERT_TRUE(woken && *woken);
  EXPECT_GE((*woken)->version, 1u);
}

TEST(WatchValue, ACancelledWaitLeavesAndLaterChangesStillWork) {
  asio::io_context io;
  Watch watch;
  asio::cancellation_signal cancel;
  std::optional<Result<Watch::Seen>> cancelled;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { cancelled = co_await watch.changed_since(0); },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  cancel.emit(asio::cancellation_type::all);
  io.run();
  io.restart();
  ASSERT_TRUE(cancelled);
  ASSERT_FALSE(*cancelled);
  EXPECT_EQ(cancelled->error().kind(), ErrorKind::Cancelled);

  // The cancelled watcher's notice is gone; a change must not touch it.
  watch.set("x");
  std::optional<Result<Watch::Seen>> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await watch.changed_since(0); },
      asio::detached);
  io.run();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->value, "x");
}

// A program that ends with tasks still waiting destroys them with its loop; one of them may
// change a value that another, already shut down, watches.
TEST(WatchValue, AChangeMadeWhileTheLoopIsDestroyedEndsTheWaitsItWakes) {
  Watch watch;
  {
    asio::io_context io;
    // Changes the value when its frame goes: a task that owns the value's last user.
    struct SetsWhenGone {
      Watch& watch;
      ~SetsWhenGone() { watch.set("gone"); }
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          SetsWhenGone owner{watch};
          asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
          (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        },
        asio::detached);
    // The watcher's strand is shut down before the timer: waking it destroys its wait inside
    // the change.
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> { (void)co_await watch.changed_since(0); }, asio::detached);
    io.poll();
  }
  EXPECT_EQ(watch.current(), (Watch::Seen{"gone", 1}));
}

// A watcher's task that owns what it watches (as a flow owns the rights it watches through its
// shared state) and is still parked when its event loop goes is destroyed with the loop, as the
// loop's own waits are, and lets go of the watch: nothing keeps the two alive for each other.
TEST(WatchValue, AWatcherStillParkedWhenItsLoopGoesIsDestroyedWithIt) {
  std::weak_ptr<Watch> left;
  {
    asio::io_context io;
    auto watch = std::make_shared<Watch>("on");
    left = watch;
    asio::co_spawn(
        io,
        [](std::shared_ptr<Watch> owned) -> asio::awaitable<void> {
          (void)co_await owned->changed_since(0);
        }(watch),
        asio::detached);
    io.poll();
    watch.reset();
    ASSERT_FALSE(left.expired()) << "the watcher is parked and holds the watch";
  }
  EXPECT_TRUE(left.expired());
}

// A notice that goes while a task waits on it takes the wait, and so the task, with it; the
// loop's end later touches neither (the sanitizers' build sees a touch of the gone notice).
TEST(WatchValue, ANoticeThatGoesWhileWaitedOnTakesItsWaitingTaskWithIt) {
  struct MarksItsEnd {
    bool* gone;
    ~MarksItsEnd() { *gone = true; }
  };
  bool task_gone = false;
  {
    asio::io_context io;
    auto notice = std::make_unique<Notice>(io.get_executor());
    asio::co_spawn(
        io,
        [](Notice* waited, bool* gone) -> asio::awaitable<void> {
          const MarksItsEnd marks{gone};
          (void)co_await waited->wait();
        }(notice.get(), &task_gone),
        asio::detached);
    io.poll();
    ASSERT_FALSE(task_gone) << "the task waits on the notice";
    notice.reset();
    // The loop destroys a task whose wait went without completing on its next turn.
    io.poll();
    EXPECT_TRUE(task_gone);
  }
}

} // namespace
} // namespace quorvel::base
