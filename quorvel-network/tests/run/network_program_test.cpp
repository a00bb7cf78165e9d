// `quorvel_network` itself: its command line, its pipe asked in bytes, who may ask, and its
// stop in a terminal and under the service manager.

#include "quorvel/transport/testing/program.h"

#include "quorvel/sys/testing/notify_socket.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::network {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using transport::testing::Program;
using Bytes = std::vector<std::uint8_t>;

// Starts the built program as a child process for each test and judges it from outside: by its
// exit status, its output, the files it leaves and the bytes it answers on its Unix socket. The
// fixture gives each test paths in a temporary folder and the arguments that point the service at
// them. A test starts the service, connects with retries until the socket takes connections, then
// sends frames and compares the answer bodies. Tests that end the service do so with a signal and
// wait for its exit before they look at what it left behind.
const std::string PROGRAM = QUORVEL_BINARY_DIR "/quorvel-network/quorvel_network";

// The service opens its socket some time after it starts, so a failed connect is tried again: 100
// attempts 50 ms apart, about five seconds, then -1. The caller owns the descriptor it gets.
int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds, so the zeroed last byte still ends the
  // path.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // Limits each later read to 15 seconds, so a silent service ends the read with an error
      // instead of hanging the test.
      const timeval limit{15, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      return fd;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::close(fd);
  return -1;
}

// One message frame around `body`.
Bytes frame(const Bytes& body, std::uint8_t kind = 1) {
  // The length takes two bytes, high byte first, and leaves out the three header bytes: a body of
  // one zero byte becomes 00 01 01 00. A body above 65535 bytes does not fit.
  Bytes out{static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size()),
            kind};
  // Byte by byte: g++ 12 at -O2 warns wrongly about a range insert into a vector made so.
  for (const std::uint8_t byte : body) {
    out.push_back(byte);
  }
  return out;
}

