/*
 * Tests the client side of the pipe: handing lines to an app that already runs and reading its
 * reply as taken, refused or not taken. Some tests serve the pipe with the real server, others
 * play the app by hand with a bare acceptor to control when and how the reply ends. The
 * hand-played ones start the hand-off as a future, so the test thread can accept and answer while
 * it waits. The last test puts a process of another account behind the socket and counts the bytes
 * that reach it.
 */
#include "quorvel/desktop/instance/hand_off.h"

#include "pipe_test_support.h"

#include "quorvel/desktop/instance/app_pipe_server.h"

#include "quorvel/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
using pipe_testing::eventually;

// Typed as the whole outcome, so that comparisons are made between two values of the same type.
const HandOffOutcome TAKEN = hand_off::Taken{};
const HandOffOutcome NOT_TAKEN = hand_off::NotTaken{};

// Holds a socket path and a running io context but serves nothing until a test calls for it, so
// tests can also meet an absent or hand-played app.
class HandOffTest : public ::testing::Test {
protected:
  // Serves the pipe; `refuse`, when given, is the server's check of each request.
  void serve(AppPipeRequestCheck refuse = {}) {
    auto listener = bind_app_pipe(io_.io().get_executor(), path_, sys::StalePipe::Replace);
    ASSERT_TRUE(listener) << listener.error().chain_text();
    auto context = std::make_shared<AppPipeContext>();
    context->handle_line = [this](const AppPipeLine& line) -> std::optional<std::string> {
      std::lock_guard lock(mutex_);
      seen_.push_back(line);
      return std::nullopt;
    };
    // An empty function means no check, and the requests go straight to the handler.
    context->refuse = std::move(refuse);
    start_app_pipe_server(io_.io().get_executor(), std::move(*listener), context);
  }
  std::vector<AppPipeLine> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Starts the hand-off without waiting for it. The clock is passed by reference and has to live
  // until the future is ready.
  std::future<HandOffOutcome> hand_off(std::vector<AppPipeLine> lines, base::Clock& clock) {
    return asio::co_spawn(io_.io(), hand_off_lines(path_, std::move(lines), clock),
                          asio::use_future);
  }

  base::testing::TempFolder folder_;
  const std::filesystem::path path_ = folder_.path() / "app";
  std::mutex mutex_;
  std::vector<AppPipeLine> seen_; // guarded by mutex_
  // Comes last so that it is destroyed before the lines and the mutex that the handler uses.
  pipe_testing::RunningIo io_;
};

TEST_F(HandOffTest, TheRunningAppTakesTheLinesInOrder) {
  serve();
  EXPECT_EQ(hand_off_to_running_app(io_.io().get_executor(), path_,
                                    {app_event::Open{"abc"}, app_event::ShowPage{Page::Files}}),
            TAKEN);
  EXPECT_EQ(seen(),
            (std::vector<AppPipeLine>{app_event::Open{"abc"}, app_event::ShowPage{Page::Files}}));
  // No lines at all are taken like any others: the reply is "\n".
  EXPECT_EQ(hand_off_to_running_app(io_.io().get_executor(), path_, {}), TAKEN);
}

TEST_F(HandOffTest, ARefusalComesBackWithItsReasonAndNothingIsTaken) {
  serve([](const std::vector<AppPipeLine>& lines) -> std::optional<std::string> {
    if (!lines.empty() && std::holds_alternative<app_event::Open>(lines.front())) {
      return "cannot open abc: it is not a device of this network";
    }
    return std::nullopt;
  });
  EXPECT_EQ(
      hand_off_to_running_app(io_.io().get_executor(), path_,
                              {app_event::Open{"abc"}, app_event::ShowPage{Page::Files}}),
      HandOffOutcome(hand_off::Refused{"cannot open abc: it is not a device of this network"}));
  // The refusal was for the Open, yet the ShowPage behind it must not have reached the handler
  // either.
  EXPECT_TRUE(seen().empty());
  // A refusal concerns one request: the same server takes the next one that its check lets pass.
  EXPECT_EQ(hand_off_to_running_app(io_.io().get_executor(), path_, {app_event::Show{}}), TAKEN);
}

TEST(HandOffReply, OnlyTheRefusedWordAndASpaceRefuse) {
  struct Case {
    std::string_view reply;
    HandOffOutcome outcome;
  };
  // The match needs "refused" with the space after it, in lower case. What follows is the reason
  // and may be empty; every other reply here, even the bare word, counts as taken.
  const Case cases[] = {
      {"", TAKEN},
      {"wait", TAKEN},
      {"refused no such device", hand_off::Refused{"no such device"}},
      {"refused ", hand_off::Refused{""}},
      {"refused", TAKEN},
      {"refusedx y", TAKEN},
      {"Refused x", TAKEN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_hand_off_reply(c.reply), c.outcome) << c.reply;
  }
}

