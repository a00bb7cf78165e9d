// The one-off switch-off at the network server: against a scripted server on a pipe of the
// test's own (byte for byte), and against a real `quorvel_net run` in a network namespace.

#include "quorvel/mesh/kill_switch/net_server_switch_off.h"

#include "quorvel/ip/pipes/local_frame.h"
#include "quorvel/ip/pipes/net_messages.h"
#include "quorvel/proto/codec.h"

#include "quorvel/sys/local_pipe.h"
#include "quorvel/sys/testing/network_namespace.h"
#include "quorvel/transport/testing/program.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/hex.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/outcome.h"
#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::outcome_of;

// Only a hung test waits this long.
constexpr auto REAL_TIME_BOUND = 30s;

// The three frames the service writes, and nothing else.
constexpr std::string_view SWITCH_OFF_FRAMES = "000301000301"
                                               "0002010500"
                                               "0002010100";

// Puts received bytes into the same form as SWITCH_OFF_FRAMES, so the tests compare plain strings
// and a mismatch prints as readable hex.
std::string hex_of(const base::Bytes& bytes) {
  return base::to_hex(bytes);
}

// A server on one pipe that reads the service's three frames, answers with `script` and then
// takes whatever else comes until the service hangs up.
struct ScriptedServer {
  base::Bytes script;
  bool close_after_script = false;
  std::string received;
  std::string received_after;
  bool answered = false;
  bool hung_up = false;

  // Serves one connection only. The flags it sets are how the test body follows its progress:
  // `answered` once the script has been written, `hung_up` once the connection has ended from
  // either side. The server object must outlive this coroutine, which writes to its members.
  asio::awaitable<base::Result<void>> serve(sys::PipeListener& listener) {
    auto accepted = co_await listener.accept();
    if (!accepted) {
      co_return std::move(accepted.error());
    }
    sys::LocalStream stream = std::move(*accepted);
    // Two hex digits make one byte, so the 32 digits of the constant give a buffer of 16 bytes.
    // The read completes when all 16 are in or the stream fails.
    base::Bytes first(SWITCH_OFF_FRAMES.size() / 2);
    auto [read_code, read_size] =
        co_await asio::async_read(stream, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
    // After a short read only the bytes that came are kept; otherwise the zeros left in the buffer
    // would show up in `received` as if the service had sent them.
    first.resize(read_size);
    received = hex_of(first);
    (void)co_await asio::async_write(stream, asio::buffer(script),
                                     asio::as_tuple(asio::use_awaitable));
    answered = true;
    // Closing here, with no further read, makes the service see the end of the stream right after
    // the script.
    if (close_after_script) {
      stream.close();
      hung_up = true;
      co_return base::ok();
    }
    for (;;) {
      std::array<std::uint8_t, 256> more{};
      auto [code, got] =
          co_await stream.async_read_some(asio::buffer(more), asio::as_tuple(asio::use_awaitable));
      // Bytes are added before the code is looked at, so nothing that arrives together with the
      // end of the stream is lost. A plain hang-up adds zero bytes and leaves the string empty.
      received_after += hex_of(base::Bytes(more.begin(), more.begin() + got));
      if (code) {
        break;
      }
    }
    hung_up = true;
    co_return base::ok();
  }
};

class NetServerSwitchOff : public ::testing::Test {
protected:
  // A skip raised in SetUp also keeps the test body from running. The service refuses a pipe that
  // root does not serve, so without root the scripted cases could not get past that check.
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the network server's pipe must be served by root";
    }
  }

  // Runs the io_context until `done` or the real-time bound.
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds most = REAL_TIME_BOUND) {
    // The bound is measured on the real steady clock and not on `clock_`, which stands still until
    // a test advances it.
    const auto deadline = std::chrono::steady_clock::now() + most;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that has run out of work stays stopped, and run_for would then return at
      // once without running anything spawned later; restart() makes it usable again. The slices
      // of 5 ms let `done` be checked between them.
      if (io_.stopped()) {
        io_.restart();
      }
      io_.run_for(5ms);
    }
    // Asks once more, so that a condition met in the last slice before the deadline still counts.
    return done();
  }

  // The outcome of one release against `server`: the clock moves past the limit only once the
  // server has answered and the service still waits.
  std::expected<void, std::string> release_against(ScriptedServer& server) {
    // The listener lives only for this call, so each case binds the pipe anew and meets no
    // connection left from the case before.
    auto listener = sys::PipeListener::bind(io_.get_executor(), pipe_, sys::PipeAccess::Owner);
    EXPECT_TRUE(listener) << listener.error().chain_text();
    base::spawn(io_.get_executor(), "scripted server", server.serve(*listener),
                [](base::Result<void>) {});
    std::optional<base::Result<void>> outcome;
    base::spawn(io_.get_executor(), "switch off", release_kill_switch_at_net_server(clock_, pipe_),
                [&](base::Result<void> result) { outcome = std::move(result); });
    EXPECT_TRUE(run_until([&] { return server.answered; }));
    // The service gets 200 ms of real time to decide from the answers alone. Running out is no
    // failure here, so the result is not checked; it only means that the service still waits and
    // the clock has to move.
    run_until([&] { return outcome.has_value(); }, 200ms);
    if (!outcome) {
      clock_.advance(KILL_SWITCH_OFF_LIMIT);
    }
    // Waits for both ends: the outcome shows that the service has finished, and `hung_up` that the
    // server's coroutine is past its last read. Both coroutines refer to locals of this function
    // or its caller, so returning earlier would leave them with dangling references.
    EXPECT_TRUE(run_until([&] { return outcome.has_value() && server.hung_up; }));
    if (!outcome) {
      return std::unexpected("no outcome");
    }
    return outcome_of(*outcome);
  }

  asio::io_context io_;
  base::ManualClock clock_;
  base::testing::TempFolder folder_;
  // Built from `folder_`, so it must stay declared after it: members are initialised in the order
  // of their declaration.
  fs::path pipe_ = folder_.path() / "protected" / "quorvel-net";
};

