// `quorvel/port/1` end to end: the device's own forward connection against the agent's Ports
// handler on loopback, forwarding to TCP listeners of the test on the loopback addresses.

#include "quorvel/agent/ports/port_forwarding.h"

#include "../agent_fixture.h"

#include "quorvel/agent/forwarding/stream_forwarding.h"

#include "quorvel/mesh/agent_client/forward_connection.h"

#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/forward_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/base/testing/temp_folder.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <fstream>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using proto::AuditEvent;
using proto::Permission;

// An awaited operation yields its error code as a value beside its result instead of throwing, so
// the coroutines below can branch on an end of stream or a closed acceptor.
constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);

// A TCP echo service of the test on one loopback address; counts what it accepted and keeps
// its connections open until they end.
class EchoListener {
public:
  // Port 0 lets the system choose a free port, which port() reads back. The members are all
  // initialized before the body runs, so serve() finds the counter and the socket list ready.
  EchoListener(asio::io_context& io, asio::ip::address address)
      : acceptor_(io, tcp::endpoint(address, 0)) {
    transport::testing::spawn(io.get_executor(), serve());
  }
  // Must be read before stop(): a closed acceptor has no local endpoint, and this overload of
  // local_endpoint() throws then.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_; }
  // Closing the acceptor fails the pending accept, which ends serve(), and closing the sockets
  // fails the pending reads of echo(). Errors are ignored because a test may stop a listener that
  // the fixture's destructor stops again.
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& socket : open_) {
      socket->close(ignored);
    }
  }

private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(AS_TUPLE);
      if (error) {
        co_return;
      }
      // Counted at the accept, before any byte is echoed, so the number tells how many connections
      // the agent made, whether or not they carried data.
      ++accepted_;
      auto held = std::make_shared<tcp::socket>(std::move(socket));
      open_.push_back(held);
      transport::testing::spawn(acceptor_.get_executor(), echo(held));
    }
  }
  // Static, with the socket as a shared parameter: the coroutine's frame keeps the socket alive by
  // itself and needs nothing of the listener.
  static asio::awaitable<void> echo(std::shared_ptr<tcp::socket> socket) {
    std::array<char, 4096> buffer{};
    for (;;) {
      auto [error, read] = co_await socket->async_read_some(asio::buffer(buffer), AS_TUPLE);
      if (error) {
        boost::system::error_code ignored;
        // `open_` still holds the socket, so returning would not close it. The explicit shutdown
        // passes the end on to the agent, after everything read has been written back.
        socket->shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      // Writes all `read` bytes before the loop reads again, because the next read reuses the same
      // buffer.
      auto [write_error, written] =
          co_await asio::async_write(*socket, asio::buffer(buffer.data(), read), AS_TUPLE);
      if (write_error) {
        co_return;
      }
    }
  }

  tcp::acceptor acceptor_;
  int accepted_ = 0;
  std::vector<std::shared_ptr<tcp::socket>> open_;
};

// How a forwarded stream ended for the device.
struct StreamEnd {
  // The bytes that came back before the end, also when the end was a reset.
  std::string echoed;
  // The agent's reset code; none at a plain end.
  std::optional<std::uint64_t> reset;
};

// A test calls start_ports() first, since it makes the agent whose trust allow_ports() changes and
// the router that answers forward(). Over the connection from forward(), open_stream() sends the
// opening byte and data, and finish_and_read() collects the echo and the way the stream ended.
class PortForwardingTest : public testing::AgentFixture {
protected:
  // Runs before the members and the base fixture are destroyed, so the listeners close while the
  // `io_` they work on still exists.
  ~PortForwardingTest() override {
    for (EchoListener* listener : {&v4_, &v6_}) {
      listener->stop();
    }
  }

  // The Ports handler of an agent that trusts `local`; the device gets its rights through the
  // control plane's grants.
  void start_ports(TrustedPeers local = {}) {
    AgentSetup setup;
    setup.local = std::move(local);
    setup.audit = audit_;
    setup.secret = agent_key_;
    agent_ = make_agent(std::move(setup), io_.get_executor(), clock_);
    ASSERT_TRUE(bind_agent_endpoint(
        transport::testing::loopback_config({std::string(proto::PORT_PROTOCOL)})));
    // The agent looks for SSH host keys in the test's own folder, not in the machine's. `ports_`
    // stays with the fixture as well as the router, so a test can ask the handler for its limits
    // directly.
    ports_ = std::make_shared<Ports>(PortsSetup{agent_, ssh_.path(), pool_.get_executor()},
                                     io_.get_executor());
    router_.emplace(transport::Router::spawn(io_.get_executor(), *agent_endpoint_,
                                             {{std::string(proto::PORT_PROTOCOL), ports_}},
                                             base::SystemClock::instance()));
  }

