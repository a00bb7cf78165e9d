// `quorvel/behind/1` end to end: the device's own forward connection against the agent's Hosts
// handler, in a network namespace of the test's with a namespace "lan" behind it (a veth pair,
// socat echo servers), names answered by a resolver of the test's.

#include "quorvel/agent/behind/hosts_behind.h"

#include "../agent_fixture.h"

#include "quorvel/mesh/agent_client/forward_connection.h"

#include "quorvel/transport/testing/netns.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/forward_messages.h"
#include "quorvel/proto/frame.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::IpAddress;
using proto::AuditEvent;
using proto::BehindAnswer;
using proto::BehindRequest;

// Makes an awaited operation return its error beside its result instead of throwing, so a read
// loop can tell the end of a stream from a reset.
constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);
constexpr std::uint16_t ECHO_PORT = 7000;
// Nothing listens here in the lan, so a connection to it is refused by a host that is up.
constexpr std::uint16_t CLOSED_PORT = 7001;
const std::string AGENT_SIDE = "10.61.0.1";
const std::string LAN_HOST = "10.61.0.2";

// The agent's side lives in a namespace of its own made before the fixture binds anything; the
// lan is a second namespace joined to it by a veth pair, with an echo server on ECHO_PORT.
class Lan : public ::testing::Test {
protected:
  // The process ID keeps the namespace names of two test programs running at once apart. The links
  // need no such suffix, as they live inside namespaces of this run.
  Lan() : lan_("qvlan" + std::to_string(::getpid())) {
    if (!home_.available()) {
      unavailable_ = home_.unavailable_reason();
      return;
    }
    // Each step runs only if the one before it succeeded. The device end qvb1 is created directly
    // inside the lan, while qvb0 stays in this thread's namespace, which the shell inherits. The
    // echo server goes to the background, so its failure does not show in the exit status; the
    // loop below finds out instead.
    const std::string setup =
        "ip netns add " + lan_ + " && ip link add qvb0 type veth peer name qvb1 netns " + lan_ +
        " && ip addr add " + AGENT_SIDE + "/24 dev qvb0 && ip link set qvb0 up && ip netns exec " +
        lan_ + " sh -c 'ip link set lo up && ip addr add " + LAN_HOST +
        "/24 dev qvb1 && ip link set qvb1 up' && (ip netns exec " + lan_ +
        " socat TCP-LISTEN:" + std::to_string(ECHO_PORT) +
        ",fork,reuseaddr EXEC:cat >/dev/null 2>&1 &)";
    // A constructor cannot skip a test, so the reason is stored and SetUp() acts on it.
    if (std::system(("(" + setup + ") >/dev/null 2>&1").c_str()) != 0) {
      unavailable_ = "cannot make the lan namespace with iproute2 and socat";
      return;
    }
    // Until the echo server listens.
    for (int i = 0; i < 100; ++i) {
      // Looks for the listening port from inside the lan, up to 100 times with 20 ms between, so
      // for at least 2 s before giving up.
      if (std::system(("ip netns exec " + lan_ + " ss -ltn | grep -q :" + std::to_string(ECHO_PORT))
                          .c_str()) == 0) {
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    unavailable_ = "the echo server of the lan did not start";
  }
  // The processes go first, because a network namespace lives on while one runs in it, even after
  // its name is deleted. `xargs -r` runs nothing on an empty list, and the `;` lets the deletion
  // run either way, also after a setup that stopped halfway.
  ~Lan() override {
    // Only the test's own programs run in its lan.
    (void)std::system(("ip netns pids " + lan_ + " 2>/dev/null | xargs -r kill; ip netns del " +
                       lan_ + " >/dev/null 2>&1")
                          .c_str());
  }

  // Declared first, so the thread is already in its own namespace when the constructor's body runs
  // the setup commands.
  transport::testing::ThreadNamespace home_;
  std::string lan_;
  // Empty when the lan is usable, otherwise the reason each test is skipped with.
  std::string unavailable_;
};

// What the device saw of one stream: the bytes that came back, and the reset code if the stream
// did not end with a plain end of file.
struct StreamEnd {
  std::string echoed;
  std::optional<std::uint64_t> reset;
};

// `Lan` is a base of this fixture, so the namespaces exist before the fixture's own members are
// made and go after them.
class HostsBehindTest : public testing::AgentFixtureOn<Lan> {
protected:
  void SetUp() override {
    if (!unavailable_.empty()) {
      GTEST_SKIP() << unavailable_;
    }
  }

  // Each test calls this first, and grants separately, so that a test can also meet an agent that
  // has granted nothing. The agent needs its trust and its endpoint before the router starts to
  // accept on that endpoint.
  void start_hosts() {
    AgentSetup setup;
    setup.audit = audit_;
    setup.secret = agent_key_;
    agent_ = make_agent(std::move(setup), io_.get_executor(), clock_);
    (void)agent_.trust->set_trust_signed(SignedGrants{});
    ASSERT_TRUE(bind_agent_endpoint(
        transport::testing::loopback_config({std::string(proto::BEHIND_PROTOCOL)})));
    auto resolver = [this](const std::string& host) -> base::Result<std::vector<IpAddress>> {
      // Atomic because the resolver is handed over together with the pool's executor, while the
      // test thread reads the count.
      ++lookups_;
      if (host == "db.lan") {
        return std::vector<IpAddress>{*IpAddress::parse(LAN_HOST)};
      }
      if (host == "far.lan") {
        return std::vector<IpAddress>{*IpAddress::parse("10.99.0.1")};
      }
      // The agent's own address in the lan: inside the granted /24, yet to be refused.
      if (host == "self.lan") {
        return std::vector<IpAddress>{*IpAddress::parse(AGENT_SIDE)};
      }
      return base::Error("Name or service not known");
    };
    hosts_ = std::make_shared<Hosts>(
        HostsSetup{agent_, std::make_shared<Forwarder>(), resolver, pool_.get_executor()},
        io_.get_executor());
    // The protocol name here must be the one the endpoint was bound with above, or no connection
    // would reach `hosts_`.
    router_.emplace(transport::Router::spawn(io_.get_executor(), *agent_endpoint_,
                                             {{std::string(proto::BEHIND_PROTOCOL), hosts_}},
                                             base::SystemClock::instance()));
  }

  // The device reaches the lan's network on every port.
  void grant_lan() {
    BehindGrant grant;
    grant.networks = {{*IpAddress::parse("10.61.0.0"), 24}};
    (void)agent_.trust->set_trust_behind(
        {{device_key_.id(), std::make_shared<const BehindGrant>(grant)}});
  }

  // Uses a new connection for each request. On a failure it records it and returns nothing, so the
  // comparison in the test fails as well.
  std::optional<BehindAnswer> ask(BehindRequest request) {
    base::Result<transport::Connection> connection = connect(proto::BEHIND_PROTOCOL);
    if (!connection) {
      ADD_FAILURE() << connection.error().chain_text();
      return std::nullopt;
    }
    auto answer = transport::testing::run(
        io_, proto::ask<BehindAnswer>(*connection, std::move(request), proto::BEHIND_ANSWER_LIMIT));
    // Closed before the answer is looked at, so the connection ends on the failing path too.
    mesh::close_connection_done(std::move(*connection));
    // The outer check is for a request that did not finish, the inner one for a request that ended
    // with an error.
    if (!answer || !*answer) {
      ADD_FAILURE() << "no answer";
      return std::nullopt;
    }
    return std::move(**answer);
  }

  // Goes through the device's real client code. A hang is turned into an error, so callers have
  // one kind of failure to check.
  base::Result<transport::Connection> forward(std::string host, std::uint16_t port) {
    auto opened = transport::testing::run(
        io_,
        mesh::open_forward_connection(node_, device_key_, agent_key_.id(), std::move(host), port));
    if (!opened) {
      return base::Error("the forward hung");
    }
    return std::move(*opened);
  }

  // One stream: the opening byte and `bytes` in one write, then the device's end; read to the
  // end.
  StreamEnd stream_through(transport::Connection& connection, std::string bytes,
                           std::uint8_t opening = BEHIND_OPEN_TCP) {
    // Captures nothing and takes its values as parameters: those are copied into the coroutine's
    // frame, whereas captures would stay in the lambda object.
    auto going = [](transport::Connection connection,
                    std::string sent) -> asio::awaitable<StreamEnd> {
      auto stream = co_await connection.open_bi();
      if (!stream) {
        co_return StreamEnd{"no stream", std::nullopt};
      }
      (void)co_await asio::async_write(*stream, asio::buffer(sent), AS_TUPLE);
      (void)co_await stream->send().finish();
      StreamEnd end;
      std::array<char, 4096> buffer{};
      for (;;) {
        auto [error, read] =
            co_await stream->recv().async_read_some(asio::buffer(buffer), AS_TUPLE);
        // Appended before the error is examined, so no byte that arrives with the end is lost; a
        // read of 0 bytes adds nothing.
        end.echoed.append(buffer.data(), read);
        if (error) {
          // End of file is the normal end and leaves `reset` empty. For another error the code
          // comes from the stream, not from the error value.
          if (error != asio::error::eof) {
            end.reset = stream->recv().reset_code();
          }
          co_return end;
        }
      }
    };
    auto ended = transport::testing::run(
        io_, going(connection, std::string(1, static_cast<char>(opening)) + bytes));
    EXPECT_TRUE(ended) << "the stream hung";
    return ended ? *ended : StreamEnd{};
  }

  std::atomic<int> lookups_{0};
  std::shared_ptr<Hosts> hosts_;
};

TEST_F(HostsBehindTest, LookupsAnswerTheAllowedAddressesOrTheRefusal) {
  start_hosts();
  grant_lan();
  EXPECT_EQ(ask(BehindRequest{BehindRequest::Lookup{"[10.61.0.2]"}}),
            (BehindAnswer{BehindAnswer::Addresses{{*IpAddress::parse(LAN_HOST)}}}));
  // The test's resolver knows only the exact text "db.lan", so this answer shows that the name was
  // lowercased and its final dot removed before the lookup.
  EXPECT_EQ(ask(BehindRequest{BehindRequest::Lookup{"DB.lan."}}),
            (BehindAnswer{BehindAnswer::Addresses{{*IpAddress::parse(LAN_HOST)}}}));
  // Outside the rules, and this machine's own address inside them.
  for (const std::string host : {"far.lan", "self.lan"}) {
    // Both names get the same words, so the peer does not learn that self.lan is this machine.
    EXPECT_EQ(ask(BehindRequest{BehindRequest::Lookup{host}}),
              (BehindAnswer{
                  BehindAnswer::Refused{"no rule lets you use " + host +
                                        " behind this machine; an admin can allow its address"}}));
  }
  EXPECT_EQ(ask(BehindRequest{BehindRequest::Lookup{"web.office.quorvel"}}),
            (BehindAnswer{BehindAnswer::Refused{
                "web.office.quorvel is a device of the network itself; use it directly, not "
                "behind a machine"}}));
  EXPECT_EQ(ask(BehindRequest{BehindRequest::Connect{"db.lan", 0}}),
            (BehindAnswer{BehindAnswer::Refused{"port 0 is nobody's"}}));
  // One lookup each for db.lan, far.lan and self.lan. The address literal, the name of the
  // network's own device and port 0 were all answered without one.
  EXPECT_EQ(lookups_.load(), 3);
}

TEST_F(HostsBehindTest, AStrangerIsClosedUnauthorizedAndARefusedConnectIsAudited) {
  start_hosts();
  // No grant has been made yet, so the agent does not know this device as one that may connect.
  base::Result<transport::Connection> stranger = forward("db.lan", ECHO_PORT);
  ASSERT_FALSE(stranger);
  // The device can see its refusal before the agent has written the event, hence the wait.
  ASSERT_TRUE(run_until([&] { return !audit_events<AuditEvent::Rejected>().empty(); }));
  grant_lan();
  base::Result<transport::Connection> refused = forward("far.lan", ECHO_PORT);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(),
            "no rule lets you use port 7000 of far.lan behind this machine; an admin can allow "
            "its address");
  using Use = AuditEvent::SubnetUse;
  // The event has the unspecified address with the port, as no address was allowed. It is also the
  // only use recorded: the stranger's attempt counts as a rejection.
  EXPECT_EQ(
      audit_events<Use>(),
      (std::vector<Use>{{{IpAddress(), ECHO_PORT},
                         false,
                         proto::Outcome{proto::Outcome::Refused{"far.lan: no rule allows it"}}}}));
}

TEST_F(HostsBehindTest, AGrantedConnectionCarriesEachStreamToTheHostAndAuditsItOnce) {
  start_hosts();
  grant_lan();
  base::Result<transport::Connection> connection = forward("db.lan", ECHO_PORT);
  ASSERT_TRUE(connection) << connection.error().chain_text();
  // The bytes behind the opening byte, in the same write, reach the host.
  for (int i = 0; i < 100; ++i) {
    const StreamEnd end = stream_through(*connection, "ping " + std::to_string(i));
    ASSERT_EQ(end.echoed, "ping " + std::to_string(i));
    ASSERT_FALSE(end.reset);
  }
  using Use = AuditEvent::SubnetUse;
  // A hundred streams to one address and port with one outcome leave a single event.
  EXPECT_EQ(audit_events<Use>(),
            (std::vector<Use>{{{*IpAddress::parse(LAN_HOST), ECHO_PORT},
                               false,
                               proto::Outcome{proto::Outcome::Ok{"as db.lan"}}}}));
  // Every stream looks the name up again, from the cache while it is fresh.
  EXPECT_EQ(lookups_.load(), 1);
  // An opening byte other than BEHIND_OPEN_TCP resets the stream, and no connection to the host is
  // made for it.
  EXPECT_EQ(stream_through(*connection, "x", 0).reset, FORWARD_BROKEN_CODE);
}

TEST_F(HostsBehindTest, AClosedPortResetsWithOneAndALostGrantClosesUnauthorized) {
  start_hosts();
  grant_lan();
  base::Result<transport::Connection> closed = forward("db.lan", CLOSED_PORT);
  // The forward itself succeeds, since the name and port are allowed; that nobody listens only
  // shows once a stream is opened.
  ASSERT_TRUE(closed) << closed.error().chain_text();
  EXPECT_EQ(stream_through(*closed, "x").reset, PORT_UNREACHABLE_CODE);
  mesh::close_connection_done(std::move(*closed));

  base::Result<transport::Connection> connection = forward("db.lan", ECHO_PORT);
  ASSERT_TRUE(connection) << connection.error().chain_text();
  (void)agent_.trust->set_trust_behind({});
  // The call above replaces all grants with none. The agent has to close the open connection by
  // itself, since no stream or request prompts it here.
  ASSERT_TRUE(run_until([&] { return connection->close_reason().has_value(); }));
  EXPECT_EQ(connection->close_reason()->code, proto::CLOSE_UNAUTHORIZED.code);
}

} // namespace
} // namespace quorvel::agent