// Each frame in a script is a length of two bytes, high byte first, then a kind byte, then the
// body. "0004010500" with "0000" is therefore length 4, kind 1 and the body 05 00 00 00. The line
// breaks within the literals do not mark frames. A new case needs a length that matches its body,
// or the bytes after it are read as part of the wrong frame.
TEST_F(NetServerSwitchOff, WritesThreeFramesAndActsOnTheAnswersThatDecide) {
  struct Case {
    std::string name;
    std::string script_hex;
    std::expected<void, std::string> want;
  };
  // Hex 4000 is 16384, so this is a frame of kind 0 with a body of 16384 zero bytes, two digits
  // each. It is the longest body that the cases expect to pass; the header 4001 further down, one
  // byte more, must be refused.
  const std::string packet_of_16384 = "4000"
                                      "00" +
                                      std::string(2 * 16384, '0');
  const std::vector<Case> cases{
      {"version 3, then a state with both flags off",
       "0002010003"
       "000401050000"
       "00",
       {}},
      {"a state with both flags off before any version",
       "0004010500"
       "0000",
       {}},
      {"packets between the answers are skipped",
       "0002004500"
       "0002010003" +
           packet_of_16384 +
           "0004010500"
           "0000",
       {}},
      {"a state with both flags off and a text",
       "0007010500"
       "00"
       "01026869",
       {}},
      {"a ping and outcomes are read past",
       "00010103"
       "0002010400"
       "0004010500"
       "0000",
       {}},
      {"a state with the kill switch on and no text waits until the limit",
       "0004010500"
       "0100",
       std::unexpected("quorvel-net does not answer")},
      {"a state with a flag on and a text",
       "0008010501"
       "0001"
       "03626164",
       std::unexpected("bad")},
      {"a refusal",
       "00040102"
       "026e6f",
       std::unexpected("no")},
      {"version 2", "0002010002",
       std::unexpected("the network service has another version; restart both")},
      {"a header of 16385 bytes", "400101",
       std::unexpected("quorvel-net hung up: a message that is too long")},
      {"a frame of kind 2 with 10 bytes", "000a02" + std::string(20, '0'),
       std::unexpected("quorvel-net hung up: a message of an unknown kind")},
      {"a message that does not decode", "000101ff",
       std::unexpected("quorvel-net hung up: a message that is not known")},
  };
  // All cases share one fixture, so time that an earlier case added to `clock_` stays added; the
  // limit has to count from the start of each release.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server{base::from_hex(c.script_hex).value()};
    EXPECT_EQ(release_against(server), c.want);
    EXPECT_EQ(server.received, SWITCH_OFF_FRAMES);
    // Nothing more was written, and the connection closed when the outcome came.
    EXPECT_EQ(server.received_after, "");
    EXPECT_TRUE(server.hung_up);
  }
}

