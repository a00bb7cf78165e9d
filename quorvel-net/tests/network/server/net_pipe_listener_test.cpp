/*
 * Drives the listener over real Unix sockets and checks who gets in, how callers are numbered,
 * what refusals write to the log and how many connections may be held at once. In the tests with
 * live callers the server runs on a thread of its own while the test thread makes blocking calls,
 * so the session fakes are shared between two threads. `call_as` calls as another account from a
 * child process, and `Held` keeps a connection open in this one. Those tests stop the loop and
 * join the thread before their objects go away. The slot test needs no thread and steps the loop
 * with `poll()`.
 */
#include "quorvel/net/network/server/net_pipe_listener.h"

#include "quorvel/base/log.h"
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

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>

#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;

struct Seen {
  std::uint64_t number;
  bool may_be_client;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Ends each session at once, so the connection closes and the child in `call_as` reads its end.
class RecordedSessions final : public CallerSessions {
public:
  asio::awaitable<base::Result<void>> serve(AcceptedCaller caller) override {
    // There is no `co_await` while the lock is held, so it is released on the thread that took it
    // and never spans a suspension.
    std::lock_guard lock(mu_);
    seen_.push_back({caller.number, caller.may_be_client});
    co_return base::ok();
  }
  std::vector<Seen> seen() {
    // Copies under the lock, as the server's thread may be adding an entry.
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
  // The server's thread may be running at the fork, and the child gets only the calling thread. It
  // therefore keeps to plain system calls and leaves with `_exit`, which runs neither exit
  // handlers nor the test framework's clean-up.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and one byte is kept back, so the path stays terminated; it has to fit
    // into `sun_path`.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(3);
    }
    // Only a read of 0 means that the server closed the connection; data or an error gives exit
    // code 4. Code 2 stands for a failed change of account and 3 for a failed connect.
    char byte = 0;
    ::_exit(::read(fd, &byte, 1) == 0 ? 0 : 4);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that was killed by a signal has no exit code and counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(NetPipeListener, RefusesAnEntryOfAllowThatIsNoUserNumberBeforeOpening) {
  base::testing::TempFolder folder;
  asio::io_context io;
  const std::filesystem::path pipe = folder.path() / "protected" / "quorvel-net";
  // "1000" is fine and "bob" is not, so the error names the second entry, and no pipe is left at
  // the path.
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
  // Every account may connect as far as the file mode goes; the listener sorts callers by account
  // after that.
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  // `first` is still alive here, which is what makes the path taken.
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
  // The accept loop works with these objects until the thread is joined, so they have to outlive
  // it.
  RecordedSessions sessions;
  base::StopSource connections(io.get_executor());
  base::SystemClock clock;
  base::spawn(io.get_executor(), "accept", listener->accept_callers(sessions, clock, connections),
              [](base::Result<void>) {});
  // Keeps `run()` from returning whenever the loop has nothing to do.
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });

  // `call_as` returns only after the server has closed the connection, so the calls come strictly
  // one after another and their numbers are known: root is 1, account 1000 is 2, 4322 is 3 and
  // 4321 is 4.
  EXPECT_TRUE(call_as(pipe, 0));
  // The account that may not call is closed without a session, and uses up its number.
  EXPECT_TRUE(call_as(pipe, 1000));
  EXPECT_TRUE(call_as(pipe, 4322));
  EXPECT_TRUE(call_as(pipe, 4321));

  io.stop();
  runner.join();
  // Number 2 is the gap left by account 1000. Account 4322 gets a session through the allow list
  // but may not be the client, unlike root and the service user 4321.
  EXPECT_EQ(sessions.seen(), (std::vector<Seen>{{1, true}, {3, false}, {4, true}}));
}

