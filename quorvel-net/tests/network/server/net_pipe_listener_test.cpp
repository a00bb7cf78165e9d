#include "quorvel/net/network/server/net_pipe_listener.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;

struct Seen {
  std::uint64_t number;
  bool may_be_client;
  friend bool operator==(const Seen&, const Seen&) = default;
};

class RecordedSessions final : public CallerSessions {
public:
  asio::awaitable<base::Result<void>> serve(AcceptedCaller caller) override {
    std::lock_guard lock(mu_);
    seen_.push_back({caller.number, caller.may_be_client});
    co_return base::ok();
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Connects to `path` from a child process running as `uid` and waits until the server closes
// the connection. True when both went as planned.
bool call_as(const std::filesystem::path& path, uid_t uid) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(3);
    }
    char byte = 0;
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(NetPipeListener, RefusesAnEntryOfAllowThatIsNoUserNumberBeforeOpening) {
  base::testing::TempFolder folder;
  asio::io_context io;
  const std::filesystem::path pipe = folder.path() / "protected" / "quorvel-net";
  auto opened = NetPipeListener::open(io.get_executor(), pipe, {"1000", "bob"}, std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().chain_text(),
            "opening " + pipe.string() + ": \"bob\" is not the ID of an account");
  EXPECT_FALSE(std::filesystem::exists(pipe));
}

TEST(NetPipeListener, ASecondServerOfThePipeDoesNotOpen) {
  base::testing::TempFolder folder;
  asio::io_context io;
  const std::filesystem::path pipe = folder.path() / "protected" / "quorvel-net";
  auto first = NetPipeListener::open(io.get_executor(), pipe, {}, std::nullopt);
  ASSERT_TRUE(first) << first.error().chain_text();
  struct stat info{};
  ASSERT_EQ(::stat(pipe.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  auto second = NetPipeListener::open(io.get_executor(), pipe, {}, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), base::ErrorKind::AlreadyExists);
  EXPECT_EQ(second.error().message(), "opening " + pipe.string());
}

TEST(NetPipeListener, NumbersEveryCallerAndLetsInOnlyTheAccountsItKnows) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "calling as other accounts needs root";
  }
  base::testing::TempFolder folder;
  // Other accounts pass through to the pipe, as they do through /run.
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
  const std::filesystem::path pipe = folder.path() / "protected" / "quorvel-net";
  asio::io_context io;
  auto listener = NetPipeListener::open(io.get_executor(), pipe, {"4322"}, 4321);
  ASSERT_TRUE(listener) << listener.error().chain_text();
  RecordedSessions sessions;
  base::StopSource connections(io.get_executor());
  base::SystemClock clock;
  base::spawn(io.get_executor(), "accept", listener->accept_callers(sessions, clock, connections),
              [](base::Result<void>) {});
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });

  EXPECT_TRUE(call_as(pipe, 0));
  // The account that may not call is closed without a session, and uses up its number.
  EXPECT_TRUE(call_as(pipe, 1000));
  EXPECT_TRUE(call_as(pipe, 4322));
  EXPECT_TRUE(call_as(pipe, 4321));

  io.stop();
  runner.join();
  EXPECT_EQ(sessions.seen(), (std::vector<Seen>{{1, true}, {3, false}, {4, true}}));
}

TEST(CallerSlots, AFurtherCallerWaitsUntilASlotComesBack) {
  asio::io_context io;
  CallerSlots slots(io.get_executor(), 2);
  std::vector<CallerPermit> held;
  int taken = 0;
  auto take = [&]() -> asio::awaitable<base::Result<void>> {
    for (int i = 0; i < 3; ++i) {
      auto permit = co_await slots.take();
      if (!permit) {
        co_return std::move(permit.error());
      }
      ++taken;
      held.push_back(std::move(*permit));
    }
    co_return base::ok();
  };
  base::spawn(io.get_executor(), "take", take(), [](base::Result<void>) {});
  io.poll();
  EXPECT_EQ(taken, 2);
  held.erase(held.begin());
  io.poll();
  EXPECT_EQ(taken, 3);
}

} // namespace
} // namespace quorvel::net