TEST_F(NetServerSwitchOff, AServerThatHangsUpBeforeDecidingIsReported) {
  // The script holds only the version, which decides nothing, and `true` makes the server close
  // after it. The outcome must therefore come from the hang-up.
  ScriptedServer server{base::from_hex("0002010003").value(), true};
  EXPECT_EQ(release_against(server), std::unexpected("quorvel-net hung up: early eof"));
}

// Neither half has a server that accepts or answers, so both outcomes must come from opening the
// pipe. The first half runs before anything is bound, while the path does not exist yet.
TEST_F(NetServerSwitchOff, NoServerOrOneOfAnotherAccountMeansTheServiceDoesNotRun) {
  std::optional<base::Result<void>> missing;
  base::spawn(io_.get_executor(), "switch off", switch_off_at_net_server(pipe_),
              [&](base::Result<void> result) { missing = std::move(result); });
  ASSERT_TRUE(run_until([&] { return missing.has_value(); }));
  ASSERT_FALSE(*missing);
  EXPECT_EQ(missing->error().message(), "the network service is not installed or does not run");
  EXPECT_TRUE(missing->error().is(base::ErrorKind::NotFound)) << missing->error().chain_text();

  // A pipe that another account has taken: refused before a byte is written.
  auto listener = sys::PipeListener::bind(io_.get_executor(), pipe_, sys::PipeAccess::Everyone);
  ASSERT_TRUE(listener);
  // Only the owner of the socket file changes; the listener still belongs to this process. The
  // refusal thus has to rest on who owns the pipe, even though connecting to it is open to
  // everyone.
  ASSERT_EQ(::lchown(pipe_.c_str(), 4321, 4321), 0);
  std::optional<base::Result<void>> foreign;
  base::spawn(io_.get_executor(), "switch off", switch_off_at_net_server(pipe_),
              [&](base::Result<void> result) { foreign = std::move(result); });
  ASSERT_TRUE(run_until([&] { return foreign.has_value(); }));
  ASSERT_FALSE(*foreign);
  EXPECT_EQ(foreign->error().chain_text(),
            "the network service is not installed or does not run: the pipe " + pipe_.string() +
                " is not served by root");
}

TEST(NetServerPipe, IsTheOptionWhenGivenElseTheServersOwn) {
  EXPECT_EQ(net_server_pipe(std::string("/tmp/x/quorvel-net")), fs::path("/tmp/x/quorvel-net"));
  EXPECT_EQ(net_server_pipe(std::nullopt), fs::path("/run/quorvel/protected/quorvel-net"));
}

// The text must be a valid address of this family, since neither the parse result nor the family
// is checked before use. The same holds for `v6`.
base::Ipv4Address v4(std::string_view text) {
  return *base::IpAddress::parse(text).value().v4();
}
base::Ipv6Address v6(std::string_view text) {
  return *base::IpAddress::parse(text).value().v6();
}

