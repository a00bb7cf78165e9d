/*
 * Follows a typed action from its start to the moment the page takes its value. The action puts a
 * value or an error in a slot it shares with the page; taking the outcome hands it over once and
 * clears the page's handle. The tests drive the io_context themselves, so they can look before the
 * action has run, replace it while it waits, and see what a thrown exception leaves behind.
 */
#include "quorvel/desktop/actions/typed_action_slot.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;

struct Folder {
  std::string path;
  std::vector<std::string> names;
};

asio::awaitable<base::Result<Folder>> list_now(std::string path) {
  co_return Folder{std::move(path), {"a", "b"}};
}

// Waits a long time unless aborted; an abort ends it with a value of its own.
asio::awaitable<base::Result<Folder>> list_slowly(std::string path) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Returns a value in both cases, so the path tells whether the wait was cut short or ran out:
  // "/old" becomes "/old (stopped)" after an abort.
  co_return Folder{std::move(path) + (error ? " (stopped)" : " (late)"), {}};
}

// The co_return after the throw is not reached, but it makes this a coroutine. Without it the
// exception would leave the plain call and not come out of the running action.
asio::awaitable<base::Result<Folder>> throw_midway() {
  throw std::runtime_error("a bug in the action");
  co_return Folder{};
}

TEST(TypedActionSlot, TheValueArrivesOnceWithOneRepaintAndTakingItEmptiesTheSlot) {
  asio::io_context io;
  int repaints = 0;
  std::optional<StartedTypedAction<Folder>> running =
      start_typed_action(io.get_executor(), list_now("/srv"), [&repaints] { ++repaints; });
  // A weak pointer watches the slot without keeping it alive, so it can show later that both
  // owners have let go.
  std::weak_ptr<TypedActionSlot<Folder>> slot = running->slot;
  // Not run yet: the page sees nothing and keeps waiting.
  EXPECT_FALSE(take_typed_outcome(running));
  EXPECT_TRUE(running);
  io.run();
  EXPECT_EQ(repaints, 1);
  // An outcome is there now, so this call also empties running.
  std::optional<base::Result<Folder>> outcome = take_typed_outcome(running);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(*outcome) << outcome->error().chain_text();
  EXPECT_EQ((*outcome)->path, "/srv");
  EXPECT_EQ((*outcome)->names, (std::vector<std::string>{"a", "b"}));
  // Taken: the page let go of the slot and the task, and the task had let go of it already.
  EXPECT_FALSE(running);
  EXPECT_TRUE(slot.expired());
  EXPECT_FALSE(take_typed_outcome(running));
}

TEST(TypedActionSlot, AReplacedActionIsAbortedAndOnlyTheNewOutcomeIsSeen) {
  asio::io_context io;
  std::optional<StartedTypedAction<Folder>> running =
      start_typed_action(io.get_executor(), list_slowly("/old"), [] {});
  // Brings the old action to its timer, so that it is stopped in the middle of its wait.
  io.poll();
  // The replacement overwrites running, so the old slot and task are copied first to be looked at
  // afterwards.
  std::shared_ptr<TypedActionSlot<Folder>> old_slot = running->slot;
  const ActionTask old_task = running->task;
  replace_typed_action(running, start_typed_action(io.get_executor(), list_now("/new"), [] {}));
  io.run();
  // The old action stopped at its wait instead of running its hour.
  EXPECT_TRUE(old_task.ended());
  std::optional<base::Result<Folder>> old_outcome = old_slot->take();
  // Two questions in one: whether an outcome arrived, and whether it is a value and not an error.
  ASSERT_TRUE(old_outcome && *old_outcome);
  EXPECT_EQ((*old_outcome)->path, "/old (stopped)");
  std::optional<base::Result<Folder>> outcome = take_typed_outcome(running);
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ((*outcome)->path, "/new");
}

TEST(TypedActionSlot, AnActionThatThrowsLeavesAnErrorSoThePageStopsWaiting) {
  asio::io_context io;
  int repaints = 0;
  std::optional<StartedTypedAction<Folder>> running =
      start_typed_action(io.get_executor(), throw_midway(), [&repaints] { ++repaints; });
  io.run();
  EXPECT_EQ(repaints, 1);
  std::optional<base::Result<Folder>> outcome = take_typed_outcome(running);
  ASSERT_TRUE(outcome);
  // The outcome is present but holds an error: the exception was caught and did not escape from
  // io.run.
  EXPECT_FALSE(*outcome);
}

} // namespace
} // namespace quorvel::desktop
