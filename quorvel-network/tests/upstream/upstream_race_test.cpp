// The race over plain upstream servers on this machine's loopback, on the manual clock: servers
// that stay silent, refuse the port, answer with a server failure or answer at once; the marks
// of failed servers; addresses inside the network's /20; a truncated answer fetched over TCP.

#include "quorvel/network/upstream/upstream_race.h"
#include "quorvel/network/upstream/upstream_state.h"

#include "../dns_test_messages.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
// Runs forward_to_upstream_servers against small DNS servers that live on the same io_context as
// the race. Their coroutines make progress only while a race drives the loop, and they record each
// datagram, so a test can tell who was asked and how often. The fixture measures a race on the
// manual clock, which makes waits of seconds exact and cheap. Its upstream state lasts for the
// whole test, so a mark left by one race decides the order of the next.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Picks how a TestDnsServer treats a question. Silent still receives and records datagrams, and
// Truncates answers differently over UDP and TCP.
enum class Behaviour { Silent, Answers, FailsServer, Truncates };

// Carries both open sockets into the server, so the port is held without a gap from the moment it
// is chosen.
struct LoopbackPorts {
  asio::ip::udp::socket udp;
  asio::ip::tcp::acceptor tcp;
};

// A UDP socket and a TCP listener on one port of 127.0.0.1. The system picks the UDP port
// alone, so a port whose TCP side another program holds is passed over for the next.
LoopbackPorts bind_loopback_ports(asio::io_context& io) {
  for (;;) {
    // Port 0 asks the system for a free port. If the TCP bind below fails, this socket closes as
    // the loop turns, and the next round asks anew.
    asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const asio::ip::tcp::endpoint at(asio::ip::address_v4::loopback(), udp.local_endpoint().port());
    asio::ip::tcp::acceptor tcp(io, at.protocol());
    // Lets the bind succeed where old connections on the port are still in TIME_WAIT; a program
    // listening there still makes it fail.
    tcp.set_option(asio::socket_base::reuse_address(true));
    boost::system::error_code error;
    tcp.bind(at, error);
    if (error == boost::asio::error::address_in_use) {
      continue;
    }
    // Only a port in use is worth another round; any other error would probably come back each
    // time and keep the loop going forever.
    if (error) {
      throw boost::system::system_error(error, "bind");
    }
    tcp.listen();
    return {std::move(udp), std::move(tcp)};
  }
}

// A plain DNS server on 127.0.0.1 (UDP, and TCP on the same port) that answers A questions
// with 198.51.100.7, or a long TXT answer over TCP after a truncated one over UDP.
class TestDnsServer {
public:
  // Delegates so that both sockets come from one call to bind_loopback_ports and are then moved
  // into their members.
  TestDnsServer(asio::io_context& io, Behaviour behaviour)
      : TestDnsServer(io, bind_loopback_ports(io), behaviour) {}
  // Closing ends a pending receive or accept with an error once the loop runs again, and the
  // coroutine then returns without touching this object.
  ~TestDnsServer() {
    boost::system::error_code ignored;
    udp_.close(ignored);
    tcp_.close(ignored);
  }

  proto::DnsServer server() const {
    return {
        proto::DnsServer::Plain{base::SocketAddress{base::Ipv4Address{{127, 0, 0, 1}}, port()}}};
  }
  std::uint16_t port() const { return udp_.local_endpoint().port(); }
  // The datagrams received, as they came.
  const std::vector<base::Bytes>& received() const { return received_; }

private:
  TestDnsServer(asio::io_context& io, LoopbackPorts ports, Behaviour behaviour)
      : behaviour_(behaviour), udp_(std::move(ports.udp)), tcp_(std::move(ports.tcp)) {
    // Both coroutines work on this object's members, so they are started in the body, when all
    // members exist, and the object must stay where it is.
    asio::co_spawn(io, serve_udp(), asio::detached);
    asio::co_spawn(io, serve_tcp(), asio::detached);
  }