  // Sets the device's whole grant and does not add to it: an empty list takes away what an earlier
  // call allowed. A range names its first and last port, so {p, p} allows the single port p.
  void allow_ports(proto::PortRanges ranges) {
    (void)agent_.trust->set_trust_control_ports({{device_key_.id(), std::move(ranges)}});
  }

  // Folds two failures into one result: an empty optional means that the time for running the
  // coroutine ran out, while an error inside it is the agent's refusal or a failed connection.
  base::Result<transport::Connection> forward(std::uint16_t port) {
    auto opened = transport::testing::run(
        io_,
        mesh::open_forward_connection(node_, device_key_, agent_key_.id(), std::nullopt, port));
    if (!opened) {
      return base::Error("the forward hung");
    }
    return std::move(*opened);
  }

  // A stream of `connection` that starts with `opening` and then sends `bytes`.
  std::optional<transport::BiStream> open_stream(transport::Connection& connection,
                                                 std::uint8_t opening, std::string bytes = {}) {
    auto opened =
        transport::testing::run(io_, open_and_send(connection, opening, std::move(bytes)));
    if (!opened || !*opened) {
      // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
      // here and the empty result lets the caller's ASSERT_TRUE stop the test.
      ADD_FAILURE() << "opening a stream: " << (opened ? opened->error().chain_text() : "hung");
      return std::nullopt;
    }
    return std::move(**opened);
  }

  // Finishes the device's side and reads the stream to its end.
  StreamEnd finish_and_read(transport::BiStream& stream) {
    auto ended = transport::testing::run(io_, finish_and_read_to_end(stream));
    EXPECT_TRUE(ended) << "reading hung";
    return ended ? *ended : StreamEnd{};
  }

  // Leaves the sending side open, so the caller decides when the stream ends; the revocation and
  // limit tests need streams that stay open.
  static asio::awaitable<base::Result<transport::BiStream>>
  open_and_send(transport::Connection connection, std::uint8_t opening, std::string bytes) {
    auto stream = co_await connection.open_bi();
    if (!stream) {
      co_return std::move(stream.error());
    }
    // The opening byte goes in front of the data in one write: "hello" becomes six bytes, of which
    // the listener gets five.
    std::string sent(1, static_cast<char>(opening));
    sent += bytes;
    auto [error, written] = co_await asio::async_write(*stream, asio::buffer(sent), AS_TUPLE);
    if (error) {
      co_return base::error_from_code(error);
    }
    co_return std::move(*stream);
  }

  // Finishing comes first because the echo ends only after its own input has ended; reading to the
  // end without it would wait for good.
  static asio::awaitable<StreamEnd> finish_and_read_to_end(transport::BiStream& stream) {
    (void)co_await stream.send().finish();
    co_return co_await read_to_end(stream.recv());
  }

  static asio::awaitable<StreamEnd> read_to_end(transport::RecvStream& recv) {
    StreamEnd end;
    std::array<char, 4096> buffer{};
    for (;;) {
      auto [error, read] = co_await recv.async_read_some(asio::buffer(buffer), AS_TUPLE);
      // Appended before the error is looked at, so bytes delivered together with the end are not
      // lost; a count of zero adds nothing.
      end.echoed.append(buffer.data(), read);
      if (error) {
        // A plain end arrives as eof and leaves `reset` empty, which is how the tests tell it from
        // a reset.
        if (error != asio::error::eof) {
          end.reset = recv.reset_code();
        }
        co_return end;
      }
    }
  }

  base::testing::TempFolder ssh_;
  EchoListener v4_{io_, asio::ip::address_v4::loopback()};
  EchoListener v6_{io_, asio::ip::address_v6::loopback()};
  std::shared_ptr<Ports> ports_;
};