// One connection to the real server's pipe, as the network service, that turns the kill
// switch on with an exit and then goes away without a word.
void leave_an_exit_behind(const fs::path& pipe) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; as the structure was zeroed, the path
  // always ends in a null byte.
  std::strncpy(to.sun_path, pipe.c_str(), sizeof to.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // Makes a blocked recv fail after 30 seconds, so a silent server fails the assertions below
  // instead of hanging the test.
  const timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  using ip::NetRequest;
  base::Bytes frames;
  // The introduction carries version 3, the one the scripted cases accept. The three requests are
  // gathered in one buffer and go out in a single send.
  for (const NetRequest& request :
       {NetRequest{NetRequest::Introduction{{3, ip::NetCallerRole::Client}}},
        NetRequest{NetRequest::Exit{ip::ExitWish{false, {}}}},
        NetRequest{NetRequest::Adapter{ip::AdapterPlan{v4("198.18.16.0"), v6("fd12:3456:789a::"),
                                                       v4("198.18.16.7"), v6("fd12:3456:789a::7"),
                                                       false}}}}) {
    ASSERT_TRUE(ip::write_local_frame<NetRequest>(frames, request));
  }
  // With MSG_NOSIGNAL a server that has already gone makes send fail, where SIGPIPE would
  // otherwise end the whole test program.
  ASSERT_EQ(::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(frames.size()));
  // Read until the kill switch is reported on.
  for (;;) {
    std::uint8_t header[3];
    ASSERT_EQ(::recv(fd, header, 3, MSG_WAITALL), 3);
    // The first two header bytes are the length, high byte first: 00 04 gives a body of 4 bytes.
    // The third byte, the kind, is not looked at, so every frame that comes before the status must
    // decode as a reply.
    base::Bytes body(std::size_t{header[0]} << 8 | header[1]);
    ASSERT_EQ(::recv(fd, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
    auto reply = proto::decode<ip::NetReply>(body);
    ASSERT_TRUE(reply);
    if (const auto* exit = std::get_if<ip::NetReply::ExitStatus>(&reply->value)) {
      // Replies of other types are passed over, but the first exit status must already report the
      // kill switch on; one that reports it off fails the test.
      ASSERT_TRUE(exit->kill_switch_on);
      break;
    }
  }
  ::close(fd);
}

TEST_F(NetServerSwitchOff, ReleasesTheKillSwitchOfARealNetworkServer) {
  // The process id keeps test programs that run at the same time from choosing the same namespace
  // name.
  const std::string name = "quorvel-test-" + std::to_string(::getpid()) + "-switch-off";
  if (!sys::testing::run_here("ip netns add " + name)) {
    GTEST_SKIP() << "cannot make a network namespace with iproute2";
  }
  const fs::path state = folder_.path() / "state";
  fs::permissions(folder_.path(), fs::perms(0755));
  {
    // The shell takes the binary as $0 and the rest as "$@", then replaces itself with it, so the
    // signal and the exit status below are the server's own. `ip netns exec` gives the command its
    // own mounts, so the tmpfs hides /run only there. The pipe lies in the temporary folder and
    // stays reachable, as a socket path is not bound to a network namespace.
    transport::testing::Program server(
        {"/usr/sbin/ip", "netns", "exec", name, "/bin/sh", "-c",
         "mount -t tmpfs none /run && ip link set lo up && exec \"$0\" \"$@\"",
         QUORVEL_BINARY_DIR "/quorvel-net/quorvel_net", "--state-dir", state.string(), "run",
         "--pipe", pipe_.string(), "--service-user", "4321"});
    ASSERT_TRUE(
        server.err().wait_for("waiting for the agent and the network service", REAL_TIME_BOUND))
        << server.err().text();
    leave_an_exit_behind(pipe_);
    // Listing succeeds only while the chain exists. Seeing it here is what gives the failed
    // listing after the release its meaning.
    ASSERT_TRUE(
        sys::testing::run_here("ip netns exec " + name + " nft list chain inet quorvel kill"));

    std::optional<base::Result<void>> released;
    // Uses the system clock, since a real server answers in real time and nobody would advance a
    // manual one.
    base::spawn(io_.get_executor(), "switch off",
                release_kill_switch_at_net_server(base::SystemClock::instance(), pipe_),
                [&](base::Result<void> result) { released = std::move(result); });
    ASSERT_TRUE(run_until([&] { return released.has_value(); })) << server.err().text();
    EXPECT_EQ(outcome_of(*released), (std::expected<void, std::string>{})) << server.err().text();
    EXPECT_FALSE(
        sys::testing::run_here("ip netns exec " + name + " nft list chain inet quorvel kill"));

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_at_most(REAL_TIME_BOUND), std::optional<int>(0)) << server.err().text();
  }
  // Comes after the inner scope, so the server has ended before its namespace is removed.
  sys::testing::run_here("ip netns del " + name);
}

} // namespace
} // namespace quorvel::mesh