  base::Bytes answer(base::ByteView query, bool over_tcp) const {
    switch (behaviour_) {
    // Silent shares this answer only in form: serve_udp stops before it would send one.
    case Behaviour::Silent:
    case Behaviour::Answers:
      return testing::answer_to(query, 0,
                                {testing::a_record(base::Ipv4Address{{198, 51, 100, 7}})});
    case Behaviour::FailsServer:
      return testing::answer_to(query, DNS_SERVER_FAILURE);
    case Behaviour::Truncates:
      if (over_tcp) {
        return testing::answer_to(query, 0, {testing::txt_record(3000)});
      }
      base::Bytes cut = testing::answer_to(query, 0);
      // Sets the TC bit in the third header byte, which tells the asker to come back over TCP: a
      // byte of 0x81 becomes 0x83. No record is included, so the cut answer cannot pass for the
      // full one.
      cut[2] |= 0x02;
      return cut;
    }
    return {};
  }

  asio::awaitable<void> serve_udp() {
    // The UDP length field has 16 bits, so no datagram is larger than this buffer.
    base::Bytes buffer(65535);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [error, length] =
          co_await udp_.async_receive_from(asio::buffer(buffer), from, use_tuple);
      if (error) {
        co_return;
      }
      // Recorded before the check for Silent, so tests can count what a silent server was sent.
      received_.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
      if (behaviour_ == Behaviour::Silent) {
        continue;
      }
      const base::Bytes reply = answer(received_.back(), false);
      co_await udp_.async_send_to(asio::buffer(reply), from, use_tuple);
    }
  }

  // Serves one connection with one question and then ends. A test that needs a second TCP exchange
  // with the same server needs a loop here.
  asio::awaitable<void> serve_tcp() {
    auto [error, socket] = co_await tcp_.async_accept(use_tuple);
    if (error) {
      co_return;
    }
    std::array<std::uint8_t, 2> length{};
    co_await asio::async_read(socket, asio::buffer(length), use_tuple);
    base::Bytes query(static_cast<std::size_t>(length[0] << 8 | length[1]));
    co_await asio::async_read(socket, asio::buffer(query), use_tuple);
    base::Bytes reply = answer(query, true);
    // The length goes first, high byte first: a reply of 3072 bytes gives 0x0c 0x00.
    const std::array<std::uint8_t, 2> reply_length{static_cast<std::uint8_t>(reply.size() >> 8),
                                                   static_cast<std::uint8_t>(reply.size())};
    // Sends length and message in one write without joining them. The buffers only point at
    // `reply_length` and `reply`, which stay in the coroutine frame until the write ends.
    const std::array<asio::const_buffer, 2> framed{asio::buffer(reply_length), asio::buffer(reply)};
    co_await asio::async_write(socket, framed, use_tuple);
  }

  Behaviour behaviour_;
  asio::ip::udp::socket udp_;
  asio::ip::tcp::acceptor tcp_;
  std::vector<base::Bytes> received_;
};

// A port on 127.0.0.1 where nothing listens: the system refuses datagrams to it.
proto::DnsServer refusing_server(asio::io_context& io) {
  // Binding finds a port that is free, and closing the probe leaves it with no listener.
  asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = probe.local_endpoint().port();
  probe.close();
  return {proto::DnsServer::Plain{base::SocketAddress{base::Ipv4Address{{127, 0, 0, 1}}, port}}};
}

class UpstreamRaceTest : public ::testing::Test {
protected:
  // An empty `result` means that the race did not end; otherwise it holds an answer or an error.
  // Tests therefore check the optional first and then the Result inside.
  struct Outcome {
    std::optional<base::Result<base::Bytes>> result;
    base::Clock::duration took{};
  };

