/*
 * Drives relay servers and clients against each other over loopback TCP and checks what arrives,
 * how sessions end and what the relay counts. In the fixture tests, config() puts a manual clock
 * into the server settings, start() launches the relay on the fixture's io_context, connect() adds
 * clients, and run() drives the test's coroutine. RawPeer and silent_relay() speak the wire
 * protocol by hand, for behaviour RelayClient does not show. The last tests do without the
 * fixture: one relay runs on three threads, others take bursts and batches from a client with a
 * queue of two frames.
 */
#include "quorvel/transport/relay/relay_client.h"
#include "quorvel/transport/relay/server/relay_server.h"

#include "quorvel/transport/testing/captured_log.h"
#include "quorvel/transport/testing/relay_support.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/crypto/random.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>

// Relay servers and clients on loopback TCP. Time is a manual clock that moves only when a
// test says so, so keep-alives and time limits are tested without waiting.
namespace quorvel::transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using testing::run;
using testing::TestRelay;
using testing::TestRelayTls;

// Operations given this token return their error code as the first element of a tuple and do not
// throw, so a closed stream is an ordinary value that the helpers below can test or ignore.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

SecretKey new_key() {
  return *SecretKey::generate();
}

tcp::endpoint tcp_of(const base::SocketAddress& address) {
  return {asio::ip::make_address(address.ip.to_string()), address.port};
}

// The next packet a client receives, skipping peer-gone notices.
asio::awaitable<base::Result<RelayPacket>> next_packet(RelayClient& client) {
  // The loop ends on a packet or on the session's error, so a lost session does not hang the test.
  // A notice read here is gone for good: a test that wants both kinds must ask for them in the
  // order they arrive.
  for (;;) {
    auto event = co_await client.receive();
    if (!event) {
      co_return event.error();
    }
    if (auto* packet = std::get_if<RelayPacket>(&*event)) {
      co_return std::move(*packet);
    }
  }
}

// The counterpart of next_packet(): it drops packets until a peer-gone notice comes, so packets a
// test still wants to check have to be read before this is called.
asio::awaitable<base::Result<RelayPeerGone>> next_gone(RelayClient& client) {
  for (;;) {
    auto event = co_await client.receive();
    if (!event) {
      co_return event.error();
    }
    if (auto* gone = std::get_if<RelayPeerGone>(&*event)) {
      co_return *gone;
    }
  }
}

// A device written by hand, to send what a real client never would.
class RawPeer {
public:
  explicit RawPeer(asio::any_io_executor executor) : socket_(executor) {}

  // Connects and asks for the relay protocol; gives the answer's head.
  asio::awaitable<base::Result<std::string>> open(base::SocketAddress server,
                                                  std::string extra_headers = "") {
    auto [error] = co_await socket_.async_connect(tcp_of(server), use);
    if (error) {
      co_return base::Error(error.message());
    }
    // A failed write is not seen here, since write() drops its error; reading the answer then
    // reports the broken stream.
    co_await write(base::to_bytes("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: relay-frames/1\r\n"
                                  "Connection: Upgrade\r\n" +
                                  extra_headers + "\r\n"));
    co_return co_await read_head();
  }

  // Reads up to the blank line that ends an HTTP head and returns the head with that line. A read
  // can bring more than was asked for: if 150 bytes arrive and the head takes 120, the last 30
  // already belong to the relay's frames and go to reader_, where next_frame() finds them. Without
  // that the relay's hello could be lost.
  asio::awaitable<base::Result<std::string>> read_head() {
    std::string head;
    auto [error, n] =
        co_await asio::async_read_until(socket_, asio::dynamic_buffer(head), "\r\n\r\n", use);
    if (error) {
      co_return base::Error(error.message());
    }
    // What came after the head belongs to the frames.
    reader_.append(base::as_bytes(std::string_view(head).substr(n)));
    head.resize(n);
    co_return head;
  }

  // Takes the bytes by value, so that they live in this coroutine's frame until the write is done.
  // The write's error is dropped; a caller learns of a broken stream at its next read.
  asio::awaitable<void> write(base::Bytes bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes), use);
  }
  asio::awaitable<void> send(RelayFrame frame) {
    base::Bytes bytes;
    EXPECT_TRUE(encode_relay_frame(frame, bytes));
    co_await write(std::move(bytes));
  }

  // The next frame of a known type; nothing once the relay closed the stream.
  asio::awaitable<std::optional<RelayFrame>> next_frame() {
    for (;;) {
      // There are three outcomes: an error, which ends the reading; an empty value, which asks for
      // more bytes; and a frame. Only the empty one leads on to the socket, so frames already
      // buffered are handed out before more is read.
      auto raw = reader_.next();
      if (!raw) {
        co_return std::nullopt;
      }
      if (*raw) {
        auto frame = decode_relay_frame(**raw);
        // A frame that does not decode and one of an unknown type are passed over alike; the
        // caller sees neither.
        if (frame && *frame) {
          co_return std::move(**frame);
        }
        continue;
      }
      auto room = reader_.prepare();
      auto [error, n] =
          co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), use);
      if (error) {
        co_return std::nullopt;
      }
      reader_.commit(n);
    }
  }

  // Answers the challenge claiming `claimed`, signed with `signer`; gives the relay's answer.
  asio::awaitable<std::optional<RelayFrame>> prove(EndpointId claimed, const SecretKey& signer) {
    // The claimed id and the signer are separate inputs: a matching pair logs in, while an id with
    // another key's signature makes the false proof that the impostor tests need. The signature
    // covers the challenge from this connection's hello, so the hello has to be read first.
    auto hello = co_await next_frame();
    if (!hello || !std::holds_alternative<ServerHelloFrame>(*hello)) {
      ADD_FAILURE() << "no hello from the relay";
      co_return std::nullopt;
    }
    auto challenge = std::get<ServerHelloFrame>(*hello).challenge;
    auto signature = signer.ed25519().sign(relay_proof_message({}, challenge));
    co_await send(ClientProofFrame{RELAY_PROTOCOL_VERSION, claimed, *signature});
    // An admitted device gets a ServerInfoFrame here and a refused one a CloseFrame. Either is
    // consumed by this read, so a later read_to_end() does not report that Close again.
    co_return co_await next_frame();
  }

  // Reads until the relay closes the stream; gives the Close reason if one came.
  asio::awaitable<std::optional<std::string>> read_to_end() {
    // Frames other than Close are read and dropped. An empty result means that the stream ended
    // with no Close left to read, because none was sent or because prove() had already taken it.
    std::optional<std::string> reason;
    while (auto frame = co_await next_frame()) {
      if (auto* close = std::get_if<CloseFrame>(&*frame)) {
        reason = close->reason;
      }
    }
    co_return reason;
  }

  tcp::socket& socket() { return socket_; }

private:
  tcp::socket socket_;
  // Holds bytes that were received but not yet handed out as frames; read_head() fills it first,
  // next_frame() after that.
  RelayFrameReader reader_;
};

// A plain HTTP exchange: the whole answer, until the relay closes.
asio::awaitable<std::string> http_get(asio::any_io_executor executor, base::SocketAddress server,
                                      std::string request) {
  tcp::socket socket(executor);
  co_await socket.async_connect(tcp_of(server), use);
  co_await asio::async_write(socket, asio::buffer(request), use);
  std::string answer;
  // With no completion condition this read goes on until the stream ends or fails, so the function
  // returns when the relay closes the connection. Errors are dropped, and a failed exchange shows
  // as an empty or short answer.
  co_await asio::async_read(socket, asio::dynamic_buffer(answer), use);
  co_return answer;
}

class Relay : public ::testing::Test {
protected:
  // The server gets a pointer to clock_ and so must not outlive the fixture. Tests set their
  // limits and hooks on the returned value before they pass it to start().
  RelayServerConfig config() {
    RelayServerConfig c;
    c.clock = &clock_;
    return c;
  }

