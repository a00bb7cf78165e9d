/*
 * Exercises the relay table: what put, replace and remove report and leave behind, and which of
 * those changes wake a watch. Most watch tests run the loop by hand: start_wait starts a coroutine
 * on an io_context, run_ready runs it until nothing is ready, and the test then looks at the
 * PendingChange the coroutine fills. The thread test instead lets the loop run while another
 * thread changes the table. Copies of a map are handles to one table, while a snapshot keeps the
 * entries it was taken with.
 */
#include "quorvel/transport/relay/relay_map.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::transport {
namespace {

namespace asio = boost::asio;
using Snapshot = std::shared_ptr<const RelayEntries>;

// For texts that parse: EXPECT_TRUE does not stop the function, and the result is read right after
// it.
RelayUrl url(const std::string& text) {
  base::Result<RelayUrl> parsed = RelayUrl::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

RelayConfig config(const std::string& text, std::optional<std::string> key = std::nullopt) {
  RelayConfig made = relay_config(url(text));
  made.access_key = std::move(key);
  return made;
}

// Also checks that each entry is filed under its own config's URL. The texts come in the table's
// own order, so comparing the list tests the order too.
std::vector<std::string> urls(const RelayEntries& entries) {
  std::vector<std::string> texts;
  for (const auto& [relay, config] : entries) {
    EXPECT_EQ(relay, config.url);
    texts.push_back(relay.text());
  }
  return texts;
}

// A watch's waits, started on `io` and looked at after the loop ran what was ready.
struct PendingChange {
  // Empty while the wait is still suspended; afterwards either a snapshot or the error it failed
  // with. A test therefore checks got and then *got, and ***got reaches the entries through the
  // optional, the result and the shared pointer.
  std::optional<base::Result<Snapshot>> got;
};

// The coroutine keeps bare pointers, so the watch and the pending slot must stay alive until the
// wait has ended.
asio::awaitable<void> wait_for_change(RelayMap::Watch* watch, PendingChange* pending) {
  // Into a variable first: g++ 12 destroys the awaited value twice when it is assigned
  // straight from the co_await.
  base::Result<Snapshot> got = co_await watch->changed();
  pending->got = std::move(got);
}

void start_wait(asio::io_context& io, RelayMap::Watch& watch, PendingChange& pending,
                asio::cancellation_signal* cancel = nullptr) {
  if (cancel != nullptr) {
    // The slot is bound to the completion token, so emitting the signal cancels what the coroutine
    // is awaiting at that moment.
    asio::co_spawn(io, wait_for_change(&watch, &pending),
                   asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  } else {
    testing::spawn(io.get_executor(), wait_for_change(&watch, &pending));
  }
}

void run_ready(asio::io_context& io) {
  // An io_context that ran out of work is stopped, and poll would then return 0 at once; restart
  // clears that. poll does not block, so a wait with nothing to report stays suspended and the
  // function still returns.
  io.restart();
  while (io.poll() > 0) {
  }
}

TEST(RelayMap, KeepsOneEntryPerUrlInTextOrder) {
  RelayMap map({config("https://b.example"), config("https://a.example/", "first"),
                config("https://a.example/", "second")});
  EXPECT_EQ(urls(*map.snapshot()),
            (std::vector<std::string>{"https://a.example/", "https://b.example"}));
  // Of two configs with the same URL in the list, the later one wins.
  EXPECT_EQ(map.find(url("https://a.example/"))->access_key, "second");

  // A trailing slash is another text and so another relay.
  EXPECT_FALSE(map.contains(url("https://a.example")));
  EXPECT_TRUE(map.put(config("https://a.example")));
  // The URL is already there, so this put changes its key and adds no entry; it still reports a
  // change.
  EXPECT_TRUE(map.put(config("https://b.example", "key")));
  EXPECT_EQ(
      urls(*map.snapshot()),
      (std::vector<std::string>{"https://a.example", "https://a.example/", "https://b.example"}));
  EXPECT_EQ(map.find(url("https://b.example"))->access_key, "key");

  EXPECT_TRUE(map.remove(url("https://a.example/")));
  EXPECT_FALSE(map.remove(url("https://a.example/")));
  EXPECT_FALSE(map.find(url("https://a.example/")));
  // Two entries at first, one more for the URL without the slash, one removed.
  EXPECT_EQ(map.configs().size(), 2U);
}

TEST(RelayMap, SnapshotsStayAsTheyWere) {
  RelayMap map({config("https://a.example")});
  Snapshot before = map.snapshot();
  RelayMap other = map; // a copy is the same table
  ASSERT_TRUE(other.put(config("https://b.example")));
  ASSERT_TRUE(other.remove(url("https://a.example")));
  // The snapshot taken first still shows the old table, though both changes are visible through
  // map, which did not make them itself.
  EXPECT_EQ(urls(*before), (std::vector<std::string>{"https://a.example"}));
  EXPECT_EQ(urls(*map.snapshot()), (std::vector<std::string>{"https://b.example"}));
  EXPECT_EQ(map, other);
  EXPECT_FALSE(map == RelayMap());
}

TEST(RelayMap, DiscoveryGoesOffAndOnWithTheRelaysOwnPort) {
  RelayConfig own = config("https://a.example", "key");
  own.quic.port = 9001;
  RelayMap map({own});

  RelayConfig off = own;
  off.quic.enabled = false;
  EXPECT_TRUE(map.replace(off, Notify::None));
  std::optional<RelayConfig> now = map.find(own.url);
  // Turning discovery off must not lose the port or the key, or it could not be turned back on as
  // it was.
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->quic.enabled);
  EXPECT_EQ(now->quic.port, 9001);
  EXPECT_EQ(now->access_key, "key");

  EXPECT_TRUE(map.replace(own, Notify::None));
  EXPECT_EQ(map.find(own.url), own);

  // Replacing touches only relays still in the table.
  EXPECT_TRUE(map.remove(own.url));
  // Unlike put, replace does not add a missing relay, so a late update cannot bring back one that
  // was removed.
  EXPECT_FALSE(map.replace(off));
  EXPECT_FALSE(map.contains(own.url));
}

TEST(RelayMap, WatchWakesOnceForChangesMadeWhileNobodyWaited) {
  asio::io_context io;
  RelayMap map;
  // Made before the two puts: the watch notes changes from here on, even with no wait running.
  RelayMap::Watch watch = map.watch(io.get_executor());
  ASSERT_TRUE(map.put(config("https://a.example")));
  ASSERT_TRUE(map.put(config("https://b.example")));

  PendingChange first;
  start_wait(io, watch, first);
  run_ready(io);
  ASSERT_TRUE(first.got && *first.got);
  // One wake-up brings the current table with both relays, not one snapshot for each change.
  EXPECT_EQ(urls(***first.got),
            (std::vector<std::string>{"https://a.example", "https://b.example"}));

  // Both changes were taken by the one wake-up: the next wait waits.
  PendingChange second;
  start_wait(io, watch, second);
  run_ready(io);
  EXPECT_FALSE(second.got);
  ASSERT_TRUE(map.remove(url("https://a.example")));
  run_ready(io);
  ASSERT_TRUE(second.got && *second.got);
  EXPECT_EQ(urls(***second.got), (std::vector<std::string>{"https://b.example"}));
}

TEST(RelayMap, QuietAndEmptyChangesWakeNoWatch) {
  asio::io_context io;
  RelayMap map({config("https://a.example")});
  RelayMap::Watch watch = map.watch(io.get_executor());
  PendingChange pending;
  // This single wait stays open through all the steps, so a wake-up from any of them would show in
  // pending.
  start_wait(io, watch, pending);

  RelayConfig off = config("https://a.example");
  off.quic.enabled = false;
  struct Step {
    const char* name;
    std::function<bool()> change;
    bool changed;
  };
  // The steps share one map and their order matters. The equal put must come before the quiet
  // replace, which turns discovery off for a.example; after that the same put would be a real
  // change. Quiet steps still return true, as the result reports the change and not the notice.
  const Step steps[] = {
      {"equal put", [&] { return map.put(config("https://a.example")); }, false},
      {"absent remove", [&] { return map.remove(url("https://b.example")); }, false},
      {"absent replace", [&] { return map.replace(config("https://b.example")); }, false},
      {"quiet replace", [&] { return map.replace(off, Notify::None); }, true},
      {"quiet put", [&] { return map.put(config("https://c.example"), Notify::None); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.change(), step.changed);
    run_ready(io);
    EXPECT_FALSE(pending.got);
  }
  EXPECT_EQ(map.snapshot()->size(), 2U);
  EXPECT_FALSE(map.find(url("https://a.example"))->quic.enabled);

  // A change with notice ends the same wait, which shows that it was alive during the quiet steps
  // and not merely stuck.
  ASSERT_TRUE(map.remove(url("https://c.example")));
  run_ready(io);
  EXPECT_TRUE(pending.got && *pending.got);
}

TEST(RelayMap, EveryWatchWakesAndAGoneWatchIsLeftOut) {
  asio::io_context io;
  RelayMap map;
  RelayMap::Watch kept = map.watch(io.get_executor());
  std::optional<RelayMap::Watch> dropped = map.watch(io.get_executor());
  RelayMap::Watch moved = map.watch(io.get_executor());
  // The registration must follow the move: target, not moved, is the one expected to wake.
  RelayMap::Watch target = std::move(moved);
  // Dropped before the change, so the table has to notify the other two without touching the watch
  // that is gone.
  dropped.reset();

  PendingChange a;
  PendingChange b;
  start_wait(io, kept, a);
  start_wait(io, target, b);
  ASSERT_TRUE(map.put(config("https://a.example")));
  run_ready(io);
  EXPECT_TRUE(a.got && *a.got);
  EXPECT_TRUE(b.got && *b.got);
}

TEST(RelayMap, ChangeFromAnotherThreadWakesTheWatch) {
  asio::io_context io;
  RelayMap map;
  RelayMap::Watch watch = map.watch(io.get_executor());
  std::thread changer;
  // The closure is a temporary that lasts until the end of this whole statement, so its captures
  // stay valid while the coroutine runs. Creating and calling it in an earlier statement would
  // leave them dangling.
  std::optional<Snapshot> seen = testing::run(io, [&]() -> asio::awaitable<Snapshot> {
    // Started from within the coroutine, so the changes arrive while the loop is running. The
    // thread has its own copy of map, which is a handle to the same table.
    changer = std::thread([map]() mutable {
      for (int i = 0; i < 100; ++i) {
        (void)map.put(config("https://r" + std::to_string(i) + ".example"));
      }
    });
    Snapshot last;
    const std::thread::id own_thread = std::this_thread::get_id();
    // However the notices merge, the watcher ends up seeing the last change, and always on
    // its own executor's thread.
    while (!last || last->size() < 100) {
      base::Result<Snapshot> got = co_await watch.changed();
      EXPECT_TRUE(got);
      EXPECT_EQ(std::this_thread::get_id(), own_thread);
      last = *got;
    }
    co_return last;
  }());
  // Joined before the ASSERT below, which may return early: destroying a thread that is still
  // joinable ends the program.
  changer.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)->size(), 100U);
}

TEST(RelayMap, CancelledWaitFailsAsCancelled) {
  asio::io_context io;
  RelayMap map;
  RelayMap::Watch watch = map.watch(io.get_executor());
  asio::cancellation_signal cancel;
  PendingChange pending;
  start_wait(io, watch, pending, &cancel);
  // Lets the coroutine run up to its wait first, so the signal meets a suspended wait.
  run_ready(io);
  // A coroutine started with co_spawn reacts by default to terminal cancellation and not to the
  // weaker types.
  cancel.emit(asio::cancellation_type::terminal);
  run_ready(io);
  ASSERT_TRUE(pending.got);
  ASSERT_FALSE(*pending.got);
  EXPECT_TRUE(pending.got->error().is(base::ErrorKind::Cancelled));

  // The watch still works after a cancelled wait, and outlives the table's other handles.
  RelayMap other = map;
  // map now refers to a new, empty table, and other keeps the first one in use. The put through
  // other must still reach the watch, which was made through map.
  map = RelayMap();
  PendingChange next;
  start_wait(io, watch, next);
  ASSERT_TRUE(other.put(config("https://a.example")));
  run_ready(io);
  EXPECT_TRUE(next.got && *next.got);
}

} // namespace
} // namespace quorvel::transport
