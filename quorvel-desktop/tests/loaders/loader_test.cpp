/*
 * Steps a Loader<int> through frames with a clock set by hand and a runtime that works only when a
 * test runs it. poll() moves to the next frame and lets the loader start a fetch or take a
 * finished one; deliver() queues an answer and runs the fetch to its end. A result is therefore
 * seen in the poll after deliver(), which returns true when it brought a new value. The cases
 * cover failures, stale data, due marks, a missing control plane and resets.
 */
#include "quorvel/desktop/loaders/loader.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <deque>

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

crypto::EndpointId control_id() {
  crypto::EndpointId::Array bytes{};
  bytes.fill(7);
  return crypto::EndpointId(bytes);
}

// Fetches that answer, in order, what the test put in `answers` once the runtime runs them.
struct Fetches {
  int started = 0;
  std::deque<base::Result<int>> answers;
};

// The body runs only once the runtime does, so an answer may be queued after the fetch was
// started. The pointer must stay valid until then.
boost::asio::awaitable<base::Result<int>> answer(Fetches* fetches) {
  // A fetch may run with nothing queued, and calling front() on an empty deque would be undefined
  // behaviour, so it gets an error instead.
  if (fetches->answers.empty()) {
    co_return base::Error("no answer");
  }
  base::Result<int> next = std::move(fetches->answers.front());
  fetches->answers.pop_front();
  co_return next;
}

struct LoaderTest : ::testing::Test {
  boost::asio::io_context runtime;
  Fetches fetches;
  int repaints = 0;
  std::vector<Clock::duration> asked_frames;
  // Declared after `runtime` and `fetches`, so it is destroyed before them, while a fetch still
  // running can refer to both.
  Loader<int> loader{[this](std::shared_ptr<NodeSlot>, crypto::EndpointId id) {
    EXPECT_EQ(id, control_id());
    // Counts when the fetch is made, not when it runs, so tests can check it right after a poll.
    ++fetches.started;
    return answer(&fetches);
  }};
  // The node is only an address to compare here. One case below switches it to the address of
  // `fetches` to stand for another node.
  LoaderView view{true, &runtime, control_id(), 1, Clock::now()};
  LoaderRuntime where{runtime.get_executor(), nullptr, [this] { ++repaints; },
                      [this](Clock::duration after) {
                        asked_frames.push_back(after);
                      }};

  // The next frame's poll, `later` after the last one.
  bool poll(Clock::duration later = 0s) {
    // Goes up by exactly one, because the loader takes a gap in the frame numbers as a page that
    // was not drawn and fetches again.
    ++view.frame;
    view.now += later;
    return loader.poll(view, where);
  }
  // The running fetch delivers `result`.
  void deliver(base::Result<int> result) {
    fetches.answers.push_back(std::move(result));
    runtime.run();
    // An io_context that ran out of work is stopped, and a later run() would return at once
    // without this.
    runtime.restart();
  }
};

TEST_F(LoaderTest, FetchesOnFirstUseAndKeepsTheValueThroughAFailure) {
  EXPECT_FALSE(poll());
  EXPECT_EQ(fetches.started, 1);
  EXPECT_TRUE(loader.fetching());
  deliver(41);
  // The repaint is asked for when the fetch ends, before a poll has taken the value.
  EXPECT_EQ(repaints, 1);
  EXPECT_TRUE(poll());
  EXPECT_EQ(loader.value(), 41);
  EXPECT_FALSE(loader.fetching());
  // A value is announced once; the next poll with nothing new returns false.
  EXPECT_FALSE(poll());

  loader.mark_due();
  EXPECT_FALSE(poll());
  deliver(base::Error("connecting to the control plane").context("listing people"));
  EXPECT_FALSE(poll());
  EXPECT_EQ(loader.value(), 41);
  EXPECT_EQ(loader.error(), "listing people: connecting to the control plane");

  loader.mark_due();
  poll();
  deliver(42);
  EXPECT_TRUE(poll());
  EXPECT_EQ(loader.value(), 42);
  EXPECT_EQ(loader.error(), std::nullopt);
  // Every poll asks for a frame 20 s ahead.
  EXPECT_EQ(asked_frames, std::vector<Clock::duration>(asked_frames.size(), 20s));
  // One request for each of the seven polls above, whether it fetched or not. The size is checked
  // because the comparison before it would also hold for an empty list.
  EXPECT_EQ(asked_frames.size(), 7u);
}