  TestRelay start(RelayServerConfig c, TestRelayTls tls = TestRelayTls::Plain) {
    auto relay = testing::start_test_relay(io_.get_executor(), std::move(c), tls);
    EXPECT_TRUE(relay) << relay.error().chain_text();
    return std::move(*relay);
  }

  // Works on a copy of the client settings, so an access key given to one client does not reach
  // the next. Being static, it can be called from the captureless lambda coroutines of the tests.
  // It holds the relay and the key by reference, so it has to be awaited in the expression that
  // calls it; a temporary new_key() then lives until the connect is done.
  static asio::awaitable<base::Result<std::unique_ptr<RelayClient>>>
  connect(const TestRelay& relay, const SecretKey& key,
          std::optional<std::string> access_key = std::nullopt) {
    RelayClientConfig c = relay.client_config;
    c.access_key = std::move(access_key);
    co_return co_await RelayClient::connect(co_await asio::this_coro::executor, relay.url, key,
                                            std::move(c));
  }

  void TearDown() override {
    // The server is null when a test kept its relay elsewhere or started none. It is passed to the
    // lambda as an argument, since a coroutine's frame keeps its parameters but not a lambda's
    // captures.
    if (relay_.server) {
      run(io_, [](RelayServer& server) -> asio::awaitable<void> {
        auto stopped = co_await server.shutdown();
        EXPECT_TRUE(stopped) << stopped.error().chain_text();
      }(*relay_.server));
    }
  }

  // Members are destroyed in reverse order: relay_ goes first, while the clock its server points
  // to and the io_context it runs on still exist.
  asio::io_context io_;
  base::ManualClock clock_;
  // Tests that keep their relay here have it shut down after them.
  TestRelay relay_{nullptr, *RelayUrl::parse("http://localhost/"), {}};
};

// Two devices send each other packets through the relay by endpoint id alone.
asio::awaitable<void> exchange(const TestRelay& relay) {
  SecretKey a_key = new_key();
  SecretKey b_key = new_key();
  auto a = co_await RelayClient::connect(co_await asio::this_coro::executor, relay.url, a_key,
                                         relay.client_config);
  CO_ASSERT_OK(a);
  auto b = co_await RelayClient::connect(co_await asio::this_coro::executor, relay.url, b_key,
                                         relay.client_config);
  CO_ASSERT_OK(b);
  EXPECT_EQ((*a)->id(), a_key.public_id());
  EXPECT_EQ((*a)->server_info().discovery, relay.server->discovery());

  // The sizes run from 100 to 1080 bytes (100 + 49 * 20), and each packet is filled with its own
  // number, so a swapped, cut or repeated one fails the comparison.
  for (int i = 0; i < 50; ++i) {
    base::Bytes packet(100 + i * 20, static_cast<std::uint8_t>(i));
    CO_ASSERT_OK((*a)->send(b_key.public_id(), packet));
    auto got = co_await next_packet(**b);
    CO_ASSERT_OK(got);
    EXPECT_EQ(got->from, a_key.public_id());
    EXPECT_EQ(got->packet, packet);
  }
  // The size limit itself has to pass, here in the other direction. send_a_batch() tries one byte
  // more.
  base::Bytes largest(MAX_RELAY_PACKET_LEN, 0x77);
  CO_ASSERT_OK((*b)->send(a_key.public_id(), largest));
  auto back = co_await next_packet(**a);
  CO_ASSERT_OK(back);
  EXPECT_EQ(back->from, b_key.public_id());
  EXPECT_EQ(back->packet, largest);

  // Packets of one send entry, cut up by their size, arrive as the packets they are.
  constexpr std::size_t segment = 1200;
  // Five full segments and a rest of 7 bytes make 6007 bytes, which must arrive as six packets.
  base::Bytes group(segment * 5 + 7);
  for (std::size_t i = 0; i < group.size(); ++i) {
    // Adding the segment's number makes the pattern jump at each cut: byte 1199 holds 175 and byte
    // 1200 holds 177. A cut in the wrong place therefore shows in the contents.
    group[i] = static_cast<std::uint8_t>(i / segment + i);
  }
  CO_ASSERT_OK((*a)->send(b_key.public_id(), group, segment));
  for (std::size_t at = 0; at < group.size(); at += segment) {
    auto got = co_await next_packet(**b);
    CO_ASSERT_OK(got);
    // The last view starts at offset 6000, where min() keeps it to the 7 bytes left.
    const auto expected = base::ByteView(group).subspan(at, std::min(segment, group.size() - at));
    EXPECT_TRUE(std::ranges::equal(got->packet, expected)) << "the packet at " << at;
  }
  EXPECT_EQ(relay.server->counters().clients, 2u);
  // 50 numbered packets, one of the largest size and 6 segments make 57: a group counts by its
  // packets and not by its send call.
  EXPECT_EQ(relay.server->counters().packets_forwarded, 57u);
}

TEST_F(Relay, TwoDevicesExchangePacketsByEndpointIdOverHttp) {
  relay_ = start(config());
  run(io_, exchange(relay_));
}

TEST_F(Relay, TwoDevicesExchangePacketsByEndpointIdOverHttps) {
  relay_ = start(config(), TestRelayTls::Https);
  run(io_, exchange(relay_));
}

TEST_F(Relay, TheAccessHookSeesTheKeyAndItsRefusalReachesTheDevice) {
  constexpr std::string_view REASON = "this relay needs its network's access key";
  auto c = config();
  std::vector<std::string> seen_authorization;
  // The hook overwrites seen_authorization on each call, so the check after run() sees the headers
  // of the last request, the admitted one. A request without the header gives an empty list and is
  // denied like one with a wrong key.
  c.access = [&](const RelayRequest& request) {
    auto values = request.header_values("authorization");
    seen_authorization.assign(values.begin(), values.end());
    if (values.size() == 1 && values[0] == "Bearer right-key") {
      return RelayAccess::allow();
    }
    return RelayAccess::deny(std::string(REASON));
  };
  relay_ = start(std::move(c), TestRelayTls::Https);
  run(io_, [](TestRelay& relay, std::string_view reason) -> asio::awaitable<void> {
    // The first entry stays empty, so that client sends no key; the second sends a wrong one. Both
    // must be refused in the same words.
    std::vector<std::optional<std::string>> wrong_keys(2);
    wrong_keys[1] = "wrong";
    for (const std::optional<std::string>& key : wrong_keys) {
      auto refused = co_await connect(relay, new_key(), key);
      CO_ASSERT_TRUE(!refused);
      EXPECT_TRUE(refused.error().is(base::ErrorKind::ConnectionRefused));
      // The refusal travels in the error as a typed reason, so a program can read its words and
      // HTTP status without parsing the message.
      const RelayRefusal* refusal = refused.error().reason<RelayRefusal>();
      CO_ASSERT_TRUE(refusal != nullptr);
      EXPECT_EQ(refusal->reason, reason);
      EXPECT_EQ(refusal->http_status, 403u);
      EXPECT_EQ(refused.error().root_cause(), reason);
      EXPECT_NE(refused.error().message().find(relay.url.text()), std::string::npos);
    }
    auto admitted = co_await connect(relay, new_key(), "right-key");
    CO_ASSERT_OK(admitted);
    auto counters = relay.server->counters();
    EXPECT_EQ(counters.refused, 2u);
    // A refused connection counts as unused because it never became a session; the admitted one
    // adds to neither number.
    EXPECT_EQ(counters.unused_connections, 2u);
  }(relay_, REASON));
  EXPECT_EQ(seen_authorization, std::vector<std::string>{"Bearer right-key"});
}