// A failed ASSERT leaves only this function, not the test that called it, and needs the void
// return type. Frames here are small enough to expect one write to take them whole.
void send_all(int fd, const Bytes& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The body of the next answer frame; none when the service closed the connection.
std::optional<Bytes> read_answer(int fd) {
  std::uint8_t header[3];
  std::size_t got = 0;
  // A stream may hand over a frame in pieces, so header and body are each read until complete. An
  // end or error on the way, the time limit included, gives nullopt.
  while (got < 3) {
    const ssize_t n = ::read(fd, header + got, 3 - got);
    if (n <= 0) {
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  // The shift binds tighter than the or: header bytes 01 02 give a body of 258 bytes. The header's
  // third byte, the kind, is not compared.
  Bytes body(std::size_t{header[0]} << 8 | header[1]);
  got = 0;
  while (got < body.size()) {
    const ssize_t n = ::read(fd, body.data() + got, body.size() - got);
    if (n <= 0) {
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  return body;
}

// A text is written as one length byte and then its characters, so it may have at most 255 bytes;
// "off" becomes 03 6F 66 66.
Bytes text_bytes(std::string_view text) {
  Bytes out{static_cast<std::uint8_t>(text.size())};
  for (const char c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

// The status of a service without membership: version, off, not running, nothing else.
Bytes status_without_membership() {
  Bytes body{0x00};
  // Must equal the version text the built program reports, or each Status comparison fails.
  Bytes version = text_bytes("0.5.0-beta (build 314)");
  body.insert(body.end(), version.begin(), version.end());
  // on, running, member, control, map flag, dns name, addresses, own v4, own v6,
  // link (range, names, problems, machine), status text
  for (int i = 0; i < 14; ++i) {
    body.push_back(0x00);
  }
  return body;
}

// The paths are built from folder_, so it has to stay declared before them. Nothing below the
// temporary folder is created here; a test that needs the state folder beforehand makes it itself.
class NetworkProgram : public ::testing::Test {
protected:
  std::vector<std::string> service_args() const {
    // The state folder's path has to stay at index 2, because the last test replaces it there.
    return {PROGRAM,        "--state-dir", state_.string(),   "--pipe",
            pipe_.string(), "--net-pipe",  net_pipe_.string()};
  }
  base::testing::TempFolder folder_;
  fs::path state_ = folder_.path() / "state";
  fs::path pipe_ = folder_.path() / "network" / "quorvel-network";
  fs::path net_pipe_ = folder_.path() / "protected" / "quorvel-net";
};

TEST_F(NetworkProgram, CommandLineNamesItsOptionsAndRefusesWhatIsMissing) {
  Program bare({PROGRAM});
  EXPECT_EQ(bare.wait_at_most(10000ms), std::optional<int>(2));
  // The exit alone does not mean that all output has been collected, so the text is read after the
  // stream's end.
  bare.err().wait_for_end();
  EXPECT_NE(bare.err().text().find("--state-dir is required"), std::string::npos)
      << bare.err().text();

  Program help({PROGRAM, "--help"});
  EXPECT_EQ(help.wait_at_most(10000ms), std::optional<int>(0));
  help.out().wait_for_end();
  const std::string text = help.out().text();
  for (const char* shown :
       {"--state-dir", "--allow", "--log-file", "Folder with the key and the membership",
        "Write the log to a file in the folder"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
  }
  for (const char* hidden : {"--net-pipe", "--pipe", "--service"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << "\n" << text;
  }

  // Here --allow comes last and has no value, which ends with status 2 like a missing --state-dir.
  Program no_value({PROGRAM, "--state-dir", state_.string(), "--allow"});
  EXPECT_EQ(no_value.wait_at_most(10000ms), std::optional<int>(2));
}

TEST_F(NetworkProgram, AnswersQuestionsByteForByteAndClosesOnWhatIsNoQuestion) {
  fs::create_directories(state_);
  Program service(service_args());
  const int fd = connect_to(pipe_);
  ASSERT_GE(fd, 0) << service.err().text();

  struct Case {
    const char* name;
    Bytes question;
    Bytes answer;
  };
  Bytes names_on{0x02, 0x01, 0x00, 0x00, 0x00, 0x00};
  Bytes any_refused{0x01};
  Bytes refusal = text_bytes("the private network is off; turn it on first");
  any_refused.insert(any_refused.end(), refusal.begin(), refusal.end());
  // The order matters, since the settings carry over: Https answers 05 01 because SetTrustHttps
  // true came just before it. The second Status expects the same bytes as the first, although
  // network names were set in between.
  const Case cases[] = {
      {"Status", {0x00}, status_without_membership()},
      {"SetNetworkNames true", {0x06, 0x01}, names_on},
      {"SetExit any while off", {0x0A, 0x03, 0x61, 0x6E, 0x79}, any_refused},
      {"bytes after the question", {0x00, 0xFF}, status_without_membership()},
      {"SetTrustHttps true", {0x0D, 0x01}, {0x05, 0x01}},
      {"Https", {0x0C}, {0x05, 0x01}},
      {"SetSubnets false", {0x08, 0x00}, {0x03, 0x00, 0x00, 0x00}},
      {"SetExit off while off",
       {0x0A, 0x03, 'o', 'f', 'f'},
       {0x04, 0x03, 'o', 'f', 'f', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  // All on one connection, in turn.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    send_all(fd, frame(c.question));
    EXPECT_EQ(read_answer(fd), std::optional<Bytes>(c.answer));
  }
  // The file own-names stands for names turned off, so turning them on leaves none; the last test
  // sends 06 00 and finds it. Likewise no-subnets stands for subnets turned off.
  EXPECT_FALSE(fs::exists(state_ / "own-names"));
  EXPECT_TRUE(fs::exists(state_ / "trust-https"));
  EXPECT_TRUE(fs::exists(state_ / "no-subnets"));
  EXPECT_FALSE(fs::exists(state_ / "subnets"));
  ::close(fd);

  // A switch value other than 0 or 1, a question number that is not known, and a frame of kind 0
  // instead of 1. Each gets a connection of its own, because the service closes it without an
  // answer.
  const Bytes refused[] = {frame({0x06, 0x02}), frame({0x0F}), frame({0x00}, 0)};
  for (const Bytes& bytes : refused) {
    const int other = connect_to(pipe_);
    ASSERT_GE(other, 0);
    send_all(other, bytes);
    EXPECT_EQ(read_answer(other), std::nullopt);
    ::close(other);
  }
  // Only the line for the last frame is waited for. The earlier connections had ended before that
  // frame was sent, so their line is expected to be in the log by then.
  EXPECT_TRUE(service.err().wait_for(
      "INFO quorvel_network::service: a program asked: a packet instead of a question", 10000ms))
      << service.err().text();
  EXPECT_NE(service.err().text().find("a program asked: a message that is not known"),
            std::string::npos);

  service.signal(SIGINT);
  EXPECT_EQ(service.wait_at_most(10000ms), std::optional<int>(0)) << service.err().text();
  EXPECT_FALSE(fs::exists(pipe_));
}

// Connects as `uid` from a child and tells whether a Status question was answered.
bool answered_as(const fs::path& pipe, uid_t uid) {
  // Changing the account in a child leaves the test process as root. The child leaves through
  // _exit, so it runs no exit handlers or destructors of objects it shares with the test, such as
  // the temporary folder.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid the process is no longer root and may not change its
    // group.
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(2);
    }
    const int fd = connect_to(pipe);
    if (fd < 0) {
      ::_exit(3);
    }
    const Bytes question = frame({0x00});
    // Three header bytes and one body byte.
    if (::write(fd, question.data(), question.size()) != 4) {
      ::_exit(4);
    }
    ::_exit(read_answer(fd) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Only status 0 counts as answered; a failure to switch accounts, connect or write gives false
  // as well.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(NetworkProgram, OnlyRootAndTheAllowedAccountsMayAsk) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "asking as other accounts needs root";
  }
  // Other accounts need search permission on the temporary folder to reach the socket inside it.
  fs::permissions(folder_.path(), fs::perms(0755));
  std::vector<std::string> args = service_args();
  for (const char* uid : {"4321", "4322", "4323"}) {
    args.insert(args.end(), {"--allow", uid});
  }
  Program service(args);
  ASSERT_GE(connect_to(pipe_), 0);
  EXPECT_TRUE(answered_as(pipe_, 0));
  EXPECT_TRUE(answered_as(pipe_, 4323));
  EXPECT_FALSE(answered_as(pipe_, 1000));
  // The log line ties the false result above to the service's own refusal of uid 1000.
  EXPECT_TRUE(
      service.err().wait_for("a program asked: uid 1000 may not use the network service", 10000ms))
      << service.err().text();
}

TEST_F(NetworkProgram, AnAllowEntryThatIsNoAccountKeepsThePipeClosedWithOneWarning) {
  std::vector<std::string> args = service_args();
  args.insert(args.end(), {"--allow", "bob"});
  Program service(args);
  EXPECT_TRUE(service.err().wait_for("WARN quorvel_network::service: waiting for " +
                                         pipe_.string() + ": bob is not the ID of an account",
                                     10000ms))
      << service.err().text();
  // Leaves time for a repeated warning to show up. The first and last match are then the same
  // position only if the line was written once; that it was written at all is known from the wait
  // above.
  std::this_thread::sleep_for(2500ms);
  const std::string text = service.err().text();
  EXPECT_EQ(text.find("waiting for"), text.rfind("waiting for")) << text;
  EXPECT_FALSE(fs::exists(pipe_));
}

TEST_F(NetworkProgram, UnderTheServiceManagerTellsReadyAndStopsAtSigterm) {
  // The manager's socket has to exist before the service starts, or its READY=1 would have nowhere
  // to go.
  sys::testing::NotifySocket manager(folder_.path() / "notify");
  ASSERT_TRUE(manager.bound());
  std::vector<std::string> args = service_args();
  args.push_back("--service");
  Program service(args, {"NOTIFY_SOCKET=" + (folder_.path() / "notify").string()});
  EXPECT_EQ(manager.next(), std::optional<std::string>("READY=1"));
  EXPECT_GE(connect_to(pipe_), 0);
  service.signal(SIGTERM);
  EXPECT_EQ(manager.next(), std::optional<std::string>("STOPPING=1"));
  EXPECT_EQ(service.wait_at_most(10000ms), std::optional<int>(0)) << service.err().text();
}

TEST_F(NetworkProgram, AServiceWhoseRunFailsEndsWithStatusOne) {
  fs::create_directories(state_);
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the service reads it.
  std::ofstream(state_ / "control.toml") << "control = 3\n";
  sys::testing::NotifySocket manager(folder_.path() / "notify");
  std::vector<std::string> args = service_args();
  args.push_back("--service");
  Program service(args, {"NOTIFY_SOCKET=" + (folder_.path() / "notify").string()});
  EXPECT_EQ(service.wait_at_most(10000ms), std::optional<int>(1));
  service.err().wait_for_end();
  EXPECT_NE(service.err().text().find("ERROR quorvel_ip::winsvc: the service failed: parsing "),
            std::string::npos)
      << service.err().text();

  // The same broken control.toml is still in place, yet the error named is the absent
  // NOTIFY_SOCKET, so that check has to come before the file is parsed.
  Program outside({PROGRAM, "--state-dir", state_.string(), "--service"});
  EXPECT_EQ(outside.wait_at_most(10000ms), std::optional<int>(1));
  outside.err().wait_for_end();
  EXPECT_NE(outside.err().text().find("ERROR quorvel_network: NOTIFY_SOCKET is not set"),
            std::string::npos)
      << outside.err().text();
}

TEST_F(NetworkProgram, LogFileRotatesAtStartAndAMissingFolderLogsToStandardError) {
  fs::create_directories(state_);
  // One byte more than 4 MiB (4 * 1024 * 1024 = 4194304). The whole file is expected under the old
  // name afterwards, with a smaller new log in its place.
  std::ofstream(state_ / "network.log", std::ios::binary) << std::string(4194305, 'x');
  {
    std::vector<std::string> args = service_args();
    args.push_back("--log-file");
    // The filter ends in a stray parenthesis; the service still has to start, accept a connection
    // and stop with status 0.
    Program service(args, {"QUORVEL_LOG=quorvel_network=debug,("});
    ASSERT_GE(connect_to(pipe_), 0);
    service.signal(SIGINT);
    EXPECT_EQ(service.wait_at_most(10000ms), std::optional<int>(0));
  }
  EXPECT_EQ(fs::file_size(state_ / "network.old.log"), 4194305u);
  EXPECT_LT(fs::file_size(state_ / "network.log"), 4194305u);

  const fs::path missing = folder_.path() / "missing";
  // The account bob makes the service write its "waiting for" warning, which gives the test a line
  // to look for on standard error.
  Program elsewhere({PROGRAM, "--state-dir", missing.string(), "--pipe", pipe_.string(), "--allow",
                     "bob", "--log-file"});
  EXPECT_TRUE(elsewhere.err().wait_for("waiting for", 10000ms));
  EXPECT_FALSE(fs::exists(missing / "network.log"));
}

TEST_F(NetworkProgram, AMissingStateFolderIsMadeForTheOwnerAlone) {
  const fs::path nested = folder_.path() / "services" / "network";
  std::vector<std::string> args = service_args();
  // Two levels of this path are absent, so the service has to create the parent as well.
  args[2] = nested.string();
  Program service(args);
  const int fd = connect_to(pipe_);
  ASSERT_GE(fd, 0) << service.err().text();
  // The first setting a program changes lands in the new folder.
  send_all(fd, frame({0x06, 0x00}));
  EXPECT_EQ(read_answer(fd), std::optional<Bytes>({0x02, 0x00, 0x00, 0x00, 0x00, 0x00}));
  ::close(fd);
  EXPECT_TRUE(fs::exists(nested / "own-names"));
  struct stat made{};
  ASSERT_EQ(::stat(nested.c_str(), &made), 0);
  // The mask drops the file type bits and leaves the permissions, here read, write and search for
  // the owner only.
  EXPECT_EQ(made.st_mode & 0777, 0700u);
  service.signal(SIGINT);
  EXPECT_EQ(service.wait_at_most(10000ms), std::optional<int>(0)) << service.err().text();
}

} // namespace
} // namespace quorvel::network
