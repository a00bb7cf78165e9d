#include "operations/parked_op.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorvel::transport::detail {
namespace {

using boost::system::error_code;
using Queue = ParkedQueue<void(error_code, int)>;
using Handler = ParkedOp<void(error_code, int)>::Handler;

// A task on `strand` that waits in `queue` `waits` times and notes each value it got.
asio::awaitable<void> wait_again_and_again(Queue& queue, asio::any_io_executor strand, int waits,
                                           std::vector<int>& got) {
  for (int i = 0; i < waits; ++i) {
    auto park = [&](auto handler) {
      queue.park(ParkedOp<void(error_code, int)>::Handler(std::move(handler)), strand,
                 [](std::uint64_t) {});
    };
    auto [code, value] =
        co_await asio::async_initiate<const decltype(asio::as_tuple(asio::use_awaitable))&,
                                      void(error_code, int)>(std::move(park),
                                                             asio::as_tuple(asio::use_awaitable));
    got.push_back(value);
  }
}

// A waiter that waits again as soon as it is woken waits for the next completion: the one
// that woke it has returned before the waiter runs, whether the waiting task runs on the
// strand itself or on the bare executor beneath it.
TEST(ParkedQueue, AWaiterThatWaitsAgainIsNotCompletedTwiceByOneCompletion) {
  for (bool on_strand : {true, false}) {
    SCOPED_TRACE(on_strand ? "task on the strand" : "task on the bare executor");
    asio::io_context io;
    asio::any_io_executor strand = asio::make_strand(io);
    asio::any_io_executor task_executor = on_strand ? strand : io.get_executor();
    Queue queue;
    std::vector<int> got;
    asio::co_spawn(task_executor, wait_again_and_again(queue, strand, 3, got), asio::detached);
    io.poll();
    ASSERT_FALSE(queue.empty());

    bool ran_inside = false;
    asio::post(strand, [&] {
      queue.complete_all(error_code{}, 1);
      ran_inside = !got.empty();
    });
    io.poll();
    EXPECT_FALSE(ran_inside);
    EXPECT_EQ(got, std::vector<int>{1});
    EXPECT_FALSE(queue.empty()); // parked again, for the next value

    asio::post(strand, [&] { queue.complete_all(error_code{}, 2); });
    io.poll();
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
  }
}

// Cancelling an operation in the middle of the queue moves its neighbours by assignment; each
// keeps its handler and completes once, with its own value.
TEST(ParkedQueue, OperationsMovedAlongTheQueueByACancelInTheMiddleCompleteAsParked) {
  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(io);
  Queue queue;
  auto ignore = [](std::uint64_t) {
  };
  std::vector<int> got;
  auto park = [&] {
    queue.park(Handler([&got](error_code code, int value) {
                 got.push_back(code == asio::error::operation_aborted ? -value : value);
               }),
               strand, ignore);
    return queue.last_generation();
  };
  std::vector<std::uint64_t> parked;
  for (int i = 0; i < 5; ++i) {
    parked.push_back(park());
  }
  // The second of five, then the fourth (now the third of four).
  queue.cancel(parked[1], error_code(asio::error::operation_aborted), 1);
  queue.cancel(parked[3], error_code(asio::error::operation_aborted), 3);
  queue.complete_all(error_code{}, 7);
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{-1, -3, 7, 7, 7}));
  EXPECT_TRUE(queue.empty());
}
} // namespace
} // namespace quorvel::transport::detail