TEST_F(Relay, ADeviceCannotClaimAnIdItHoldsNoKeyFor) {
  relay_ = start(config());
  run(io_, [](TestRelay& relay) -> asio::awaitable<void> {
    SecretKey victim_key = new_key();
    SecretKey sender_key = new_key();
    auto victim = co_await connect(relay, victim_key);
    CO_ASSERT_OK(victim);
    auto sender = co_await connect(relay, sender_key);
    CO_ASSERT_OK(sender);

    // The impostor signs with its own key but claims the victim's id.
    auto impostor_executor = co_await asio::this_coro::executor;
    RawPeer impostor(impostor_executor);
    auto head = co_await impostor.open(*relay.server->http_address());
    CO_ASSERT_OK(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 101"));
    // The signature is well made, but by a key that does not belong to the claimed id, so only a
    // check against that id can expose it.
    auto answer = co_await impostor.prove(victim_key.public_id(), new_key());
    CO_ASSERT_TRUE(answer && std::holds_alternative<CloseFrame>(*answer));
    EXPECT_EQ(std::get<CloseFrame>(*answer).reason, "the endpoint id proof does not verify");
    // prove() has already taken the Close frame, so this just waits for the stream to end, with no
    // second Close.
    EXPECT_EQ(co_await impostor.read_to_end(), std::nullopt);

    // The victim keeps its packets.
    CO_ASSERT_OK((*sender)->send(victim_key.public_id(), base::to_bytes("for the victim")));
    // Had the false claim taken over the id, this packet would not have reached the victim's
    // session.
    auto got = co_await next_packet(**victim);
    CO_ASSERT_OK(got);
    EXPECT_EQ(got->packet, base::to_bytes("for the victim"));
    EXPECT_EQ(relay.server->counters().clients, 2u);
  }(relay_));
}

// The relay says once why it refused a device, in the words the device received.
TEST_F(Relay, EachRefusalIsLoggedOnceWithTheReasonTheDeviceGot) {
  testing::init_test_logging();
  testing::CapturedLog log("error,quorvel::transport::relay::server=info");
  auto c = config();
  // Any Authorization header passes here. The client without one is refused at its HTTP request,
  // while the impostor, which sends one, gets on to the proof: two refusals from two stages.
  c.access = [](const RelayRequest& request) {
    return request.header_values("authorization").empty()
               ? RelayAccess::deny("this relay needs its network's access key")
               : RelayAccess::allow();
  };
  relay_ = start(std::move(c));
  run(io_, [](TestRelay& relay) -> asio::awaitable<void> {
    auto keyless = co_await connect(relay, new_key());
    CO_ASSERT_TRUE(!keyless);
    RawPeer impostor(co_await asio::this_coro::executor);
    auto head =
        co_await impostor.open(*relay.server->http_address(), "Authorization: Bearer any-key\r\n");
    CO_ASSERT_OK(head);
    co_await impostor.prove(new_key().public_id(), new_key());
    // The relay logs before it closes the stream.
    EXPECT_EQ(co_await impostor.read_to_end(), std::nullopt);
  }(relay_));
  const std::vector<std::string> refusals = log.lines_with("refused a device");
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_NE(refusals[0].find("refused a device: this relay needs its network's access key"),
            std::string::npos)
      << refusals[0];
  EXPECT_NE(refusals[1].find("refused a device: the endpoint id proof does not verify"),
            std::string::npos)
      << refusals[1];
}

TEST_F(Relay, SendersLearnWhenAPeerIsAbsentOrLeaves) {
  relay_ = start(config());
  run(io_, [](TestRelay& relay) -> asio::awaitable<void> {
    SecretKey a_key = new_key();
    SecretKey b_key = new_key();
    EndpointId nobody = new_key().public_id();
    auto a = co_await connect(relay, a_key);
    CO_ASSERT_OK(a);
    auto b = co_await connect(relay, b_key);
    CO_ASSERT_OK(b);

    // Once per absent id, not once per packet.
    CO_ASSERT_OK((*a)->send(nobody, base::to_bytes("1")));
    CO_ASSERT_OK((*a)->send(nobody, base::to_bytes("2")));
    // Two packets went to the absent id, but only one notice may follow. A second would be the
    // next one that next_gone() returns below, in place of B's departure.
    auto absent = co_await next_gone(**a);
    CO_ASSERT_OK(absent);
    EXPECT_EQ(absent->id, nobody);
    EXPECT_EQ(absent->reason, PeerGoneReason::NotHere);

    CO_ASSERT_OK((*a)->send(b_key.public_id(), base::to_bytes("hello")));
    // Reading the packet before B closes shows that it was delivered, so packets_to_absent stays
    // at the two sent to nobody.
    auto step1 = co_await next_packet(**b);
    CO_ASSERT_OK(step1);
    (*b)->close();
    (void)co_await (*b)->closed();
    auto gone = co_await next_gone(**a);
    CO_ASSERT_OK(gone);
    EXPECT_EQ(gone->id, b_key.public_id());
    EXPECT_EQ(gone->reason, PeerGoneReason::Disconnected);
    EXPECT_EQ(relay.server->counters().packets_to_absent, 2u);
  }(relay_));
}

TEST_F(Relay, FramesOfOneWriteReachEachTheirOwnDestinationInOrder) {
  relay_ = start(config());
  run(io_, [](TestRelay& relay) -> asio::awaitable<void> {
    SecretKey b_key = new_key();
    SecretKey c_key = new_key();
    auto b = co_await connect(relay, b_key);
    CO_ASSERT_OK(b);
    auto c = co_await connect(relay, c_key);
    CO_ASSERT_OK(c);
    RawPeer a(co_await asio::this_coro::executor);
    auto opened = co_await a.open(*relay.server->http_address());
    CO_ASSERT_OK(opened);
    SecretKey a_key = new_key();
    CO_ASSERT_TRUE(co_await a.prove(a_key.public_id(), a_key));

    // One write, which the relay takes in one read: runs to one destination, switches between
    // them, and an absent one in between.
    const EndpointId nobody = new_key().public_id();
    const std::vector<EndpointId> to = {
        b_key.public_id(), b_key.public_id(), c_key.public_id(), nobody,
        b_key.public_id(), c_key.public_id(), c_key.public_id(), b_key.public_id()};
    std::vector<base::Bytes> packets;
    base::Bytes frames;
    for (std::size_t i = 0; i < to.size(); ++i) {
      packets.push_back(base::to_bytes("packet " + std::to_string(i)));
      // Each call appends to the same buffer, which makes one write of the eight frames.
      EXPECT_TRUE(encode_relay_frame(SendPacketFrame{to[i], packets.back()}, frames));
    }
    co_await a.write(frames);

    // The destinations sort into packets 0, 1, 4 and 7 for B and 2, 5 and 6 for C, while packet 3
    // went to nobody. That gives the seven forwarded and the one to an absent peer counted below.
    // The order is checked within each receiver, not between the two.
    for (auto& [client, indexes] : std::vector<std::pair<RelayClient*, std::vector<std::size_t>>>{
             {b->get(), {0, 1, 4, 7}}, {c->get(), {2, 5, 6}}}) {
      for (std::size_t index : indexes) {
        auto got = co_await next_packet(*client);
        CO_ASSERT_OK(got);
        EXPECT_EQ(got->from, a_key.public_id());
        EXPECT_EQ(got->packet, packets[index]) << "packet " << index;
      }
    }
    // prove() has consumed the ServerInfoFrame, so the notice has to be the next frame A gets.
    auto gone = co_await a.next_frame();
    CO_ASSERT_TRUE(gone.has_value());
    auto* not_here = std::get_if<PeerGoneFrame>(&*gone);
    CO_ASSERT_TRUE(not_here != nullptr);
    EXPECT_EQ(not_here->id, nobody);
    EXPECT_EQ(relay.server->counters().packets_forwarded, 7u);
    EXPECT_EQ(relay.server->counters().packets_to_absent, 1u);
  }(relay_));
}

// Records what a client hands its packet sink, and rings when `want` packets came.
class RecordingSink final : public RelayPacketSink {
public:
  RecordingSink(asio::any_io_executor executor, std::size_t want) : done(executor), want_(want) {
    // A timer that never expires serves as an event. cancel() ends only waits that have already
    // begun, so the wait has to start before the last packet lands.
    done.expires_at(asio::steady_timer::time_point::max());
  }
  // Copies the packet out of the view and adds the length of its head to the batch, so that
  // batch_bytes can be compared with the size of a read buffer. The test against want_ is for
  // equality, so the timer is cancelled once, at the last expected packet.
  void on_packet(const EndpointId& from, base::ByteView packet) override {
    EXPECT_EQ(from, sender);
    packets.emplace_back(packet.begin(), packet.end());
    batch_bytes += RELAY_PACKET_HEAD_LEN + packet.size();
    if (packets.size() == want_) {
      done.cancel();
    }
  }
  // Ends the batch made of the packets since the last call: its size goes into the maximum and the
  // sum starts again at zero. A call with no packet before it is a failure. A sum of zero after
  // the last packet therefore means that its batch was ended too.
  void end_of_read() override {
    EXPECT_GT(batch_bytes, 0u) << "an end of a read without packets";
    largest_batch = std::max(largest_batch, batch_bytes);
    batch_bytes = 0;
    ++reads;
  }

  EndpointId sender;
  std::vector<base::Bytes> packets;
  std::size_t batch_bytes = 0;
  std::size_t largest_batch = 0;
  std::size_t reads = 0;
  asio::steady_timer done;

private:
  std::size_t want_;
};

TEST_F(Relay, ASinkGetsEveryPacketInOrderAndEachBatchEnds) {
  relay_ = start(config());
  run(io_, [](TestRelay& relay) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    SecretKey a_key = new_key();
    SecretKey b_key = new_key();
    // Groups of packets of one size, as a connection sends them, of sizes that cut frames
    // across the reads of the stream anywhere.
    std::vector<base::Bytes> sent;
    std::vector<std::pair<std::size_t, std::size_t>> groups; // first packet, segment size
    for (std::size_t group = 0; group < 120; ++group) {
      // The factor 397 scatters the sizes between 1 and 1400: groups 0 to 4 use 1, 398, 795, 1192
      // and 189 bytes. The number of packets climbs from 1 to 40 and starts over, three times in
      // all, which makes 3 * 820 = 2460 packets.
      const std::size_t size = 1 + (group * 397) % 1400;
      groups.emplace_back(sent.size(), size);
      for (std::size_t i = 0; i < 1 + group % 40; ++i) {
        // The fill byte is the packet's index modulo 256, so neighbouring packets differ even
        // where their sizes are the same.
        sent.emplace_back(size, static_cast<std::uint8_t>(sent.size()));
      }
    }
    // An end marker: the loop below takes a group's packets up to the first packet of the next
    // group, so the last group needs a successor. Its segment size is not used.
    groups.emplace_back(sent.size(), 0);
    auto sink = std::make_shared<RecordingSink>(executor, sent.size());
    sink->sender = a_key.public_id();
    RelayClientConfig b_config = relay.client_config;
    // The sink has to be in the settings before B connects, and B has to be connected before A
    // sends, or the first packets would go to an absent peer.
    b_config.packet_sink = sink;
    auto b = co_await RelayClient::connect(executor, relay.url, b_key, std::move(b_config));
    CO_ASSERT_OK(b);
    auto a = co_await connect(relay, a_key);
    CO_ASSERT_OK(a);
    for (std::size_t g = 0; g + 1 < groups.size(); ++g) {
      base::Bytes packets;
      for (std::size_t i = groups[g].first; i < groups[g + 1].first; ++i) {
        packets.insert(packets.end(), sent[i].begin(), sent[i].end());
      }
      for (;;) {
        // The whole group is tried again after WouldBlock, which is right only if a refused send
        // took none of it. A partly sent group would show up below as repeated packets.
        auto step = (*a)->send(b_key.public_id(), packets, groups[g].second);
        if (step) {
          break;
        }
        CO_ASSERT_TRUE(step.error().is(base::ErrorKind::WouldBlock));
        auto room = co_await (*a)->wait_writable();
        CO_ASSERT_OK(room);
      }
    }
    (void)co_await sink->done.async_wait(asio::as_tuple(asio::use_awaitable));
    // The wait above ends when the sink cancels its timer. Nothing suspends this coroutine between
    // the last accepted send and that wait, so on a loop of one thread the wait is in place before
    // the last packets are handed over.
    CO_ASSERT_TRUE(sink->packets.size() == sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sink->packets[i], sent[i]) << "packet " << i;
    }
    // The last read ended its batch too; what came while one was handled joined it, up to
    // one read's worth more.
    EXPECT_EQ(sink->batch_bytes, 0u);
    EXPECT_GE(sink->reads, 1u);
    EXPECT_LE(sink->largest_batch, 2 * ENDPOINT_RELAY_READ_BUFFER_MAX);
  }(relay_));
}