  // `took` is the difference of two readings of the manual clock, so a slow machine does not
  // lengthen it. The bounds in the tests leave 100 ms above the expected moment.
  Outcome race(std::vector<proto::DnsServer> servers,
               std::optional<AddressTranslation> translation = std::nullopt) {
    const base::Clock::time_point started = clock_.now();
    Outcome outcome;
    outcome.result = transport::testing::run_in_clock_time(
        io_, clock_, forward_to_upstream_servers(query_, std::move(servers), state_, translation),
        10ms);
    outcome.took = clock_.now() - started;
    return outcome;
  }

  asio::io_context io_;
  base::ManualClock clock_;
  boost::asio::thread_pool blocking_{1};
  // Built from clock_ and blocking_, so it has to stay below them. It gets no TLS settings, as
  // these tests ask plain servers only.
  std::shared_ptr<UpstreamState> state_ = new_upstream_state(nullptr, clock_, blocking_);
  const base::Bytes query_ = testing::question("www.example.com", ip::DNS_TYPE_A, 0xbeef);
};

TEST_F(UpstreamRaceTest, ASilentServerIsJoinedAfterOneAndAHalfSecondsAndMarkedWhenAnotherAnswers) {
  TestDnsServer silent(io_, Behaviour::Silent);
  TestDnsServer answering(io_, Behaviour::Answers);
  // The silent server is asked at 0 s and the other joins at 1.5 s and answers at once, so the
  // race takes between 1500 and 1600 ms.
  Outcome outcome = race({silent.server(), answering.server()});
  ASSERT_TRUE(outcome.result && *outcome.result);
  const base::Bytes& answer = **outcome.result;
  EXPECT_EQ(answer[0], 0xbe);
  EXPECT_EQ(answer[1], 0xef);
  const std::vector<base::IpAddress> want = {base::Ipv4Address{{198, 51, 100, 7}}};
  EXPECT_EQ(read_answer_addresses(answer), want);
  EXPECT_GE(outcome.took, 1500ms);
  EXPECT_LT(outcome.took, 1600ms);
  // The silent server got the same datagram again after a second, under an ID of the exchange.
  ASSERT_EQ(silent.received().size(), 2u);
  EXPECT_EQ(silent.received()[0], silent.received()[1]);
  EXPECT_TRUE(state_->has_failure_mark(silent.server()));
  EXPECT_FALSE(state_->has_failure_mark(answering.server()));

  // Marked, it is asked last in the next race, which the other answers at once.
  Outcome again = race({silent.server(), answering.server()});
  ASSERT_TRUE(again.result && *again.result);
  EXPECT_LT(again.took, 100ms);
  // Still the two datagrams of the first race: the second one ended before the marked server's
  // turn came.
  EXPECT_EQ(silent.received().size(), 2u);
}

TEST_F(UpstreamRaceTest, AFailingServerMakesWayAtOnceAndAServerFailureDoesNotEndTheRace) {
  TestDnsServer failing(io_, Behaviour::FailsServer);
  TestDnsServer answering(io_, Behaviour::Answers);
  // Two servers fail before the third answers. Had either failure waited out the 1.5 s for the
  // next server, the bound of 100 ms would not hold.
  Outcome outcome = race({refusing_server(io_), failing.server(), answering.server()});
  ASSERT_TRUE(outcome.result && *outcome.result);
  EXPECT_EQ(testing::rcode_of(**outcome.result), 0);
  EXPECT_LT(outcome.took, 100ms);
  // A server that answers with a failure is not marked.
  EXPECT_FALSE(state_->has_failure_mark(failing.server()));

  // Alone, its server failure is what the race gives.
  Outcome alone = race({failing.server()});
  // A server failure is still a DNS message, so the race gives it as a result and not as an error
  // when nothing better comes.
  ASSERT_TRUE(alone.result && *alone.result);
  EXPECT_EQ(testing::rcode_of(**alone.result), DNS_SERVER_FAILURE);
}