TEST_F(PortForwardingTest, AGrantedPortCarriesEachStreamAsOneConnectionAndEndsWithItsCounters) {
  start_ports();
  allow_ports({{v4_.port(), v4_.port()}});
  base::Result<transport::Connection> connection = forward(v4_.port());
  ASSERT_TRUE(connection) << connection.error().chain_text();
  for (const std::string text : {"hello", "over the mesh"}) {
    std::optional<transport::BiStream> stream = open_stream(*connection, OPEN_TCP_CONNECTION, text);
    ASSERT_TRUE(stream);
    const StreamEnd end = finish_and_read(*stream);
    EXPECT_EQ(end.echoed, text);
    EXPECT_FALSE(end.reset);
  }
  // One accept for each of the two streams, although both ran over the same forward connection.
  EXPECT_EQ(v4_.accepted(), 2);
  mesh::close_connection_done(std::move(*connection));
  // The agent records the close in its own time after the device's side has gone, so the test
  // keeps the loop running until the event is there.
  ASSERT_TRUE(run_until([&] { return !audit_events<AuditEvent::PortClose>().empty(); }));
  EXPECT_EQ(
      audit_events<AuditEvent::PortOpen>(),
      (std::vector<AuditEvent::PortOpen>{{v4_.port(), proto::Outcome{proto::Outcome::Ok{}}}}));
  // Two streams with 5 + 13 = 18 bytes in each direction; the opening bytes are not counted.
  EXPECT_EQ(audit_events<AuditEvent::PortClose>(),
            (std::vector<AuditEvent::PortClose>{{v4_.port(), 2, 18, 18, "closed"}}));
}

TEST_F(PortForwardingTest, APortOnlyTheV6LoopbackServesIsReachedAfterTheV4OneRefuses) {
  // A peer trusted locally needs no port rule, so allow_ports() is not called here.
  start_ports({device_key_.id()});
  base::Result<transport::Connection> connection = forward(v6_.port());
  ASSERT_TRUE(connection) << connection.error().chain_text();
  std::optional<transport::BiStream> stream = open_stream(*connection, OPEN_TCP_CONNECTION, "six");
  ASSERT_TRUE(stream);
  EXPECT_EQ(finish_and_read(*stream).echoed, "six");
  EXPECT_EQ(v6_.accepted(), 1);
}

TEST_F(PortForwardingTest, APeerWithOnlyAPermissionIsAdmittedAndToldThePortIsNotAllowed) {
  start_ports();
  (void)agent_.trust->set_trust_control(
      {{device_key_.id(), proto::Permissions{proto::Permissions::bit_of(Permission::Exec)}}});
  // Nothing has to listen on port 80, since the refusal comes from the missing rule before any
  // stream could be opened.
  base::Result<transport::Connection> connection = forward(80);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().chain_text(),
            "you may not use port 80 of this machine; an admin can allow it with a rule");
  ASSERT_TRUE(run_until([&] { return !audit_events<AuditEvent::PortOpen>().empty(); }));
  // That no further event comes cannot be waited for, so the loop runs a little longer to give a
  // second PortOpen or a PortClose the chance to show up.
  transport::testing::drain(io_, 200ms);
  EXPECT_EQ(audit_events<AuditEvent::PortOpen>(),
            (std::vector<AuditEvent::PortOpen>{
                {80, proto::Outcome{proto::Outcome::Refused{"no rule allows it"}}}}));
  EXPECT_TRUE(audit_events<AuditEvent::PortClose>().empty());
}

TEST_F(PortForwardingTest, APeerWithoutAnyRightIsClosedUnauthorizedAndRecorded) {
  start_ports();
  base::Result<transport::Connection> connection = forward(80);
  ASSERT_FALSE(connection);
  // The device reads the same text as a peer refused for lack of a rule; the difference shows in
  // the agent's audit, which has a Rejected event here and no PortOpen.
  EXPECT_EQ(connection.error().chain_text(),
            "you may not use port 80 of this machine; an admin can allow it with a rule");
  ASSERT_TRUE(run_until([&] { return !audit_events<AuditEvent::Rejected>().empty(); }));
  EXPECT_TRUE(audit_events<AuditEvent::PortOpen>().empty());
}