TEST_F(Relay, ANewSessionOfTheSameIdTakesOver) {
  relay_ = start(config());
  run(io_, [](TestRelay& relay) -> asio::awaitable<void> {
    SecretKey key = new_key();
    SecretKey sender_key = new_key();
    auto first = co_await connect(relay, key);
    CO_ASSERT_OK(first);
    auto sender = co_await connect(relay, sender_key);
    CO_ASSERT_OK(sender);
    auto second = co_await connect(relay, key);
    CO_ASSERT_OK(second);
    // The relay tells the displaced session why it ends, and closed() gives that text to the old
    // client's owner.
    base::Error why = co_await (*first)->closed();
    EXPECT_NE(why.chain_text().find("another connection of this endpoint id took over"),
              std::string::npos)
        << why.chain_text();
    // The sender connected before the takeover and does nothing about it: the id alone leads its
    // packet to the newer session.
    CO_ASSERT_OK((*sender)->send(key.public_id(), base::to_bytes("to the new one")));
    auto got = co_await next_packet(**second);
    CO_ASSERT_OK(got);
    EXPECT_EQ(got->packet, base::to_bytes("to the new one"));
  }(relay_));
}

TEST_F(Relay, KeepAlivesFlowWhileQuietAndASilentDeviceIsDropped) {
  auto c = config();
  // The clock steps below are chosen around this interval: three of them, 60 seconds of silence,
  // end a session.
  c.limits.keep_alive = std::chrono::seconds(20);
  relay_ = start(std::move(c));
  run(io_, [](TestRelay& relay, base::ManualClock& clock) -> asio::awaitable<void> {
    auto client = co_await connect(relay, new_key());
    CO_ASSERT_OK(client);
    EXPECT_EQ((*client)->server_info().keep_alive, std::chrono::seconds(20));

    auto quiet_executor = co_await asio::this_coro::executor;
    RawPeer quiet(quiet_executor);
    auto step2 = co_await quiet.open(*relay.server->http_address());
    CO_ASSERT_OK(step2);
    SecretKey quiet_key = new_key();
    auto info = co_await quiet.prove(quiet_key.public_id(), quiet_key);
    CO_ASSERT_TRUE(info && std::holds_alternative<ServerInfoFrame>(*info));

    // A quiet session gets a keep-alive once a keep-alive interval passed.
    clock.advance(std::chrono::seconds(31));
    auto keep_alive = co_await quiet.next_frame();
    CO_ASSERT_TRUE(keep_alive && std::holds_alternative<KeepAliveFrame>(*keep_alive));

    // The real client answers with keep-alives of its own and stays; the quiet one, which
    // never sends, is dropped after three intervals of silence.
    for (int i = 0; i < 6; ++i) {
      clock.advance(std::chrono::seconds(10));
      // The round trip after each step gets both ends of the client's session heard from before
      // time moves on. The quiet peer last sent its proof, and 31 + 6 * 10 = 91 seconds are past
      // its 60.
      auto pong = co_await (*client)->ping();
      CO_ASSERT_OK(pong);
    }
    // A silent device is dropped without a Close frame; keep-alives still in the stream are read
    // over.
    EXPECT_EQ(co_await quiet.read_to_end(), std::nullopt);
    EXPECT_FALSE((*client)->is_closed());
    EXPECT_EQ(relay.server->counters().ended_connections, 1u);
  }(relay_, clock_));
}

