#include "quorvel/base/awaitable_operators.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

// Asio's own results, which ours must equal.
namespace asio_results {
using namespace boost::asio::experimental::awaitable_operators;
template <class L, class R>
using Race = decltype(std::declval<boost::asio::awaitable<L>>() ||
                      std::declval<boost::asio::awaitable<R>>());
template <class L, class R>
using Join = decltype(std::declval<boost::asio::awaitable<L>>() &&
                      std::declval<boost::asio::awaitable<R>>());
} // namespace asio_results

namespace quorvel::base {
namespace {
using namespace std::chrono_literals;
using namespace awaitable_operators;
namespace asio = boost::asio;

template <class L, class R>
using Race = decltype(std::declval<asio::awaitable<L>>() || std::declval<asio::awaitable<R>>());
template <class L, class R>
using Join = decltype(std::declval<asio::awaitable<L>>() && std::declval<asio::awaitable<R>>());

// A race or join moves from Asio's operators by its using-directive alone.
template <class L, class R>
constexpr bool SAME_AS_ASIO = std::is_same_v<Race<L, R>, asio_results::Race<L, R>> &&
                              std::is_same_v<Join<L, R>, asio_results::Join<L, R>>;
static_assert(SAME_AS_ASIO<int, std::string>);
static_assert(SAME_AS_ASIO<void, int>);
static_assert(SAME_AS_ASIO<int, void>);
static_assert(SAME_AS_ASIO<void, void>);
using IntOrText = Race<int, std::string>::value_type;
static_assert(std::is_same_v<Race<IntOrText, void>, asio_results::Race<IntOrText, void>>);
using IntAndText = Join<int, std::string>::value_type;
static_assert(std::is_same_v<Join<IntAndText, char>, asio_results::Join<IntAndText, char>>);

// Runs `task` on `io` with `stop` as its cancellation signal and keeps its end in `ended`.
template <class T>
void start(asio::io_context& io, asio::cancellation_signal& stop, asio::awaitable<T> task,
           std::optional<T>& ended, std::exception_ptr& escaped) {
  asio::co_spawn(
      io, std::move(task),
      asio::bind_cancellation_slot(stop.slot(), [&ended, &escaped](std::exception_ptr e, T value) {
        escaped = e;
        if (!e) {
          ended = std::move(value);
        }
      }));
}

// A task of the manual clock on a loop of its own, started and run until it waits.
struct ClockedRun {
  explicit ClockedRun(const std::function<asio::awaitable<std::string>(Clock&)>& task) {
    start(io, stop, task(clock), ended, escaped);
    io.poll();
  }
  // Declared before the io_context, whose end destroys the frames of branches left waiting.
  ManualClock clock;
  asio::cancellation_signal stop;
  std::optional<std::string> ended;
  std::exception_ptr escaped;
  asio::io_context io;
};

asio::awaitable<int> answer_after(Clock& clock, Clock::duration delay, int answer) {
  co_await asio::this_coro::throw_if_cancelled(false);
  Result<void> waited = co_await clock.wait_for(delay);
  co_return waited ? answer : -1;
}

asio::awaitable<int> fail_after(Clock& clock, Clock::duration delay) {
  (void)co_await clock.wait_for(delay);
  throw std::runtime_error("failed");
}

TEST(AwaitableOperators, ARaceEndsWithTheFirstSuccessAndAJoinWithBothOrTheFirstThrow) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::string>(Clock&)> task;
    std::string want; // empty: the task throws
  };
  auto describe_race = [](const std::variant<int, int>& raced) {
    return std::to_string(raced.index()) + ":" +
           std::to_string(std::visit([](int v) { return v; }, raced));
  };
  const Case cases[] = {
      {"the earlier branch wins and the later is cancelled",
       [describe_race](Clock& clock) -> asio::awaitable<std::string> {
         const auto raced = co_await (answer_after(clock, 2h, 1) || answer_after(clock, 1h, 2));
         co_return describe_race(raced);
       },
       "1:2"},
      {"a branch that throws first leaves the race to the other",
       [describe_race](Clock& clock) -> asio::awaitable<std::string> {
         const auto raced = co_await (fail_after(clock, 1h) || answer_after(clock, 2h, 7));
         co_return describe_race(raced);
       },
       "1:7"},
      {"a race whose branches all throw throws",
       [describe_race](Clock& clock) -> asio::awaitable<std::string> {
         const auto raced = co_await (fail_after(clock, 1h) || fail_after(clock, 2h));
         co_return describe_race(raced);
       },
       ""},
      {"a join gives both values",
       [](Clock& clock) -> asio::awaitable<std::string> {
         auto [a, b] = co_await (answer_after(clock, 2h, 3) && answer_after(clock, 1h, 4));
         co_return std::to_string(a) + "," + std::to_string(b);
       },
       "3,4"},
      {"a join's throw cancels the other branch",
       [](Clock& clock) -> asio::awaitable<std::string> {
         auto [a, b] = co_await (fail_after(clock, 1h) && answer_after(clock, 5h, 4));
         co_return std::to_string(a) + "," + std::to_string(b);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedRun run(c.task);
    // Each case ends within two hours: a branch still waiting then was never cancelled.
    run.clock.advance(1h);
    run.io.poll();
    run.clock.advance(1h);
    run.io.poll();
    EXPECT_EQ(run.clock.pending_waits(), 0u);
    if (c.want.empty()) {
      EXPECT_TRUE(run.escaped);
      EXPECT_FALSE(run.ended);
    } else {
      EXPECT_FALSE(run.escaped);
      EXPECT_EQ(run.ended, c.want);
    }
  }
}

// What the task saw of a race begun after a stop that came while it waited on work that takes
// no cancellation.
asio::awaitable<std::string> race_after_held_work(asio::thread_pool& pool,
                                                  std::shared_future<void> held, Clock& clock) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Named before the co_await: g++ 12 destroys a capturing lambda made inside a co_await
  // expression twice, which would give back the future's share twice.
  auto held_work = [held] {
    held.wait();
  };
  co_await run_blocking(pool, std::move(held_work));
  auto raced = co_await (answer_after(clock, 1h, 1) || answer_after(clock, 2h, 2) ||
                         answer_after(clock, 3h, 3));
  co_return std::to_string(std::visit([](int v) { return v; }, raced));
}

asio::awaitable<std::string> join_after_held_work(asio::thread_pool& pool,
                                                  std::shared_future<void> held, Clock& clock) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Named before the co_await: g++ 12 destroys a capturing lambda made inside a co_await
  // expression twice, which would give back the future's share twice.
  auto held_work = [held] {
    held.wait();
  };
  co_await run_blocking(pool, std::move(held_work));
  auto [a, b] = co_await (answer_after(clock, 1h, 1) && answer_after(clock, 2h, 2));
  co_return std::to_string(a) + "," + std::to_string(b);
}