TEST_F(PortForwardingTest, ARequestFrameOverTheLimitEndsTheConnectionUnanswered) {
  start_ports({device_key_.id()});
  // Connects by protocol name instead of calling forward(), which would send a well-formed request
  // of its own.
  base::Result<transport::Connection> connection = connect(proto::PORT_PROTOCOL);
  ASSERT_TRUE(connection) << connection.error().chain_text();
  // The connection is a parameter and not a capture, because a coroutine copies its parameters
  // into its frame, while captures live in the lambda object.
  auto asking = [](transport::Connection connection) -> asio::awaitable<StreamEnd> {
    auto stream = co_await connection.open_bi();
    if (!stream) {
      // The text makes the check for an empty answer fail, so a stream that never opened cannot
      // pass for an unanswered request.
      co_return StreamEnd{"no stream", std::nullopt};
    }
    // A length of 4097 and that many bytes of a body.
    std::string frame = {0, 0, 0x10, 0x01};
    // The header reads 0x10 * 256 + 0x01 = 4097. The body is sent in full, so the agent cannot
    // merely be waiting for missing bytes.
    frame += std::string(4097, '\0');
    (void)co_await asio::async_write(*stream, asio::buffer(frame), AS_TUPLE);
    (void)co_await stream->send().finish();
    co_return co_await read_to_end(stream->recv());
  };
  auto ended = transport::testing::run(io_, asking(*connection));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->echoed, "");
  // The whole connection has to end, not just the stream that carried the request.
  ASSERT_TRUE(run_until([&] { return connection->close_reason().has_value(); }));
  EXPECT_TRUE(audit_events<AuditEvent::PortOpen>().empty());
}

TEST_F(PortForwardingTest, AStreamIsResetWithOneWhenNothingListensAndWithTwoForAnUnknownByte) {
  start_ports({device_key_.id()});
  // Taken before stop(), after which the acceptor has no port to tell. With both listeners closed,
  // neither loopback address answers.
  const std::uint16_t port = v4_.port();
  v4_.stop();
  v6_.stop();
  // The forward itself still succeeds: the agent checks the right to the port here and tries the
  // listener when a stream asks for it.
  base::Result<transport::Connection> connection = forward(port);
  ASSERT_TRUE(connection) << connection.error().chain_text();
  std::optional<transport::BiStream> unreachable = open_stream(*connection, OPEN_TCP_CONNECTION);
  ASSERT_TRUE(unreachable);
  EXPECT_EQ(finish_and_read(*unreachable).reset, PORT_UNREACHABLE_CODE);
  // Opens on the same connection, which shows that a reset stream leaves the others usable. The
  // value 3 is no known opening byte.
  std::optional<transport::BiStream> unknown = open_stream(*connection, 3);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(finish_and_read(*unknown).reset, FORWARD_BROKEN_CODE);
  mesh::close_connection_done(std::move(*connection));
  ASSERT_TRUE(run_until([&] { return !audit_events<AuditEvent::PortClose>().empty(); }));
  // Neither the unreachable nor the unknown stream counts as a connection.
  EXPECT_EQ(audit_events<AuditEvent::PortClose>().front().connections, 0u);
}

TEST_F(PortForwardingTest, AStreamThatEndsBeforeItsOpeningByteIsResetWithTwo) {
  start_ports({device_key_.id()});
  base::Result<transport::Connection> connection = forward(v4_.port());
  ASSERT_TRUE(connection) << connection.error().chain_text();
  auto silent = [](transport::Connection connection) -> asio::awaitable<StreamEnd> {
    auto stream = co_await connection.open_bi();
    if (!stream) {
      // Has no reset code, so the comparison below fails if the stream could not be opened.
      co_return StreamEnd{};
    }
    (void)co_await stream->send().finish();
    co_return co_await read_to_end(stream->recv());
  };
  auto ended = transport::testing::run(io_, silent(*connection));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reset, FORWARD_BROKEN_CODE);
}

TEST_F(PortForwardingTest, APortRuleRemovedMidForwardClosesUnauthorizedWithTheCountersSoFar) {
  start_ports();
  allow_ports({{v4_.port(), v4_.port()}});
  base::Result<transport::Connection> connection = forward(v4_.port());
  ASSERT_TRUE(connection) << connection.error().chain_text();
  std::optional<transport::BiStream> stream = open_stream(*connection, OPEN_TCP_CONNECTION, "abcd");
  ASSERT_TRUE(stream);
  std::string echoed(4, '\0');
  // Reads exactly four bytes and not to the end, because the stream must still be open when the
  // rule goes away. The assertion below checks just that the read finished; a failed one shows as
  // a wrong `echoed`.
  auto reading = asio::async_read(stream->recv(), asio::buffer(echoed), AS_TUPLE);
  ASSERT_TRUE(transport::testing::run(io_, std::move(reading)));
  EXPECT_EQ(echoed, "abcd");
  allow_ports({});
  ASSERT_TRUE(run_until([&] { return connection->close_reason().has_value(); }));
  EXPECT_EQ(connection->close_reason()->code, proto::CLOSE_UNAUTHORIZED.code);
  ASSERT_TRUE(run_until([&] { return !audit_events<AuditEvent::PortClose>().empty(); }));
  // One connection with the four bytes of "abcd" each way, and "revoked" where a close by the
  // device gives "closed".
  EXPECT_EQ(audit_events<AuditEvent::PortClose>(),
            (std::vector<AuditEvent::PortClose>{{v4_.port(), 1, 4, 4, "revoked"}}));
}