// A relay written by hand that answers the handshake and then says nothing more.
asio::awaitable<void> silent_relay(tcp::acceptor& acceptor) {
  auto [error, socket] = co_await acceptor.async_accept(use);
  if (error) {
    co_return;
  }
  std::string head;
  // Bytes read past the head would be lost to the reads below. None come, because the client
  // cannot send its proof before it has the hello's challenge.
  co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", use);
  co_await asio::async_write(
      socket,
      asio::buffer(std::string_view("HTTP/1.1 101 Switching Protocols\r\nUpgrade: "
                                    "relay-frames/1\r\nConnection: Upgrade\r\n\r\n")),
      use);
  base::Bytes out;
  (void)encode_relay_frame(ServerHelloFrame{}, out);
  co_await asio::async_write(socket, asio::buffer(out), use);
  // The read returns only once this buffer is full, so its length has to match the client's proof
  // frame: a longer buffer would wait for bytes that do not come. The proof is read but not
  // checked.
  base::Bytes proof(RELAY_FRAME_HEADER_LEN + 97);
  co_await asio::async_read(socket, asio::buffer(proof), use);
  // Encoding appends to the buffer, so without this the hello would be sent a second time.
  out.clear();
  (void)encode_relay_frame(ServerInfoFrame{std::chrono::seconds(5), {}}, out);
  co_await asio::async_write(socket, asio::buffer(out), use);
  // Swallow what the client sends until it gives up.
  std::array<char, 1024> sink;
  // Reading on keeps the connection open and the client's writes moving, so silence is the one
  // thing that can end the session.
  for (;;) {
    auto [read_error, n] = co_await socket.async_read_some(asio::buffer(sink), use);
    if (read_error) {
      co_return;
    }
  }
}

TEST_F(Relay, AClientEndsTheSessionWhenTheRelayFallsSilent) {
  // The acceptor listens from its construction on, so the client can connect before silent_relay()
  // reaches its accept. Port 0 lets the system pick the port, which the URL below reads back.
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  testing::spawn(io_.get_executor(), silent_relay(acceptor));
  auto url = RelayUrl::parse(fmt::format("http://127.0.0.1:{}/", acceptor.local_endpoint().port()));
  run(io_, [](RelayUrl url, base::ManualClock& clock) -> asio::awaitable<void> {
    RelayClientConfig c;
    // The manual clock goes to the client, because it is the client's own limit that is tested
    // here.
    c.clock = &clock;
    auto client =
        co_await RelayClient::connect(co_await asio::this_coro::executor, url, new_key(), c);
    CO_ASSERT_OK(client);
    // Two intervals are fine; past three without a frame the client gives up.
    clock.advance(std::chrono::seconds(10));
    EXPECT_FALSE((*client)->is_closed());
    // The relay announced an interval of 5 seconds. The first step made 10 seconds of silence, two
    // intervals; this one makes 20, past the limit of 15.
    clock.advance(std::chrono::seconds(10));
    base::Error why = co_await (*client)->closed();
    EXPECT_EQ(why.root_cause(), "the relay fell silent");
    auto sent = (*client)->send(new_key().public_id(), base::to_bytes("x"));
    CO_ASSERT_TRUE(!sent);
    EXPECT_TRUE(sent.error().is(base::ErrorKind::ConnectionReset));
  }(*url, clock_));
}

TEST_F(Relay, AStoppedConnectEndsAtOnceAsCancelled) {
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto url = RelayUrl::parse(fmt::format("http://127.0.0.1:{}/", acceptor.local_endpoint().port()));
  run(io_,
      [](tcp::acceptor& acceptor, RelayUrl url, base::ManualClock& clock) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        RelayClientConfig c;
        // The manual clock never reaches the connect deadline by itself.
        c.clock = &clock;
        asio::cancellation_signal stop;
        std::optional<base::Result<std::unique_ptr<RelayClient>>> ended;
        // Stays empty until the connect has ended, so the polling below can tell a connect that
        // still runs from one that failed.
        auto done = [&ended](std::exception_ptr, base::Result<std::unique_ptr<RelayClient>> r) {
          ended = std::move(r);
        };
        // The connect is spawned and not awaited, so this coroutine is free to accept it and then
        // stop it. co_spawn takes its cancellation slot from the completion handler, hence the
        // binding around done.
        asio::co_spawn(executor, RelayClient::connect(executor, url, new_key(), c),
                       asio::bind_cancellation_slot(stop.slot(), done));
        // The relay takes the connection and never answers.
        auto [error, socket] = co_await acceptor.async_accept(use);
        // The accepted socket stays open to the end of this coroutine, so the connect cannot end
        // because its peer hung up.
        CO_ASSERT_TRUE(!error);
        stop.emit(asio::cancellation_type::terminal);
        asio::steady_timer pause(executor);
        // Polls in real time for the cancelled connect to unwind, at most 1000 * 5 ms = 5 s of
        // waiting. The bound turns a connect that ignores the signal into a failed check below and
        // not a hang.
        for (int i = 0; i < 1000 && !ended; ++i) {
          pause.expires_after(std::chrono::milliseconds(5));
          co_await pause.async_wait(use);
        }
        CO_ASSERT_TRUE(ended.has_value());
        CO_ASSERT_TRUE(!*ended);
        EXPECT_TRUE(ended->error().is(base::ErrorKind::Cancelled)) << ended->error().chain_text();
      }(acceptor, *url, clock_));
}

TEST_F(Relay, HttpRequestsGetHealthCaptiveChecksTheProgramsAnswersOrNotFound) {
  auto c = config();
  // The path comes without its query, so the target /.well-known/acme-challenge/abc?x=1 below
  // still matches. An empty return leaves the answer to the relay, which gives /elsewhere a 404.
  c.http_handler = [](const RelayRequest& request) -> std::optional<RelayHttpAnswer> {
    if (request.path() == "/.well-known/acme-challenge/abc") {
      return RelayHttpAnswer{200, "application/octet-stream", "abc.token", {}};
    }
    return std::nullopt;
  };
  relay_ = start(std::move(c));
  run(io_, [](TestRelay& relay) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto address = *relay.server->http_address();
    struct Case {
      std::string target;
      std::string status;
      std::string body;
    };
    const Case cases[] = {
        {"/health", "HTTP/1.1 200", "ok\n"},
        {"/captive-check?t=1", "HTTP/1.1 204", ""},
        {"/.well-known/acme-challenge/abc?x=1", "HTTP/1.1 200", "abc.token"},
        {"/elsewhere", "HTTP/1.1 404", "not found\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      std::string answer = co_await http_get(
          executor, address, "GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
      EXPECT_TRUE(answer.starts_with(c.status)) << answer;
      // Compares the whole body, from the blank line to the end; with an empty body the answer has
      // to stop right after the head.
      EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
      // An empty answer says what it is by its status alone, and no cache keeps any of them.
      EXPECT_EQ(answer.find("Content-Type") == std::string::npos, c.body.empty()) << answer;
      EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos) << answer;
    }
    // One connection for each of the four cases, none of which became a session.
    EXPECT_EQ(relay.server->counters().unused_connections, 4u);
  }(relay_));
}