TEST_F(HandOffTest, NobodyServingIsNotTaken) {
  // Nothing has been bound at the path, so the connection fails, and that is an outcome rather
  // than an error.
  EXPECT_EQ(hand_off_to_running_app(io_.io().get_executor(), path_, {app_event::Show{}}),
            NOT_TAKEN);
}

TEST_F(HandOffTest, AnAppThatNeverAnswersIsNotTakenOnceTheLimitIsOver) {
  asio::local::stream_protocol::acceptor acceptor(io_.io(), path_.string());
  base::ManualClock clock;
  std::future<HandOffOutcome> outcome = hand_off({app_event::Show{}}, clock);
  // Keeps the connection open without reading or answering, so the hand-off can end only through
  // its time limit.
  asio::local::stream_protocol::socket held = acceptor.accept();
  // The limit must be pending before the clock is advanced, or the step would pass before the
  // hand-off began to count.
  ASSERT_TRUE(eventually([&] { return clock.pending_waits() == 1; }));
  clock.advance(HAND_OFF_LIMIT);
  EXPECT_EQ(outcome.get(), NOT_TAKEN);
}

TEST_F(HandOffTest, AReplyLineIsEnoughAndSoIsAByteBeforeTheEnd) {
  // A line end is the reply's end while the app holds the connection open; a reply closed
  // after a byte without one counts as well.
  for (const std::string reply : {"\n", "x"}) {
    SCOPED_TRACE(reply);
    // Closing an acceptor leaves its socket file behind, and the second round could not bind to a
    // name that still exists.
    std::filesystem::remove(path_);
    asio::local::stream_protocol::acceptor acceptor(io_.io(), path_.string());
    base::ManualClock clock;
    std::future<HandOffOutcome> outcome = hand_off({app_event::Show{}}, clock);
    asio::local::stream_protocol::socket served = acceptor.accept();
    std::string request;
    // Reads up to the empty line that ends the request, so the answer follows a request that has
    // fully arrived.
    asio::read_until(served, asio::dynamic_buffer(request), "\n\n");
    asio::write(served, asio::buffer(reply));
    // In the "x" round the close is what ends the reply. In the other round the socket stays open
    // and the clock stands still, so the line feed alone must finish the hand-off.
    if (reply == "x") {
      served.close();
    }
    EXPECT_EQ(outcome.get(), TAKEN);
  }
}

// A server of the account `nobody` on a socket at `path`: it takes one connection and ends with
// the number of bytes it read (at most 255) as its exit status.
pid_t serve_as_nobody(const std::filesystem::path& path) {
  // The parent returns at once with the child's id, or with -1 when the fork failed, which the
  // caller checks.
  const pid_t pid = ::fork();
  if (pid != 0) {
    return pid;
  }
  // The group is changed first, because after the user id is given up the process may no longer
  // change its group.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
    ::_exit(255);
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy adds no ending zero; the zeroed structure supplies it, provided the path is shorter
  // than the field.
  path.native().copy(address.sun_path, path.native().size());
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0) {
    ::_exit(255);
  }
  const int client = ::accept(listener, nullptr, nullptr);
  int bytes = 0;
  char byte = 0;
  // Ends when the client closes its side. The count stops at 255 because an exit status carries
  // eight bits.
  while (bytes < 255 && ::read(client, &byte, 1) == 1) {
    ++bytes;
  }
  ::_exit(bytes);
}

TEST(OpenAppLink, APipeServedByAnotherAccountGetsNothingEvenWhenItsFileIsOurs) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to serve as another account";
  }
  base::testing::TempFolder folder;
  // The other account has to create its socket file in this folder, so the folder is opened to
  // everyone.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0777), 0);
  const std::filesystem::path path = folder.path() / "app";
  const pid_t server = serve_as_nobody(path);
  ASSERT_GT(server, 0);
  // The child binds in its own time, and changing the owner would fail before the file exists.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
  // The file at the name is ours now; the one who answers on it is not.
  ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
  pipe_testing::RunningIo io;
  base::Result<std::string> linked =
      asio::co_spawn(io.io(), open_app_link(path, "show\n\n"), asio::use_future).get();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "the Quorvel app's pipe belongs to another person");
  int status = 0;
  // Waits for the child to end, which it does once its client has closed; only then is the byte
  // count known.
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bytes written to the other account";
}

} // namespace
} // namespace quorvel::desktop
