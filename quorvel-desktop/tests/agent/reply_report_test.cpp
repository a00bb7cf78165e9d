/*
 * Checks both ends of the pipe on which a separately started process sends back one short report:
 * which names are allowed, which peer the reader believes, how much and what text it takes, and
 * which sockets the sender agrees to write to. Writers are real forked processes, because the
 * reader tells its peers apart by user and process id. The fixture holds one listener under the
 * name "abc123" and one io_context that drives the coroutines. That context has to be restarted
 * before it can run a second time.
 */
#include "quorvel/desktop/agent/reply_report.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace quorvel::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The rule covers the characters only: neither the 66 character name nor the empty one is refused.
// The last case is a letter outside ASCII, written as its two UTF-8 bytes.
TEST(ReplyName, IsAsciiLettersAndDigitsOnly) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(64, 'a') + "0f", true},
      {"ABCxyz0123456789", true},
      {"", true},
      {"a-b", false},
      {"a_b", false},
      {"a.b", false},
      {"a\\b", false},
      {"a b", false},
      {"a/b", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& [name, valid] : cases) {
    EXPECT_EQ(is_reply_name(name), valid) << name;
  }
}

// Connects to the socket at `path` with plain system calls and writes `text`; -1 on failure.
int connect_and_write(const fs::path& path, const std::string& text) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed above and one byte is left out of the copy, so the path always ends in
  // a zero byte. A path too long for the field would be cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return -1;
  }
  std::size_t sent = 0;
  // A write may take only part of the text, so the loop goes on from what was sent.
  while (sent < text.size()) {
    const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  // The connection is still open here and belongs to the caller, and the reader sees its end only
  // once the descriptor is closed or the process exits.
  return fd;
}

// A process of its own that writes `text` to the pipe and ends.
pid_t write_from_another_process(const fs::path& path, const std::string& text) {
  const pid_t child = ::fork();
  // The child leaves through _exit, so it runs none of the exit handlers or buffer flushes it
  // inherited from the test program. Its exit closes the socket, which is the end of input for the
  // reader.
  if (child == 0) {
    const int fd = connect_and_write(path, text);
    ::_exit(fd < 0 ? 1 : 0);
  }
  return child;
}

// What the first peer of `listener` writes before it closes, whoever it is.
asio::awaitable<std::string> read_first_peer(sys::PipeListener& listener) {
  base::Result<sys::LocalStream> peer = co_await listener.accept();
  if (!peer) {
    co_return "";
  }
  std::string report(64, '\0');
  // The peer normally closes before 64 bytes have come. as_tuple turns that end of file into a
  // value instead of an exception, and `n` still counts what arrived, so "ok" gives 2 and the zero
  // filling is cut off below.
  auto [ended, n] =
      co_await asio::async_read(*peer, asio::buffer(report), asio::as_tuple(asio::use_awaitable));
  co_return report.substr(0, n);
}

class ReplyPipe : public ::testing::Test {
protected:
  // Runs io_ without a restart, so it works once per fixture: a context that has run out of work
  // stays stopped. A failed read marks the test as failed and gives "".
  std::string read_from(pid_t writer) {
    auto read = asio::co_spawn(io_, read_reply_report(*listener_, ReplyWriter{::getuid(), writer}),
                               asio::use_future);
    io_.run();
    base::Result<std::string> report = read.get();
    EXPECT_TRUE(report);
    return report ? *report : std::string();
  }
  // Collects the ended child so that it does not stay behind as a zombie. Its exit status is not
  // looked at.
  void reap(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }

  // The order of these members matters: the path is built from the folder, and the listener from
  // the context and the path. They are destroyed in reverse, so the listener goes before the
  // context it uses.
  base::testing::TempFolder folder_;
  asio::io_context io_;
  fs::path path_ = reply_pipe_path(folder_.path(), "abc123");
  base::Result<sys::PipeListener> listener_ =
      sys::PipeListener::bind(io_.get_executor(), path_, sys::PipeAccess::Owner);
};