TEST_F(Relay, OverHttpsThePlainListenerAnswersCaptiveChecksButDoesNotServeTheRelay) {
  auto c = config();
  // Adds a plain listener beside the HTTPS one, on a port the system picks.
  c.http_bind = base::SocketAddress{base::IpAddress::loopback(base::IpFamily::V4), 0};
  relay_ = start(std::move(c), TestRelayTls::Https);
  run(io_, [](TestRelay& relay) -> asio::awaitable<void> {
    auto peer_executor = co_await asio::this_coro::executor;
    RawPeer peer(peer_executor);
    // The same upgrade request that a plain relay answers with 101 gets a 404 here.
    auto head = co_await peer.open(*relay.server->http_address());
    CO_ASSERT_OK(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 404")) << *head;
    std::string captive =
        co_await http_get(peer_executor, *relay.server->http_address(),
                          "GET /captive-check HTTP/1.1\r\nHost: relay.test\r\n\r\n");
    EXPECT_TRUE(captive.starts_with("HTTP/1.1 204")) << captive;
  }(relay_));
}

TEST_F(Relay, TheDeviceChecksTheRelaysCertificate) {
  relay_ = start(config(), TestRelayTls::Https);
  auto other_pki = testing::make_test_pki();
  ASSERT_TRUE(other_pki);
  run(io_, [](TestRelay& relay, std::string other_root) -> asio::awaitable<void> {
    // Another root does not vouch for the relay.
    RelayClientConfig strange = relay.client_config;
    // Only the trusted root differs from the settings that work, so the failure is the certificate
    // check's.
    strange.tls = *RelayClientTls::create({}, RelayTrust{other_root});
    auto refused = co_await RelayClient::connect(co_await asio::this_coro::executor, relay.url,
                                                 new_key(), strange);
    CO_ASSERT_TRUE(!refused);
    EXPECT_TRUE(refused.error().is(base::ErrorKind::ConnectionRefused));
    EXPECT_NE(refused.error().chain_text().find("certificate verify failed"), std::string::npos)
        << refused.error().chain_text();

    // The right root, but a host name the certificate does not name.
    RelayClientConfig misnamed = relay.client_config;
    // The resolver leads the foreign name to loopback, where the relay listens. The connection and
    // the trusted root are then in order, and only the host name can fail the check.
    misnamed.resolver = std::make_shared<testing::FixedResolver>(
        std::map<std::string, std::vector<base::IpAddress>>{
            {"elsewhere.test", {base::IpAddress::loopback(base::IpFamily::V4)}}});
    auto url = *RelayUrl::parse(fmt::format("https://elsewhere.test:{}/", relay.url.port()));
    auto wrong_name =
        co_await RelayClient::connect(co_await asio::this_coro::executor, url, new_key(), misnamed);
    CO_ASSERT_TRUE(!wrong_name);
    EXPECT_TRUE(wrong_name.error().is(base::ErrorKind::ConnectionRefused));
  }(relay_, other_pki->root_pem));
}

// Bad input from some devices never holds up the others.
asio::awaitable<void> keep_exchanging(RelayClient& from, RelayClient& to, int rounds,
                                      bool& failed) {
  // Each packet has to arrive before the next is sent, so the queue limits do not come into play
  // and a stall holds up the caller. The flag is set on failure but never cleared, so one flag can
  // gather several calls and be checked once.
  for (int i = 0; i < rounds; ++i) {
    base::Bytes packet = base::to_bytes("round " + std::to_string(i));
    if (!from.send(to.id(), packet)) {
      failed = true;
      co_return;
    }
    auto got = co_await next_packet(to);
    if (!got || got->packet != packet) {
      failed = true;
      co_return;
    }
  }
}

TEST_F(Relay, GarbageOversizedFramesAndASilentReaderStallNoOne) {
  auto c = config();
  // These are the two limits the sleeper runs into: 64 frames waiting for it, and 30 seconds for a
  // write that makes no progress.
  c.limits.client_queue_frames = 64;
  c.limits.write_timeout = std::chrono::seconds(30);
  relay_ = start(std::move(c));
  run(io_, [](TestRelay& relay, base::ManualClock& clock) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    SecretKey a_key = new_key();
    SecretKey b_key = new_key();
    auto a = co_await connect(relay, a_key);
    CO_ASSERT_OK(a);
    auto b = co_await connect(relay, b_key);
    CO_ASSERT_OK(b);
    bool failed = false;

    // Garbage where the proof should be.
    RawPeer garbage(executor);
    auto step3 = co_await garbage.open(*relay.server->http_address());
    CO_ASSERT_OK(step3);
    base::Bytes noise(4096);
    crypto::random_bytes(noise);
    // With the type of a proof in front, the noise matches what the relay waits for at this point
    // and is not turned away by its type alone.
    noise[0] = static_cast<std::uint8_t>(RelayFrameType::ClientProof);
    co_await garbage.write(noise);
    co_await keep_exchanging(**a, **b, 10, failed);
    // The stream ends without a Close reason. read_to_end() passes over the hello, which this peer
    // had not read.
    EXPECT_FALSE(co_await garbage.read_to_end());

    // A proven device that announces a frame of 4 GiB.
    RawPeer oversized(executor);
    auto step4 = co_await oversized.open(*relay.server->http_address());
    CO_ASSERT_OK(step4);
    SecretKey oversized_key = new_key();
    CO_ASSERT_TRUE(co_await oversized.prove(oversized_key.public_id(), oversized_key));
    // The body never follows, so the relay has to end the session on the announced length alone.
    base::Bytes huge_header(RELAY_FRAME_HEADER_LEN, 0xff);
    huge_header[0] = static_cast<std::uint8_t>(RelayFrameType::SendPacket);
    co_await oversized.write(huge_header);
    co_await keep_exchanging(**b, **a, 10, failed);
    EXPECT_FALSE(co_await oversized.read_to_end());

    // A proven device that never reads, flooded by A: its queue overflows, A and B go on.
    RawPeer sleeper(executor);
    auto step5 = co_await sleeper.open(*relay.server->http_address());
    CO_ASSERT_OK(step5);
    SecretKey sleeper_key = new_key();
    CO_ASSERT_TRUE(co_await sleeper.prove(sleeper_key.public_id(), sleeper_key));
    base::Bytes big(1200, 0x55);
    // Unread bytes first fill the socket buffers and then the sleeper's queue in the relay; only
    // after that is a packet dropped. How many packets this takes depends on the system's buffers,
    // so the loop watches the counter. When A's own queue is full, waiting for room gives the
    // relay its turn.
    while (relay.server->counters().packets_dropped == 0) {
      auto sent = (*a)->send(sleeper_key.public_id(), big);
      if (!sent) {
        CO_ASSERT_TRUE(sent.error().is(base::ErrorKind::WouldBlock));
        auto step6 = co_await (*a)->wait_writable();
        CO_ASSERT_OK(step6);
      }
    }
    // The same A that flooded the sleeper still reaches B, so one receiver's full queue does not
    // hold back its sender.
    co_await keep_exchanging(**a, **b, 10, failed);
    co_await keep_exchanging(**b, **a, 10, failed);
    EXPECT_FALSE(failed);

    // A write that makes no progress for the write time limit ends the sleeper's session.
    EXPECT_EQ(relay.server->counters().clients, 3u);
    // Two steps of 16 seconds make 32, past the write limit of 30.
    clock.advance(std::chrono::seconds(16));
    clock.advance(std::chrono::seconds(16));
    auto gone = co_await next_gone(**a);
    CO_ASSERT_OK(gone);
    EXPECT_EQ(gone->id, sleeper_key.public_id());
    EXPECT_EQ(relay.server->counters().clients, 2u);
    co_await keep_exchanging(**a, **b, 10, failed);
    EXPECT_FALSE(failed);
  }(relay_, clock_));
}

