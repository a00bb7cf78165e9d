/*
 * Runs short coroutines on a local io_context and checks the outcome their slot holds before,
 * during and after the run. An action moves its slot from Running to Done or Failed and asks for
 * one repaint, and an aborted action takes the same path. Nothing proceeds until the test drives
 * the context, which makes the moments in between visible.
 */
#include "quorvel/desktop/actions/action_slot.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;

asio::awaitable<base::Result<void>> succeed() {
  co_return base::ok();
}

// The context goes in front of the cause, so the slot's text reads from the general to the
// particular, joined by a colon.
asio::awaitable<base::Result<void>> fail() {
  base::Error cause("the control plane does not answer", base::ErrorKind::TimedOut);
  co_return std::move(cause).context("{}", "it is not certain which recovery code works now");
}

TEST(ActionSlot, TheOutcomeArrivesAfterTheActionEndsWithARepaintAndTheActionLetsGo) {
  struct Case {
    const char* name;
    // A function pointer and not an awaitable, because an awaitable can be run just once and can't
    // be copied out of a const table.
    asio::awaitable<base::Result<void>> (*action)();
    ActionSlot::Outcome outcome;
  };
  const Case cases[] = {
      {"done", succeed, ActionSlot::Done{}},
      {"failed", fail,
       ActionSlot::Failed{
           "it is not certain which recovery code works now: the control plane does not answer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto slot = std::make_shared<ActionSlot>();
    // Leaves an old outcome in the slot, so the check below shows that starting an action resets
    // it to Running.
    slot->set(ActionSlot::Done{});
    int repaints = 0;
    run_action_to_slot(io.get_executor(), c.action(), slot, [&repaints] { ++repaints; });
    // Nothing has run yet: the page sees a running action.
    EXPECT_EQ(slot->outcome(), ActionSlot::Outcome{ActionSlot::Running{}});
    io.run();
    EXPECT_EQ(slot->outcome(), c.outcome);
    EXPECT_EQ(repaints, 1);
    // The test's own pointer is the last one, so the finished action no longer holds the slot.
    EXPECT_EQ(slot.use_count(), 1);
  }
}

asio::awaitable<base::Result<std::string>> say(bool ok) {
  if (!ok) {
    co_return base::Error("the relay does not answer").context("checking the relay");
  }
  co_return std::string("the relay answers");
}

TEST(ActionSlot, ATextActionAndAStartedActionEachLeaveOneOutcomeAndOneRepaint) {
  struct Case {
    const char* name;
    bool ok;
    ActionSlot::Outcome outcome;
  };
  const Case cases[] = {
      {"said", true, ActionSlot::Done{"the relay answers"}},
      {"failed", false, ActionSlot::Failed{"checking the relay: the relay does not answer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto slot = std::make_shared<ActionSlot>();
    int repaints = 0;
    spawn_action(io.get_executor(), say(c.ok), slot, [&repaints] { ++repaints; });
    io.run();
    EXPECT_EQ(slot->outcome(), c.outcome);
    EXPECT_EQ(repaints, 1);
    EXPECT_EQ(slot.use_count(), 1);
  }

  asio::io_context io;
  int repaints = 0;
  StartedAction started = start_action(io.get_executor(), fail(), [&repaints] { ++repaints; });
  EXPECT_EQ(started.slot->outcome(), ActionSlot::Outcome{ActionSlot::Running{}});
  EXPECT_FALSE(started.task.ended());
  io.run();
  EXPECT_TRUE(started.task.ended());
  EXPECT_EQ(repaints, 1);
  EXPECT_EQ(
      started.slot->outcome(),
      ActionSlot::Outcome{ActionSlot::Failed{
          "it is not certain which recovery code works now: the control plane does not answer"}});
}

// Waits on a timer that would not end within the test.
asio::awaitable<base::Result<void>> wait_long() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  // With as_tuple a cancelled wait comes back as an error code instead of an exception, so the
  // coroutine can end with an error of its own.
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return base::Error("the wait was stopped", base::ErrorKind::Cancelled);
  }
  co_return base::ok();
}

TEST(ActionSlot, AReplacedActionIsAbortedAndTheNewOneRunsOn) {
  asio::io_context io;
  int repaints = 0;
  std::optional<StartedAction> slot;
  // The optional is empty, so there is nothing to abort yet.
  replace_action(slot, start_action(io.get_executor(), wait_long(), [&repaints] { ++repaints; }));
  // A copy that keeps the first task and its slot within reach after the replacement.
  const StartedAction first = *slot;
  // Lets the first action get as far as its timer without blocking on it, so the abort meets a
  // wait in progress.
  io.poll();
  EXPECT_FALSE(first.task.ended());
  replace_action(slot, start_action(io.get_executor(), succeed(), [&repaints] { ++repaints; }));
  // Bounded, so that a failed abort shows up after five seconds and not after the timer's hour.
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(first.task.ended());
  EXPECT_EQ(first.slot->outcome(), ActionSlot::Outcome{ActionSlot::Failed{"the wait was stopped"}});
  EXPECT_EQ(slot->slot->outcome(), ActionSlot::Outcome{ActionSlot::Done{}});
  EXPECT_EQ(repaints, 2);
  // Aborting an action that has ended changes nothing.
  first.task.abort();
  // A context that has run out of work is stopped, and run would return at once without this.
  io.restart();
  io.run();
  EXPECT_EQ(first.slot->outcome(), ActionSlot::Outcome{ActionSlot::Failed{"the wait was stopped"}});
}

} // namespace
} // namespace quorvel::desktop