TEST_F(UpstreamRaceTest, SilentServersEndTheRaceAfterFiveSecondsAndAreAllMarked) {
  TestDnsServer first(io_, Behaviour::Silent);
  TestDnsServer second(io_, Behaviour::Silent);
  // The second server joins at 1.5 s, yet the race ends at 5 s: the limit counts from the start of
  // the race, not from the last server asked, which would give 6.5 s.
  Outcome outcome = race({first.server(), second.server()});
  ASSERT_TRUE(outcome.result);
  ASSERT_FALSE(*outcome.result);
  EXPECT_EQ(outcome.result->error().message(), "the servers do not answer");
  EXPECT_GE(outcome.took, 5s);
  EXPECT_LT(outcome.took, 5100ms);
  EXPECT_TRUE(state_->has_failure_mark(first.server()));
  EXPECT_TRUE(state_->has_failure_mark(second.server()));

  Outcome none = race({});
  ASSERT_TRUE(none.result && !*none.result);
  EXPECT_EQ(none.result->error().message(), "there is no server");
  // A single server that refuses is named in the error with its address and port, unlike the two
  // silent ones above.
  const proto::DnsServer refused = refusing_server(io_);
  Outcome failed = race({refused});
  ASSERT_TRUE(failed.result && !*failed.result);
  EXPECT_EQ(
      failed.result->error().message(),
      "127.0.0.1:" + std::to_string(std::get<proto::DnsServer::Plain>(refused.value).at.port) +
          " does not answer");
}

TEST_F(UpstreamRaceTest, FailureMarksPutServersLastForThirtySeconds) {
  // No race runs in this test; the servers only serve as keys for the marks.
  const proto::DnsServer a = refusing_server(io_), b = refusing_server(io_),
                         c = refusing_server(io_);
  state_->mark_failed(a, clock_.now());
  clock_.advance(10s);
  state_->mark_failed(c, clock_.now());
  // The clock stands at 29.9 s, so the mark on `a` is 29.9 s old and the one on `c` 19.9 s. Both
  // hold, and unmarked `b` moves to the front.
  clock_.advance(19900ms);
  std::vector<proto::DnsServer> order = {a, b, c};
  state_->order_by_failure_marks(order);
  EXPECT_EQ(order, (std::vector<proto::DnsServer>{b, a, c}));
  // At 30 s the mark on `a` is gone; `c`'s, 20 s old, still holds.
  clock_.advance(100ms);
  // Given in a new order to show that the unmarked servers `a` and `b` keep their relative places
  // while `c` moves from first to last.
  order = {c, a, b};
  state_->order_by_failure_marks(order);
  EXPECT_EQ(order, (std::vector<proto::DnsServer>{a, b, c}));
}

TEST_F(UpstreamRaceTest, AsksAServerOfTheNetworksRangeInsideTheAdaptersRange) {
  TestDnsServer answering(io_, Behaviour::Answers);
  const proto::DnsServer inside{proto::DnsServer::Plain{
      base::SocketAddress{base::Ipv4Address{{100, 64, 16, 1}}, answering.port()}}};
  Outcome outcome = race({inside}, AddressTranslation{base::Ipv4Address{{100, 64, 16, 0}},
                                                      base::Ipv4Address{{127, 0, 0, 0}}});
  ASSERT_TRUE(outcome.result && *outcome.result);
  EXPECT_EQ(answering.received().size(), 1u);
}

TEST_F(UpstreamRaceTest, AsksAgainOverTcpWhenTheUdpAnswerIsTruncated) {
  TestDnsServer truncating(io_, Behaviour::Truncates);
  Outcome outcome = race({truncating.server()});
  ASSERT_TRUE(outcome.result && *outcome.result);
  const base::Bytes& answer = **outcome.result;
  // Only the TCP answer carries the long record, so this size shows that the race went on past the
  // truncated answer. The cleared TC bit and the asker's ID are checked on that same answer.
  EXPECT_GT(answer.size(), 3000u);
  EXPECT_EQ(answer[2] & 0x02, 0);
  EXPECT_EQ(answer[0], 0xbe);
}

} // namespace
} // namespace quorvel::network