TEST_F(Relay, AFloodOfIdleConnectionsIsShedAndExpiresWhileDevicesGoOn) {
  auto c = config();
  // Of the 40 connections below, 8 find a place and 32 are closed at once. The 8 then hold their
  // places until the time limit of 10 seconds has passed.
  c.limits.max_pending = 8;
  c.limits.establish_timeout = std::chrono::seconds(10);
  relay_ = start(std::move(c));
  run(io_, [](TestRelay& relay, base::ManualClock& clock) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Connected before the flood, A and B are past the pending stage and take none of its 8
    // places.
    auto a = co_await connect(relay, new_key());
    CO_ASSERT_OK(a);
    auto b = co_await connect(relay, new_key());
    CO_ASSERT_OK(b);

    std::vector<std::unique_ptr<tcp::socket>> flood;
    for (int i = 0; i < 40; ++i) {
      auto socket = std::make_unique<tcp::socket>(executor);
      co_await socket->async_connect(tcp_of(*relay.server->http_address()), use);
      // Keeping the sockets here leaves it to the relay to end them; a destroyed socket would
      // close the connection from this side.
      flood.push_back(std::move(socket));
    }
    bool failed = false;
    co_await keep_exchanging(**a, **b, 20, failed);
    EXPECT_FALSE(failed);
    // Past the pending limit connections are closed at once.
    while (relay.server->counters().unused_connections < 32) {
      // Each round also gives the relay time to accept and close connections, until 40 - 8 = 32
      // are counted.
      co_await keep_exchanging(**a, **b, 1, failed);
    }

    // The idle ones that were let in expire; then devices get in again.
    clock.advance(std::chrono::seconds(11));
    // At 11 seconds the eight idle ones are past their limit and bring the count to 40. Waiting
    // for that makes sure places are free for the late device.
    while (relay.server->counters().unused_connections < 40) {
      co_await keep_exchanging(**a, **b, 1, failed);
    }
    auto late = co_await connect(relay, new_key());
    CO_ASSERT_OK(late);
    EXPECT_FALSE(failed);
  }(relay_, clock_));
}

TEST_F(Relay, AFullRelayRefusesNewDevicesButLetsOneReconnect) {
  auto c = config();
  c.limits.max_clients = 1;
  relay_ = start(std::move(c));
  run(io_, [](TestRelay& relay) -> asio::awaitable<void> {
    SecretKey key = new_key();
    auto first = co_await connect(relay, key);
    CO_ASSERT_OK(first);
    auto other = co_await connect(relay, new_key());
    CO_ASSERT_TRUE(!other);
    EXPECT_TRUE(other.error().is(base::ErrorKind::ConnectionRefused));
    const RelayRefusal* refusal = other.error().reason<RelayRefusal>();
    CO_ASSERT_TRUE(refusal != nullptr);
    EXPECT_EQ(refusal->reason, "this relay serves as many devices as it can");
    // This refusal carries no HTTP status, unlike the access hook's, which comes with a 403.
    EXPECT_EQ(refusal->http_status, 0u);
    // The device already there may come back: its new session takes the old one's place.
    auto again = co_await connect(relay, key);
    CO_ASSERT_OK(again);
  }(relay_));
}

TEST_F(Relay, ShutdownClosesEverySessionAndLeavesNoWork) {
  // Kept in a local and not in relay_, so that the test can destroy the server itself; TearDown()
  // then finds nothing to stop.
  auto relay = start(config(), TestRelayTls::Https);
  std::unique_ptr<RelayClient> client;
  run(io_, [](TestRelay& relay, std::unique_ptr<RelayClient>& client) -> asio::awaitable<void> {
    auto connected = co_await connect(relay, new_key());
    CO_ASSERT_OK(connected);
    // Moved out of the coroutine, so that the client outlives the relay's shutdown and is
    // destroyed below at a chosen moment.
    client = std::move(*connected);
    auto stopped = co_await relay.server->shutdown();
    CO_ASSERT_OK(stopped);
    // The shutdown is already over, so stopped() has to report an end that has come and not wait
    // for another.
    auto step7 = co_await relay.server->stopped();
    CO_ASSERT_OK(step7);
    base::Error why = co_await client->closed();
    EXPECT_NE(why.chain_text().find("closed by the relay: the relay is shutting down"),
              std::string::npos)
        << why.chain_text();
    EXPECT_EQ(relay.server->counters().ended_connections, 1u);
  }(relay, client));
  // Client and server have to go before the check: work they still hold would keep the loop from
  // running dry.
  client.reset();
  relay.server.reset();
  EXPECT_TRUE(testing::drain(io_)) << "work left behind after the relay stopped";
}

TEST_F(Relay, AnAddressInUseFailsTheStart) {
  relay_ = start(config());
  auto c = config();
  // The first relay is listening on this very address, so the second bind has to fail.
  c.http_bind = relay_.server->http_address();
  auto second = RelayServer::start(io_.get_executor(), std::move(c));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listening on " + relay_.server->http_address()->to_string());
}

} // namespace
} // namespace quorvel::transport

namespace quorvel::transport {
namespace {

// The relay on a pool of threads, as the relay program runs it: sessions on their own
// strands forward into each other's queues concurrently.
asio::awaitable<void> ring(const testing::TestRelay& relay, int devices, int packets) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<SecretKey> keys;
  std::vector<std::unique_ptr<RelayClient>> clients;
  for (int i = 0; i < devices; ++i) {
    keys.push_back(*SecretKey::generate());
    auto client =
        co_await RelayClient::connect(executor, relay.url, keys.back(), relay.client_config);
    CO_ASSERT_OK(client);
    clients.push_back(std::move(*client));
  }
  // Each device sends to the next and receives from the one before, a window at a time so
  // that no queue overflows.
  constexpr int WINDOW = 32;
  // The count moves in whole windows, so packets has to be a multiple of 32 for the caller's total
  // to come out: 256 gives 8 rounds, but 250 would send 256 as well.
  for (int sent = 0; sent < packets; sent += WINDOW) {
    for (int i = 0; i < devices; ++i) {
      for (int k = 0; k < WINDOW; ++k) {
        base::Bytes packet(1200, static_cast<std::uint8_t>(i));
        CO_ASSERT_OK(clients[i]->send(keys[(i + 1) % devices].public_id(), packet));
      }
    }
    // All devices have sent their window before the first one reads, so up to 32 packets can be
    // waiting for each receiver.
    for (int i = 0; i < devices; ++i) {
      for (int k = 0; k < WINDOW; ++k) {
        auto got = co_await next_packet(*clients[i]);
        CO_ASSERT_OK(got);
        // Adding devices keeps the value from going negative: of 8 devices, device 0 receives from
        // (0 + 8 - 1) % 8 = 7 and device 1 from 0.
        int from = (i + devices - 1) % devices;
        EXPECT_EQ(got->from, keys[from].public_id());
        EXPECT_EQ(got->packet.front(), static_cast<std::uint8_t>(from));
      }
    }
  }
}

TEST(RelayOnThreads, DevicesExchangeWithoutLossWhileSessionsRunInParallel) {
  asio::io_context relay_io;
  // Without this guard run() could return on the new threads before the relay gives them any work.
  auto work = asio::make_work_guard(relay_io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { relay_io.run(); });
  }
  // The clients have a loop of their own, apart from the one the relay's three threads run.
  asio::io_context io;
  {
    auto relay = testing::start_test_relay(relay_io.get_executor(), {}, TestRelayTls::Https);
    ASSERT_TRUE(relay) << relay.error().chain_text();
    constexpr int DEVICES = 8;
    constexpr int PACKETS = 256;
    run(io, ring(*relay, DEVICES, PACKETS));
    // Blocks this thread until the shutdown is done, which works because other threads run
    // relay_io. On a loop that only this thread ran it would never return.
    auto stopped = asio::co_spawn(relay_io, relay->server->shutdown(), asio::use_future).get();
    EXPECT_TRUE(stopped) << stopped.error().chain_text();
    // Read once the sessions have ended: a session counts a packet after handing it to the
    // receiver's queue, so the receiver may hold its last packet before the count has gone up.
    EXPECT_EQ(relay->server->counters().packets_dropped, 0u);
    EXPECT_EQ(relay->server->counters().packets_forwarded,
              static_cast<std::uint64_t>(DEVICES * PACKETS));
  }
  // The block above has destroyed the relay by now. Giving up the guard lets run() return once no
  // work is left, and only then can the joins finish.
  work.reset();
  for (auto& thread : threads) {
    thread.join();
  }
}

