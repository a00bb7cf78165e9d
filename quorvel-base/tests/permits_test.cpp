#include "quorvel/base/permits.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace quorvel::base {
namespace {

TEST(Permits, ATakerWaitsWhileAllAreOutAndGetsTheFirstOneBack) {
  boost::asio::io_context io;
  auto permits = Permits::create(io.get_executor(), 2);
  std::optional<Permit> first = permits->try_take();
  std::optional<Permit> second = permits->try_take();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(permits->try_take());

  std::optional<Result<Permit>> waiting;
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<Permits> limit,
         std::optional<Result<Permit>>& out) -> boost::asio::awaitable<void> {
        out = co_await limit->take();
      }(permits, waiting),
      boost::asio::detached);
  io.poll();
  EXPECT_FALSE(waiting);
  first->give_back();
  io.restart();
  io.poll();
  ASSERT_TRUE(waiting && *waiting);
  EXPECT_TRUE((*waiting)->is_held());
  // Still two out: the waiter's and the second.
  EXPECT_FALSE(permits->try_take());
  waiting.reset();
  EXPECT_TRUE(permits->try_take());
}

} // namespace
} // namespace quorvel::base
