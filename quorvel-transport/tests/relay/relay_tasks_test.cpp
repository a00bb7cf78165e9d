/*
 * Checks that spawn_task hands the end of a task to its owner's callback: with no error after a
 * plain return, and with the task's name and the exception's text in the error after a throw.
 */
#include "relay/relay_tasks.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace quorvel::transport::detail {
namespace {

asio::awaitable<void> task_that(bool throws) {
  if (throws) {
    throw std::runtime_error("broken");
  }
  co_return;
}

TEST(RelayTasks, AnOwnerThatAsksIsGivenTheExceptionThatEndedItsTask) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "returns");
    asio::io_context io;
    // The outer optional says whether the callback ran, the inner one whether it carried an error.
    std::optional<std::optional<base::Error>> ended;
    spawn_task(io.get_executor(), nullptr, "test task", task_that(throws),
               [&](std::optional<base::Error> failure) { ended = std::move(failure); });
    io.run();
    ASSERT_TRUE(ended) << "the owner hears of every end";
    ASSERT_EQ(ended->has_value(), throws);
    if (throws) {
      EXPECT_EQ((*ended)->message(), "internal failure in test task: broken");
    }
  }
}

} // namespace
} // namespace quorvel::transport::detail