// A burst of packets that the socket takes at once, sent in one turn by a client whose queue
// holds two frames: all of them go while the sender is in the client's line, and the relay
// hands them on in order. Behind the queue the third would be refused.
asio::awaitable<void> send_a_burst(const testing::TestRelay& relay) {
  auto executor = co_await asio::this_coro::executor;
  const SecretKey a_key = *SecretKey::generate();
  const SecretKey b_key = *SecretKey::generate();
  RelayClientConfig small_queue = relay.client_config;
  small_queue.send_queue_frames = 2;
  auto a = co_await RelayClient::connect(executor, relay.url, a_key, std::move(small_queue));
  CO_ASSERT_OK(a);
  auto b = co_await RelayClient::connect(executor, relay.url, b_key, relay.client_config);
  CO_ASSERT_OK(b);
  constexpr int BURST = 8;
  for (int i = 0; i < BURST; ++i) {
    // No co_await stands between the sends, so this coroutine does not give up its turn for the
    // queue to be emptied.
    CO_ASSERT_OK((*a)->send(b_key.public_id(), base::Bytes(100, static_cast<std::uint8_t>(i))));
  }
  for (int i = 0; i < BURST; ++i) {
    auto got = co_await next_packet(**b);
    CO_ASSERT_OK(got);
    EXPECT_EQ(got->packet, base::Bytes(100, static_cast<std::uint8_t>(i)));
  }
  // There is no fixture here to stop the relay, so it is shut down while the loop still runs.
  auto stopped = co_await relay.server->shutdown();
  EXPECT_TRUE(stopped) << stopped.error().chain_text();
}

// Gives the burst the result type of a main task. It reports success even after a failed check,
// which GoogleTest has then recorded by itself.
asio::awaitable<base::Result<void>> send_a_burst_as_main_task(const testing::TestRelay& relay) {
  co_await send_a_burst(relay);
  co_return base::ok();
}

// A batch sent in one turn by a client whose queue holds two frames: the entries up to the
// first oversized one go, five packets in all, each peer gets its own in order, and the count
// says where the batch stopped; nothing of the entry after the oversized one is sent.
asio::awaitable<void> send_a_batch(const testing::TestRelay& relay) {
  auto executor = co_await asio::this_coro::executor;
  const SecretKey a_key = *SecretKey::generate();
  const SecretKey b_key = *SecretKey::generate();
  const SecretKey c_key = *SecretKey::generate();
  RelayClientConfig small_queue = relay.client_config;
  small_queue.send_queue_frames = 2;
  auto a = co_await RelayClient::connect(executor, relay.url, a_key, std::move(small_queue));
  CO_ASSERT_OK(a);
  auto b = co_await RelayClient::connect(executor, relay.url, b_key, relay.client_config);
  CO_ASSERT_OK(b);
  auto c = co_await RelayClient::connect(executor, relay.url, c_key, relay.client_config);
  CO_ASSERT_OK(c);
  // The batch entries hold pointers to the ids, so the ids need variables that outlive the batch;
  // a temporary from public_id() would not do.
  const EndpointId b_id = b_key.public_id();
  const EndpointId c_id = c_key.public_id();
  const base::Bytes first(100, 1);
  constexpr std::size_t segment = 500;
  // These 1300 bytes, cut at 500, go out as packets of 500, 500 and 300 bytes.
  base::Bytes group(2 * segment + 300);
  for (std::size_t i = 0; i < group.size(); ++i) {
    group[i] = static_cast<std::uint8_t>(i / segment + i);
  }
  const base::Bytes second(10, 2);
  const base::Bytes oversized(MAX_RELAY_PACKET_LEN + 1, 3);
  const base::Bytes after(100, 4);
  // A last field of 0 marks an entry that goes out as one packet, not cut up.
  const std::vector<RelayPacketsOut> batch = {{&b_id, first, 0},
                                              {&c_id, group, segment},
                                              {&b_id, second, 0},
                                              {&c_id, oversized, 0},
                                              {&b_id, after, 0}};
  auto sent = (*a)->send(batch);
  CO_ASSERT_OK(sent);
  // The oversized entry does not make the call fail: send() stops there and reports the three
  // entries taken. They hold 1 + 3 + 1 = 5 packets.
  EXPECT_EQ(*sent, 3u);
  EXPECT_EQ((*a)->counters().packets_sent, 5u);
  const base::Bytes marker(20, 5);
  // Had the entry behind the oversized one been sent, it would reach B before this marker and fail
  // the comparison below.
  CO_ASSERT_OK((*a)->send(b_id, marker));
  for (const base::Bytes* want : {&first, &second, &marker}) {
    auto got = co_await next_packet(**b);
    CO_ASSERT_OK(got);
    EXPECT_EQ(got->from, a_key.public_id());
    EXPECT_EQ(got->packet, *want);
  }
  for (std::size_t at = 0; at < group.size(); at += segment) {
    auto got = co_await next_packet(**c);
    CO_ASSERT_OK(got);
    const auto expected = base::ByteView(group).subspan(at, std::min(segment, group.size() - at));
    EXPECT_TRUE(std::ranges::equal(got->packet, expected)) << "the packet at " << at;
  }
  auto stopped = co_await relay.server->shutdown();
  EXPECT_TRUE(stopped) << stopped.error().chain_text();
}

asio::awaitable<base::Result<void>> send_a_batch_as_main_task(const testing::TestRelay& relay) {
  co_await send_a_batch(relay);
  co_return base::ok();
}

TEST(RelayInLine, ABurstSkipsTheQueueOnTheClientsStrandAndOnALoopOfOneThread) {
  struct Case {
    std::string name;
    unsigned loop_threads;
  };
  // Both cases run the same burst. The number of threads decides where the client's work runs, and
  // in neither case may the third packet be refused for a full queue.
  const Case cases[] = {
      {"a loop of one thread: the client runs on the loop", 1},
      {"a loop of two threads: the client runs on the sender's strand", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::init_test_logging();
    // Each case needs its own loop, pool and relay, since the burst shuts its relay down at the
    // end.
    asio::io_context io;
    asio::thread_pool pool(1);
    auto relay = testing::start_test_relay(io.get_executor(), {}, TestRelayTls::Plain);
    ASSERT_TRUE(relay) << relay.error().chain_text();
    auto ran =
        base::run_main_task(io, pool, "burst", send_a_burst_as_main_task(*relay), c.loop_threads);
    EXPECT_TRUE(ran) << ran.error().chain_text();
  }
}

TEST(RelayInLine, ABatchGoesUpToAnOversizedEntryEachPeerGettingItsOwnInOrder) {
  testing::init_test_logging();
  asio::io_context io;
  asio::thread_pool pool(1);
  auto relay = testing::start_test_relay(io.get_executor(), {}, TestRelayTls::Plain);
  ASSERT_TRUE(relay) << relay.error().chain_text();
  auto ran = base::run_main_task(io, pool, "batch", send_a_batch_as_main_task(*relay), 1);
  EXPECT_TRUE(ran) << ran.error().chain_text();
}

} // namespace
} // namespace quorvel::transport