TEST_F(ReplyPipe, DropsAPeerThatIsNotTheStartedProcessUnreadAndTakesTheStartedOnesReport) {
  ASSERT_TRUE(listener_);
  // Connects before the real writer exists and so stands first in the queue. It has the right user
  // but the wrong process id, and it stays open until the end of the test, so a reader that waited
  // for it to finish would hang.
  const int intruder = connect_and_write(path_, "ok");
  ASSERT_GE(intruder, 0);
  const pid_t started = write_from_another_process(path_, "The service could not be started");
  EXPECT_EQ(read_from(started), "The service could not be started");
  reap(started);
  ::close(intruder);
}

TEST_F(ReplyPipe, ReadsAtMostTheLimitOfAReport) {
  ASSERT_TRUE(listener_);
  // The writer sends 500 bytes too many. The reader must return the first MOST_REPLY_BYTES and not
  // fail.
  const pid_t started = write_from_another_process(path_, std::string(MOST_REPLY_BYTES + 500, 'x'));
  EXPECT_EQ(read_from(started), std::string(MOST_REPLY_BYTES, 'x'));
  reap(started);
}

TEST_F(ReplyPipe, RefusesAReportThatIsNoUtf8OrIsCutInsideACharacter) {
  ASSERT_TRUE(listener_);
  // The byte FF occurs nowhere in UTF-8. The second report is valid as a whole but one byte over
  // the limit: after MOST_REPLY_BYTES - 1 letters only the C3 of the two-byte character still
  // fits, and half a character is not valid text.
  for (const std::string& report :
       {std::string("ok\xFF"), std::string(MOST_REPLY_BYTES - 1, 'x') + "\xC3\xA9"}) {
    const pid_t started = write_from_another_process(path_, report);
    auto read = asio::co_spawn(io_, read_reply_report(*listener_, ReplyWriter{::getuid(), started}),
                               asio::use_future);
    // The first pass leaves the context stopped, and without this the second run() would return at
    // once and get() would wait forever.
    io_.restart();
    io_.run();
    const base::Result<std::string> got = read.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "stream did not contain valid UTF-8");
    reap(started);
  }
}

TEST_F(ReplyPipe, SendsTheReportOnlyToAPipeOfThePersonUnderAGoodName) {
  ASSERT_TRUE(listener_);
  const auto send = [&](std::string name, uid_t person) {
    auto sent = asio::co_spawn(
        io_, send_reply_report(std::move(name), "ok", folder_.path(), person), asio::use_future);
    io_.restart();
    io_.run();
    return sent.get();
  };
  base::Result<void> bad_name = send("abc-123", ::getuid());
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message(), "not a reply name");
  // The socket belongs to the user running the test, so naming another person must make the sender
  // refuse it.
  EXPECT_FALSE(send("abc123", ::getuid() + 1));
  // The link has a good name and leads to the right socket, yet it must be refused because it is a
  // link.
  fs::create_symlink(path_, reply_pipe_path(folder_.path(), "linked"));
  EXPECT_FALSE(send("linked", ::getuid()));

  // Only queued here. The io_.run() inside the next send drives this reader and the sender
  // together, which is why its result is ready afterwards.
  auto accepted = asio::co_spawn(io_, read_first_peer(*listener_), asio::use_future);
  ASSERT_TRUE(send("abc123", ::getuid()));
  EXPECT_EQ(accepted.get(), "ok");
}

TEST(ReplyAccount, IsThePersonPkexecNames) {
  ::setenv("PKEXEC_UID", "1234", 1);
  EXPECT_EQ(reply_account(), 1234u);
  ::setenv("PKEXEC_UID", "12x", 1);
  // "12x" starts with a number but is not one as a whole, so the process's own user is taken, just
  // as when the variable is not set.
  EXPECT_EQ(reply_account(), ::getuid());
  ::unsetenv("PKEXEC_UID");
  EXPECT_EQ(reply_account(), ::getuid());
  EXPECT_EQ(person_pipe_folder(1000), fs::path("/run/user/1000/quorvel"));
}

} // namespace
} // namespace quorvel::desktop