TEST_F(PortForwardingTest, ThePeersSixtyFifthStreamToOnePortWaitsAlsoOnAnotherConnection) {
  start_ports({device_key_.id()});
  base::Result<transport::Connection> first = forward(v4_.port());
  ASSERT_TRUE(first) << first.error().chain_text();
  // Keeps the streams open, so that their places stay taken while the second connection tries to
  // get one.
  std::vector<transport::BiStream> held;
  for (std::size_t i = 0; i < STREAMS_PER_PEER_PORT; ++i) {
    std::optional<transport::BiStream> stream = open_stream(*first, OPEN_TCP_CONNECTION, "x");
    ASSERT_TRUE(stream);
    held.push_back(std::move(*stream));
  }
  ASSERT_TRUE(run_until([&] { return v4_.accepted() == 64; }));
  base::Result<transport::Connection> second = forward(v4_.port());
  ASSERT_TRUE(second) << second.error().chain_text();
  std::optional<transport::BiStream> waiting = open_stream(*second, OPEN_TCP_CONNECTION, "late");
  ASSERT_TRUE(waiting);
  // The device can open the stream and send its bytes, but the agent makes no connection for it
  // yet; the wait gives a wrong 65th accept time to appear.
  transport::testing::drain(io_, 300ms);
  EXPECT_EQ(v4_.accepted(), 64);
  // Two of the 64 end: the first connection waits for its next stream with the first place
  // that comes free, the waiting stream gets the second.
  EXPECT_EQ(finish_and_read(held[0]).echoed, "x");
  transport::testing::drain(io_, 100ms);
  EXPECT_EQ(v4_.accepted(), 64);
  EXPECT_EQ(finish_and_read(held[1]).echoed, "x");
  ASSERT_TRUE(run_until([&] { return v4_.accepted() == 65; }));
  // The bytes sent while the stream was waiting are still delivered once it has its place.
  EXPECT_EQ(finish_and_read(*waiting).echoed, "late");
}

TEST_F(PortForwardingTest, AllConnectionsOfAPeerToAPortShareOneLimitUntilNoneHoldsIt) {
  start_ports();
  const crypto::EndpointId peer = device_key_.id();
  // The limit is looked up by peer and port together: the same pair gives the same object, and a
  // change of either gives another.
  std::shared_ptr<base::Permits> first = ports_->port_stream_limit(peer, 22);
  EXPECT_EQ(ports_->port_stream_limit(peer, 22), first);
  EXPECT_NE(ports_->port_stream_limit(peer, 80), first);
  EXPECT_NE(ports_->port_stream_limit(agent_key_.id(), 22), first);
  std::optional<base::Permit> taken = first->try_take();
  ASSERT_TRUE(taken);
  // The permit goes back before the last holder lets go of the limit. The next lookup is then
  // checked by its full count and not by its address, which a new object could reuse.
  taken.reset();
  first.reset();
  EXPECT_EQ(ports_->port_stream_limit(peer, 22)->count(), STREAMS_PER_PEER_PORT);
}

TEST_F(PortForwardingTest, AStreamOpeningWithTwoGetsTheHostKeysAndMakesNoConnection) {
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // agent reads it.
  std::ofstream(ssh_.path() / "ssh_host_ed25519_key.pub")
      << "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl "
         "root@m\n";
  start_ports({device_key_.id()});
  base::Result<transport::Connection> connection = forward(v4_.port());
  ASSERT_TRUE(connection) << connection.error().chain_text();
  std::optional<transport::BiStream> stream = open_stream(*connection, SEND_SSH_HOST_KEYS);
  ASSERT_TRUE(stream);
  auto keys = transport::testing::run(
      io_, proto::receive_typed_message<std::vector<std::string>>(stream->recv()));
  ASSERT_TRUE(keys && *keys);
  // The key type and key remain; the trailing "root@m" and the line end are dropped.
  EXPECT_EQ(
      **keys,
      (std::vector<std::string>{
          "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"}));
  // The port has a listener, so the zero shows that this opening byte never reaches it.
  EXPECT_EQ(v4_.accepted(), 0);
}

} // namespace
} // namespace quorvel::agent