// An account that calls again and again fills the log with one line a minute, not one a call.
TEST(NetPipeListener, RefusalsOfAnAccountAreWrittenOnceAMinute) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "calling as other accounts needs root";
  }
  base::log::init(base::log::LogSetup{"error", "QUORVEL_TEST_NO_SUCH_VARIABLE"});
  // Lets information lines through for the server part only, so little besides the refusals is
  // captured.
  base::log::set_filter(*base::log::Filter::parse("error,quorvel_net::server=info"));
  base::testing::TempFolder folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
  const std::filesystem::path pipe = folder.path() / "protected" / "quorvel-net";
  asio::io_context io;
  auto listener = NetPipeListener::open(io.get_executor(), pipe, {}, std::nullopt);
  ASSERT_TRUE(listener) << listener.error().chain_text();
  RecordedSessions sessions;
  base::StopSource connections(io.get_executor());
  base::SystemClock clock;
  base::spawn(io.get_executor(), "accept", listener->accept_callers(sessions, clock, connections),
              [](base::Result<void>) {});
  auto work = asio::make_work_guard(io);
  ::testing::internal::CaptureStderr();
  // The thread starts after the capture has begun and is joined before it ends, so no line of the
  // server falls outside.
  std::thread runner([&io] { io.run(); });
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(call_as(pipe, 1000));
  }
  io.stop();
  runner.join();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // Logging is set for the whole process, so later tests need it put back.
  base::log::init(base::log::LogSetup{"error", "SPDLOG_LEVEL"});
  std::size_t lines = 0;
  // Counts every occurrence by searching on from one past the last; five refusals must give one,
  // provided the five calls take less than a minute.
  for (std::size_t at = logged.find("may not call"); at != std::string::npos;
       at = logged.find("may not call", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << logged;
}

// Serves each caller until it hangs up.
class HoldingSessions final : public CallerSessions {
public:
  asio::awaitable<base::Result<void>> serve(AcceptedCaller caller) override {
    ++served_;
    // At a hang-up the read fails, and `as_tuple` hands the error over as a value instead of
    // throwing. A byte from the caller would end the session as well.
    char byte = 0;
    (void)co_await caller.stream.async_read_some(asio::buffer(&byte, 1),
                                                 asio::as_tuple(asio::use_awaitable));
    co_return base::ok();
  }
  int served() const { return served_; }

private:
  // Counts sessions begun and never goes down. It is atomic because the server's thread raises it
  // while the test thread reads it.
  std::atomic<int> served_ = 0;
};

// A connection of this process to `path`; closed by the server when it reads as ended at once.
struct Held {
  explicit Held(const std::filesystem::path& path) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // `connect` succeeds once the kernel has queued the connection, before the server has decided
    // on it, so `closed()` has to be asked as well. This is EXPECT because ASSERT cannot return
    // from a constructor.
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  // Leaves -1 behind, so a descriptor is closed only once when the vector moves its elements.
  Held(Held&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~Held() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  // Whether the server closed it within a while.
  bool closed() const {
    pollfd entry{fd, POLLIN, 0};
    char byte = 0;
    // An open, silent connection makes this wait the full two seconds and gives false. Waiting
    // data also wakes `poll`, so only a `recv` of 0 counts as closed.
    return ::poll(&entry, 1, 2000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  }
  int fd;
};

// One account cannot take every slot: root gets at most eight connections of its own at once,
// and a ninth is closed until one of them ends.
TEST(NetPipeListener, EachAccountHoldsAtMostEightConnections) {
  base::testing::TempFolder folder;
  const std::filesystem::path pipe = folder.path() / "protected" / "quorvel-net";
  asio::io_context io;
  auto listener = NetPipeListener::open(io.get_executor(), pipe, {}, std::nullopt);
  ASSERT_TRUE(listener) << listener.error().chain_text();
  HoldingSessions sessions;
  base::StopSource connections(io.get_executor());
  base::SystemClock clock;
  base::spawn(io.get_executor(), "accept", listener->accept_callers(sessions, clock, connections),
              [](base::Result<void>) {});
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });

  std::vector<Held> held;
  for (int i = 0; i < 8; ++i) {
    held.emplace_back(pipe);
  }
  Held ninth(pipe);
  EXPECT_TRUE(ninth.closed());
  // The ninth connection was closed without reaching `serve`.
  EXPECT_EQ(sessions.served(), 8);
  // Hangs up one connection, which frees a place for the account.
  held.pop_back();
  // The place comes back once the server has seen the connection end.
  for (int tries = 0; tries < 100 && sessions.served() < 9; ++tries) {
    // An attempt that comes before the server has noticed the hang-up is closed and dropped, and
    // the next one tries again. One that stays open is kept, or its destructor would hang up.
    Held again(pipe);
    if (!again.closed()) {
      held.push_back(std::move(again));
      break;
    }
  }
  EXPECT_EQ(sessions.served(), 9);

  // The sessions still wait on the connections in `held`, so the loop would not end by itself.
  io.stop();
  runner.join();
}

TEST(CallerSlots, AFurtherCallerWaitsUntilASlotComesBack) {
  asio::io_context io;
  CallerSlots slots(io.get_executor(), 2);
  // Declared after `slots`, so the permits are gone before the slots are.
  std::vector<CallerPermit> held;
  int taken = 0;
  // The coroutine reaches its captures through this lambda object, so the lambda has to live as
  // long as the coroutine runs.
  auto take = [&]() -> asio::awaitable<base::Result<void>> {
    for (int i = 0; i < 3; ++i) {
      auto permit = co_await slots.take();
      if (!permit) {
        co_return std::move(permit.error());
      }
      ++taken;
      // Keeping the permit keeps the slot; a permit dropped at the end of each round would let the
      // third `take` pass at once.
      held.push_back(std::move(*permit));
    }
    co_return base::ok();
  };
  base::spawn(io.get_executor(), "take", take(), [](base::Result<void>) {});
  // `poll()` runs what is ready and returns without waiting: two takes pass and the third is left
  // suspended. Erasing one permit gives its slot back, and the next `poll()` resumes the waiting
  // take, so `taken` goes from 2 to 3.
  io.poll();
  EXPECT_EQ(taken, 2);
  held.erase(held.begin());
  io.poll();
  EXPECT_EQ(taken, 3);
}

} // namespace
} // namespace quorvel::net
