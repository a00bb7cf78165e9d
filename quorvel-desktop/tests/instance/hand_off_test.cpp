#include "quorvel/desktop/instance/hand_off.h"

#include "pipe_test_support.h"

#include "quorvel/desktop/instance/app_pipe_server.h"

#include "quorvel/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <future>
#include <mutex>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using pipe_testing::eventually;

class HandOffTest : public ::testing::Test {
protected:
  void serve() {
    auto listener = bind_app_pipe(io_.io().get_executor(), path_, sys::StalePipe::Replace);
    ASSERT_TRUE(listener) << listener.error().chain_text();
    auto context = std::make_shared<AppPipeContext>();
    context->handle_line = [this](const AppPipeLine& line) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      seen_.push_back(line);
      return std::nullopt;
    };
    start_app_pipe_server(io_.io().get_executor(), std::move(*listener), context);
  }
  std::vector<AppPipeLine> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::future<bool> hand_off(std::vector<AppPipeLine> lines, base::Clock& clock) {
    return asio::co_spawn(io_.io(), hand_off_lines(path_, std::move(lines), clock),
                          asio::use_future);
  }

  base::testing::TempFolder folder_;
  const std::filesystem::path path_ = folder_.path() / "app";
  std::mutex mutex_;
  std::vector<AppPipeLine> seen_; // guarded by mutex_
  pipe_testing::RunningIo io_;
};

TEST_F(HandOffTest, TheRunningAppTakesTheLinesInOrder) {
  serve();
  EXPECT_TRUE(hand_off_to_running_app(io_.io().get_executor(), path_,
                                      {app_event::Open{"abc"}, app_event::ShowPage{Page::Files}}));
  EXPECT_EQ(seen(),
            (std::vector<AppPipeLine>{app_event::Open{"abc"}, app_event::ShowPage{Page::Files}}));
  // No lines at all are taken like any others: the reply "\n" is a byte.
  EXPECT_TRUE(hand_off_to_running_app(io_.io().get_executor(), path_, {}));
}

TEST_F(HandOffTest, NobodyServingIsNotDelivered) {
  EXPECT_FALSE(hand_off_to_running_app(io_.io().get_executor(), path_, {app_event::Show{}}));
}

TEST_F(HandOffTest, AnAppThatNeverAnswersIsNotDeliveredOnceTheLimitIsOver) {
  asio::local::stream_protocol::acceptor acceptor(io_.io(), path_.string());
  base::ManualClock clock;
  std::future<bool> delivered = hand_off({app_event::Show{}}, clock);
  asio::local::stream_protocol::socket held = acceptor.accept();
  ASSERT_TRUE(eventually([&] { return clock.pending_waits() == 1; }));
  clock.advance(HAND_OFF_LIMIT);
  EXPECT_FALSE(delivered.get());
}

TEST_F(HandOffTest, APipeOfAnotherAccountGetsNothingWritten) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the socket to another account";
  }
  asio::local::stream_protocol::acceptor acceptor(io_.io(), path_.string());
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  std::future<bool> delivered = hand_off({app_event::Show{}}, base::SystemClock::instance());
  asio::local::stream_protocol::socket accepted = acceptor.accept();
  EXPECT_FALSE(delivered.get());
  EXPECT_EQ(pipe_testing::read_to_end(accepted), "");
}

TEST(OpenAppLink, SaysWhoseThePipeIs) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the socket to another account";
  }
  base::testing::TempFolder folder;
  const std::filesystem::path path = folder.path() / "app";
  pipe_testing::RunningIo io;
  asio::local::stream_protocol::acceptor acceptor(io.io(), path.string());
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  base::Result<void> linked =
      asio::co_spawn(io.io(), open_app_link(path, "show\n\n"), asio::use_future).get();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "the Quorvel app's pipe belongs to another person");
}

} // namespace
} // namespace quorvel::desktop