TEST_F(LoaderTest, RefetchesWhenTheDataMayBeStale) {
  // Each case: what happens between the settled poll and the next one, and whether that one
  // fetches.
  struct Case {
    const char* what;
    std::function<void(LoaderTest&)> change;
    bool fetches;
  };
  // The age must be over 20 s: exactly 20 s starts nothing, 1 ns more does, and a negative age
  // counts as fresh.
  const Case cases[] = {
      {"the next frame", [](LoaderTest&) {}, false},
      {"a frame skipped (the page was not drawn)", [](LoaderTest& t) { ++t.view.frame; }, true},
      {"connected to reconnecting", [](LoaderTest& t) { t.view.connected = false; }, true},
      {"another node", [](LoaderTest& t) { t.view.node = &t.fetches; }, true},
      {"20 s exactly", [](LoaderTest& t) { t.view.now += 20s; }, false},
      {"20 s and 1 ns", [](LoaderTest& t) { t.view.now += 20s + 1ns; }, true},
      {"a clock that went back", [](LoaderTest& t) { t.view.now -= 60s; }, false},
      {"marked due", [](LoaderTest& t) { t.loader.mark_due(); }, true},
  };
  for (const Case& each : cases) {
    // The node and the clock stay as the last case left them. After the reset, the polls that
    // settle the loader take them as the new starting point.
    loader.reset();
    poll();
    deliver(1);
    poll();
    const int before = fetches.started;
    each.change(*this);
    // Comes on top of the case's own change, so the skipped frame shows up as a step of two.
    ++view.frame;
    loader.poll(view, where);
    EXPECT_EQ(fetches.started - before, each.fetches ? 1 : 0) << each.what;
    if (loader.fetching()) {
      deliver(2);
    }
    // Back to connected for the next case.
    view.connected = true;
  }
}

TEST_F(LoaderTest, ADueFetchWaitsForTheRunningOneAndStartsInThePollThatTakesIt) {
  poll();
  loader.mark_due();
  // The loader is marked due and 30 s have passed, but a second fetch must not run beside the
  // first.
  poll(30s);
  EXPECT_EQ(fetches.started, 1);
  deliver(5);
  // This one poll takes the 5 and also starts the fetch that was waiting.
  EXPECT_TRUE(poll());
  EXPECT_EQ(fetches.started, 2);
  EXPECT_TRUE(loader.fetching());
}

TEST_F(LoaderTest, WithoutAControlPlaneNothingStartsButTheFrameIsStillAsked) {
  view.control_id.reset();
  for (int frame = 0; frame < 5; ++frame) {
    EXPECT_FALSE(poll(30s));
  }
  EXPECT_EQ(fetches.started, 0);
  EXPECT_EQ(asked_frames.size(), 5u);
  // The wish to fetch is kept while there is no id, so the first poll that has one starts the
  // fetch.
  EXPECT_TRUE(loader.due());
  view.control_id = control_id();
  poll();
  EXPECT_EQ(fetches.started, 1);
}

TEST_F(LoaderTest, AResetDropsARunningFetchAndItsResult) {
  poll();
  deliver(1);
  poll();
  loader.mark_due();
  poll();
  ASSERT_TRUE(loader.fetching());
  loader.reset();
  EXPECT_FALSE(loader.fetching());
  EXPECT_EQ(loader.value(), std::nullopt);
  // Whatever the aborted fetch still stores, nobody takes it.
  runtime.run();
  runtime.restart();
  EXPECT_FALSE(poll());
  // The first fetch, the one that was dropped, and the one the poll after the reset started.
  EXPECT_EQ(fetches.started, 3);
  deliver(3);
  EXPECT_TRUE(poll());
  EXPECT_EQ(loader.value(), 3);
}

} // namespace
} // namespace quorvel::desktop