// Regression: the branches of a race begun after the stop never heard it and waited their
// whole time.
TEST(AwaitableOperators, AStopRecordedBeforeTheBranchesStartReachesEachOfThem) {
  using Task =
      asio::awaitable<std::string> (*)(asio::thread_pool&, std::shared_future<void>, Clock&);
  struct Case {
    const char* name;
    Task task;
    std::string want;
  };
  const Case cases[] = {
      {"a chain of races", race_after_held_work, "-1"},
      {"a join", join_after_held_work, "-1,-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::thread_pool pool(1);
    // Declared before the io_context, whose end destroys the frames of branches left waiting.
    ManualClock clock;
    std::promise<void> release;
    asio::cancellation_signal stop;
    std::optional<std::string> ended;
    std::exception_ptr escaped;
    asio::io_context io;
    start(io, stop, c.task(pool, release.get_future().share(), clock), ended, escaped);
    io.poll();
    stop.emit(asio::cancellation_type::terminal);
    release.set_value();
    pool.join();
    io.poll();
    EXPECT_EQ(clock.pending_waits(), 0u);
    EXPECT_FALSE(escaped);
    EXPECT_EQ(ended, c.want);
  }
}

// A branch that begins another wait after a cancellation found it, as a task does between two
// waits; only a later cancellation can end that wait.
asio::awaitable<int> wait_twice(Clock& clock) {
  co_await asio::this_coro::throw_if_cancelled(false);
  (void)co_await clock.wait_for(1h);
  Result<void> second = co_await clock.wait_for(1h);
  co_return second ? 2 : -2;
}

// Regression: a race or join handed its branches only the first cancellation it got (the
// stop, or a race's end), so a branch waiting again after it was never told of what followed.
TEST(AwaitableOperators, EveryCancellationReachesEachBranchStillRunning) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<std::string>(Clock&)> task;
    std::string want;
  };
  const Case cases[] = {
      {"a join",
       [](Clock& clock) -> asio::awaitable<std::string> {
         co_await asio::this_coro::throw_if_cancelled(false);
         auto [a, b] = co_await (wait_twice(clock) && answer_after(clock, 3h, 1));
         co_return std::to_string(a) + "," + std::to_string(b);
       },
       "-2,-1"},
      {"a race",
       [](Clock& clock) -> asio::awaitable<std::string> {
         co_await asio::this_coro::throw_if_cancelled(false);
         auto raced = co_await (wait_twice(clock) || answer_after(clock, 3h, 1));
         co_return std::to_string(raced.index()) + ":" +
             std::to_string(std::visit([](int v) { return v; }, raced));
       },
       "1:-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedRun run(c.task);
    run.stop.emit(asio::cancellation_type::terminal);
    run.io.poll();
    run.stop.emit(asio::cancellation_type::terminal);
    run.io.poll();
    EXPECT_EQ(run.clock.pending_waits(), 0u);
    EXPECT_FALSE(run.escaped);
    EXPECT_EQ(run.ended, c.want);
  }
}

} // namespace
} // namespace quorvel::base
