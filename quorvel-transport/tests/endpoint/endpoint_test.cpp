#include "connection_checks.h"

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/frame.h"

#include "quorvel/crypto/random.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

// Two endpoints on the loopback address, over real UDP sockets.
namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace checks;
using testing::connect_pair;
using testing::run;

// The client's streams hold this many unacknowledged bytes, so that a last write can take
// less than it is given.
constexpr std::size_t SMALL_SEND_BUFFER = 4000;

// The receiving side's credit for a stream, below the sender's send buffer: once the sender
// wrote that much more than its buffer holds, the rest waits in its buffer until the receiver
// reads, and the buffer stays full.
constexpr std::size_t SMALL_STREAM_WINDOW = 1500;

class Loopback : public ::testing::Test {
protected:
  Endpoint bind(EndpointConfig config) {
    auto endpoint = Endpoint::bind(io_.get_executor(), *SecretKey::generate(), std::move(config));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }
  Endpoint bind(std::vector<std::string> protocols) {
    return bind(testing::loopback_config(std::move(protocols)));
  }

  // Binds the two again: the client with a small send buffer per stream, the server granting
  // each stream small credit, so that what the server does not read backs up in the client.
  void bind_with_small_stream_buffers() {
    EndpointConfig client_config = testing::loopback_config({});
    client_config.transport.stream_send_buffer = SMALL_SEND_BUFFER;
    EndpointConfig server_config = testing::loopback_config(protocols_of(TEST_PROTOCOL));
    server_config.transport.stream_window = SMALL_STREAM_WINDOW;
    server_config.transport.max_stream_window = SMALL_STREAM_WINDOW;
    run(io_, close_all({client_, server_}));
    client_ = bind(std::move(client_config));
    server_ = bind(std::move(server_config));
  }

  static asio::awaitable<void> close_all(std::vector<Endpoint> endpoints) {
    for (Endpoint& endpoint : endpoints) {
      co_await endpoint.close();
    }
  }

  void TearDown() override {
    run(io_, close_all({server_, client_}));
    EXPECT_TRUE(server_.is_closed() && client_.is_closed());
    EXPECT_TRUE(testing::drain(io_)) << "work left behind after both endpoints closed";
  }

  asio::io_context io_;
  Endpoint server_ = bind(protocols_of(TEST_PROTOCOL));
  Endpoint client_ = bind(std::vector<std::string>{});
};

asio::awaitable<void> handshake_settles_everything(Endpoint server, Endpoint client) {
  auto dialled =
      co_await client.connect(server.id(), server.local_addresses(), protocols_of(TEST_PROTOCOL));
  CO_ASSERT_OK(dialled);
  auto incoming = co_await server.accept();
  CO_ASSERT_OK(incoming);
  EXPECT_EQ(incoming->protocol(), TEST_PROTOCOL);
  EXPECT_TRUE(incoming->remote_address().ip.is_loopback());
  auto accepted = co_await incoming->established();
  CO_ASSERT_OK(accepted);

  EXPECT_EQ(dialled->remote_id(), server.id());
  EXPECT_EQ(accepted->remote_id(), client.id());
  EXPECT_EQ(dialled->protocol(), TEST_PROTOCOL);
  EXPECT_EQ(accepted->protocol(), TEST_PROTOCOL);
  for (const Connection* side : {&*dialled, &*accepted}) {
    EXPECT_EQ(side->handshake().group, 4588);
    EXPECT_EQ(side->handshake().group_name, "X25519MLKEM768");
    EXPECT_EQ(side->handshake().cipher_suite, 0x1302);
    EXPECT_EQ(side->handshake().cipher_suite_name, "TLS_AES_256_GCM_SHA384");
  }
  // Keying material is equal on both sides and depends on label and context.
  auto a = dialled->export_keying_material("EXPORTER-quorvel-test", base::as_bytes("ctx"), 32);
  auto b = accepted->export_keying_material("EXPORTER-quorvel-test", base::as_bytes("ctx"), 32);
  auto c = accepted->export_keying_material("EXPORTER-quorvel-test", base::as_bytes("ctY"), 32);
  CO_ASSERT_OK(a);
  CO_ASSERT_OK(b);
  CO_ASSERT_OK(c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
}

TEST_F(Loopback, HandshakeSettlesGroupSuiteIdsAndEqualKeyingMaterial) {
  run(io_, handshake_settles_everything(server_, client_));
}

TEST_F(Loopback, ConnectionsThatMustNotHappenAreRefusedWithTheReason) {
  for (const RefusalCase& c : refusal_cases()) {
    SCOPED_TRACE(c.name);
    Endpoint client = bind(refusal_client_config(c, testing::loopback_config({})));
    EndpointId dial = c.wrong_id ? SecretKey::generate()->public_id() : server_.id();
    run(io_, connect_is_refused(server_, client, c, dial));
    run(io_, close_all({client}));
  }
}

asio::awaitable<void> peer_sees_close(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  pair->client.close(403, "unauthorized");
  auto seen = co_await pair->server.closed();
  CO_ASSERT_OK(seen);
  EXPECT_EQ(*seen, (CloseReason{CloseReason::Kind::ByPeer, 403, "unauthorized"}));
  EXPECT_EQ(seen->to_string(), "closed by the other endpoint: unauthorized (code 403)");
  auto own = co_await pair->client.closed();
  CO_ASSERT_OK(own);
  EXPECT_EQ(*own, (CloseReason{CloseReason::Kind::Local, 403, "unauthorized"}));
  EXPECT_EQ(pair->server.close_reason(), *seen);

  // Everything after the close fails with the reason.
  auto stream = co_await pair->server.open_bi();
  CO_ASSERT_TRUE(!stream);
  EXPECT_EQ(stream.error().kind(), base::ErrorKind::ConnectionReset);
  EXPECT_NE(stream.error().chain_text().find("unauthorized"), std::string::npos);
  auto datagram = pair->client.send_datagram(base::as_bytes("late"));
  EXPECT_FALSE(datagram);
}

TEST_F(Loopback, ThePeerSeesTheApplicationCloseCodeAndReason) {
  run(io_, peer_sees_close(server_, client_));
}

TEST_F(Loopback, FramesOfZeroBytesAndSixteenMebibytesCrossAStream) {
  run(io_, frames_cross(server_, client_));
}

asio::awaitable<void> datagrams_arrive(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  std::size_t largest = pair->client.max_datagram_size();
  EXPECT_GE(largest, 1280u); // an IPv6 packet of minimum MTU fits
  auto too_big = pair->client.send_datagram(base::Bytes(largest + 1));
  CO_ASSERT_TRUE(!too_big);
  EXPECT_EQ(too_big.error().kind(), base::ErrorKind::InvalidInput);

  // Loopback loses nothing, so every datagram arrives, in order.
  std::vector<base::Bytes> sent;
  for (std::uint8_t i = 0; i < 20; ++i) {
    sent.push_back(pattern(10 + i * 50, i));
    CO_ASSERT_OK(pair->client.send_datagram(sent.back()));
  }
  for (const base::Bytes& want : sent) {
    auto got = co_await pair->server.read_datagram();
    CO_ASSERT_OK(got);
    EXPECT_TRUE(*got == want);
  }
  CO_ASSERT_OK(pair->server.send_datagram(base::as_bytes("back")));
  auto back = co_await pair->client.read_datagram();
  CO_ASSERT_OK(back);
  EXPECT_EQ(base::as_text(*back), "back");
}

TEST_F(Loopback, DatagramsArriveBothWays) {
  run(io_, datagrams_arrive(server_, client_));
}

// Stream data queued after datagrams goes after them, so once a stream the client opens now has
// ended at the server, every datagram the client sent before is there, unread.
asio::awaitable<void> until_sent_datagrams_are_there(testing::ConnectedPair& pair) {
  auto stream = co_await pair.client.open_uni();
  CO_ASSERT_OK(stream);
  auto [wrote, n] =
      co_await asio::async_write(*stream, asio::buffer(std::string_view("after")), AS_TUPLE);
  CO_ASSERT_TRUE(!wrote);
  CO_ASSERT_OK(co_await stream->finish());
  auto incoming = co_await pair.server.accept_uni();
  CO_ASSERT_OK(incoming);
  std::string after(5, '\0');
  auto [read, got_bytes] = co_await asio::async_read(*incoming, asio::buffer(after), AS_TUPLE);
  CO_ASSERT_TRUE(!read);
  EXPECT_EQ(after, "after");
}

// A reader that fell behind takes what waits in one call: the datagrams that arrived while
// nobody read come out in order, no more than asked for at a time, and none is lost.
asio::awaitable<void> waiting_datagrams_come_in_one_read(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  constexpr std::size_t BURST = 150;
  std::vector<base::Bytes> sent;
  for (std::size_t i = 0; i < BURST; ++i) {
    sent.push_back(pattern(400 + i, static_cast<std::uint8_t>(i)));
    CO_ASSERT_OK(pair->client.send_datagram(sent.back()));
  }
  co_await until_sent_datagrams_are_there(*pair);

  std::vector<base::Bytes> received;
  for (const std::size_t most : {std::size_t{64}, std::size_t{1000}}) {
    auto batch = co_await pair->server.read_datagrams(most);
    CO_ASSERT_OK(batch);
    EXPECT_EQ(batch->size(), std::min(most, BURST - received.size()));
    received.insert(received.end(), batch->begin(), batch->end());
  }
  EXPECT_TRUE(received == sent);
  const ConnectionStats stats = co_await pair->server.stats();
  EXPECT_EQ(stats.datagrams_dropped, 0u);
}

TEST_F(Loopback, DatagramsThatWaitAreTakenInOneReadInOrder) {
  run(io_, waiting_datagrams_come_in_one_read(server_, client_));
}

// A run sent in one call arrives as its datagrams, each of its two parts joined, in order; a
// run with one datagram too large for the connection fails and sends none of them.
asio::awaitable<void> a_run_of_datagrams_in_parts_arrives_joined(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  constexpr std::size_t RUN = 40;
  std::vector<base::Bytes> heads;
  std::vector<base::Bytes> bodies;
  std::vector<base::Bytes> sent;
  for (std::size_t i = 0; i < RUN; ++i) {
    heads.push_back(pattern(i % 4, static_cast<std::uint8_t>(i)));
    bodies.push_back(pattern(i == 7 ? 0 : 300 + i * 7, static_cast<std::uint8_t>(100 + i)));
    sent.push_back(heads.back());
    sent.back().insert(sent.back().end(), bodies.back().begin(), bodies.back().end());
  }
  std::vector<DatagramParts> run;
  for (std::size_t i = 0; i < RUN; ++i) {
    run.push_back({heads[i], bodies[i]});
  }
  const base::Bytes too_large = pattern(pair->client.max_datagram_size(), 9);
  std::vector<DatagramParts> refused = run;
  refused.push_back({base::as_bytes("x"), too_large});
  base::Result<void> failed = pair->client.send_datagrams(refused);
  CO_ASSERT_TRUE(!failed);
  EXPECT_EQ(failed.error().kind(), base::ErrorKind::InvalidInput);

  CO_ASSERT_OK(pair->client.send_datagrams(run));
  co_await until_sent_datagrams_are_there(*pair);
  auto batch = co_await pair->server.read_datagrams(1000);
  CO_ASSERT_OK(batch);
  EXPECT_TRUE(*batch == sent);
}

TEST_F(Loopback, ARunOfDatagramsInPartsArrivesJoinedAndInOrder) {
  run(io_, a_run_of_datagrams_in_parts_arrives_joined(server_, client_));
}

// Small datagrams offered together (a tunnelled TCP's acknowledgements) share packets, and the
// receiver takes every one of a packet's frames, in order: a packet per datagram would cost the
// endpoints of both sides an encryption, a send, a receive and a decryption each.
asio::awaitable<void> small_datagrams_share_packets(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  co_await until_sent_datagrams_are_there(*pair);
  const ConnectionStats client_before = co_await pair->client.stats();
  const ConnectionStats server_before = co_await pair->server.stats();
  constexpr std::size_t SMALL = 100;
  std::vector<base::Bytes> sent;
  for (std::size_t i = 0; i < SMALL; ++i) {
    sent.push_back(pattern(52 + i % 13, static_cast<std::uint8_t>(i)));
    CO_ASSERT_OK(pair->client.send_datagram(sent.back()));
  }
  co_await until_sent_datagrams_are_there(*pair);
  auto batch = co_await pair->server.read_datagrams(1000);
  CO_ASSERT_OK(batch);
  EXPECT_TRUE(*batch == sent);
  const ConnectionStats client_after = co_await pair->client.stats();
  const ConnectionStats server_after = co_await pair->server.stats();
  // About twenty such datagrams fit a packet; the stream that marks the end takes a few more.
  EXPECT_LT(client_after.tx_packets - client_before.tx_packets, SMALL / 4);
  EXPECT_LT(server_after.rx_packets - server_before.rx_packets, SMALL / 4);
}

TEST_F(Loopback, SmallDatagramsOfferedTogetherSharePackets) {
  run(io_, small_datagrams_share_packets(server_, client_));
}

// A connection's own queue holds a burst that the endpoint's queue (256) would cut short; a
// connection of the same endpoints without one still drops what finds the queue full.
asio::awaitable<void> send_burst_and_read(Endpoint server, Endpoint client,
                                          std::optional<std::size_t> queue,
                                          std::vector<base::Bytes>& sent,
                                          std::vector<base::Bytes>& received) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  if (queue) {
    pair->client.set_datagram_queue(*queue);
    pair->server.set_datagram_queue(*queue);
  }
  for (std::size_t i = 0; i < 500; ++i) {
    sent.push_back(pattern(200 + i, static_cast<std::uint8_t>(i)));
    EXPECT_TRUE(pair->client.send_datagram(sent.back()));
  }
  co_await until_sent_datagrams_are_there(*pair);
  auto batch = co_await pair->server.read_datagrams(1000);
  CO_ASSERT_OK(batch);
  received = std::move(*batch);
}

asio::awaitable<void> own_datagram_queue_holds_a_burst(Endpoint server, Endpoint client) {
  std::vector<base::Bytes> sent;
  std::vector<base::Bytes> received;
  co_await send_burst_and_read(server, client, 600, sent, received);
  EXPECT_TRUE(received == sent);
  sent.clear();
  received.clear();
  co_await send_burst_and_read(server, client, std::nullopt, sent, received);
  CO_ASSERT_TRUE(received.size() == 256);
  EXPECT_TRUE(std::equal(received.begin(), received.end(), sent.begin()));
}

TEST_F(Loopback, AConnectionsOwnDatagramQueueHoldsABurstTheEndpointsWouldCut) {
  run(io_, own_datagram_queue_holds_a_burst(server_, client_));
}

// A reader that waits when a burst comes is woken with what each batch of received packets
// brought: every datagram still comes out once, in order, no more than asked for at a time.
constexpr std::size_t BURST_DATAGRAMS = 200;
constexpr std::size_t BURST_READ_MOST = 64;

asio::awaitable<std::vector<base::Bytes>> read_burst(Connection connection) {
  std::vector<base::Bytes> received;
  while (received.size() < BURST_DATAGRAMS) {
    auto batch = co_await connection.read_datagrams(BURST_READ_MOST);
    if (!batch) {
      break;
    }
    EXPECT_LE(batch->size(), BURST_READ_MOST);
    received.insert(received.end(), batch->begin(), batch->end());
  }
  co_return received;
}

asio::awaitable<std::vector<base::Bytes>> send_burst(Connection connection) {
  std::vector<base::Bytes> sent;
  for (std::size_t i = 0; i < BURST_DATAGRAMS; ++i) {
    sent.push_back(pattern(300 + 3 * i, static_cast<std::uint8_t>(i)));
    EXPECT_TRUE(connection.send_datagram(sent.back()));
  }
  co_return sent;
}

asio::awaitable<void> burst_reaches_waiting_reader(Endpoint server, Endpoint client) {
  using namespace asio::experimental::awaitable_operators;
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  auto [received, sent] = co_await (read_burst(pair->server) && send_burst(pair->client));
  EXPECT_TRUE(received == sent);
  const ConnectionStats stats = co_await pair->server.stats();
  EXPECT_EQ(stats.datagrams_dropped, 0u);
}

TEST_F(Loopback, ABurstReachesAWaitingReaderInOrder) {
  run(io_, burst_reaches_waiting_reader(server_, client_));
}

TEST_F(Loopback, AThousandStreamsOnOneConnectionUnderATighterStreamLimit) {
  // The server lets the client open 100 streams at once, so most opens wait for earlier
  // streams to close.
  EndpointConfig config = testing::loopback_config(protocols_of(TEST_PROTOCOL));
  config.transport.max_bidi_streams = 100;
  run(io_, close_all({server_}));
  server_ = bind(std::move(config));
  run(io_, thousand_streams(server_, client_));
}

// A stream `connection` opens within `wait`, if the peer's limit lets it.
asio::awaitable<std::optional<BiStream>> open_within(Connection connection,
                                                     std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(wait);
  auto raced = co_await (connection.open_bi() || timer.async_wait(AS_TUPLE));
  if (raced.index() == 0 && std::get<0>(raced)) {
    co_return std::move(*std::get<0>(raced));
  }
  co_return std::nullopt;
}

asio::awaitable<void> raised_stream_limit(Endpoint server, Endpoint client) {
  auto raised = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(raised);
  auto kept = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(kept);
  raised->server.raise_peer_bidi_streams(5);
  // A lower limit later takes nothing back.
  raised->server.raise_peer_bidi_streams(3);
  std::vector<BiStream> open;
  for (int i = 0; i < 5; ++i) {
    std::optional<BiStream> stream = co_await open_within(raised->client, std::chrono::seconds(5));
    CO_ASSERT_TRUE(stream);
    open.push_back(std::move(*stream));
  }
  EXPECT_FALSE(co_await open_within(raised->client, std::chrono::milliseconds(200)));
  // The other connection keeps what the settings offered.
  for (int i = 0; i < 2; ++i) {
    std::optional<BiStream> stream = co_await open_within(kept->client, std::chrono::seconds(5));
    CO_ASSERT_TRUE(stream);
    open.push_back(std::move(*stream));
  }
  EXPECT_FALSE(co_await open_within(kept->client, std::chrono::milliseconds(200)));
}

TEST_F(Loopback, APeerStreamLimitRaisedOnOneConnectionHoldsForThatConnection) {
  EndpointConfig config = testing::loopback_config(protocols_of(TEST_PROTOCOL));
  config.transport.max_bidi_streams = 2;
  run(io_, close_all({server_}));
  server_ = bind(std::move(config));
  run(io_, raised_stream_limit(server_, client_));
}

// One question and its answer on a stream of the client's, each written with its end; both
// sides read to the end.
asio::awaitable<void> ask_and_answer(testing::ConnectedPair& pair) {
  auto asking = co_await pair.client.open_bi();
  CO_ASSERT_OK(asking);
  const std::string question = "who am I";
  auto [asked_failed, asked] =
      co_await asking->send().async_write_last(asio::buffer(question), AS_TUPLE);
  CO_ASSERT_TRUE(!asked_failed && asked == question.size());
  auto answering = co_await pair.server.accept_bi();
  CO_ASSERT_OK(answering);
  std::string got(64, '\0');
  auto [read_failed, read] = co_await asio::async_read(*answering, asio::buffer(got), AS_TUPLE);
  CO_ASSERT_TRUE(read_failed == asio::error::eof && read == question.size());
  const std::string answer = "you are you";
  auto [answered_failed, answered] =
      co_await answering->send().async_write_last(asio::buffer(answer), AS_TUPLE);
  CO_ASSERT_TRUE(!answered_failed && answered == answer.size());
  auto [heard_failed, heard] = co_await asio::async_read(*asking, asio::buffer(got), AS_TUPLE);
  CO_ASSERT_TRUE(heard_failed == asio::error::eof && heard == answer.size());
}

// A read that never waits takes what came, reports nothing while no more has, and the end once
// the peer finished; reads that wait go on in between.
asio::awaitable<void> read_now_takes_only_what_came(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  auto asking = co_await pair->client.open_bi();
  CO_ASSERT_OK(asking);
  const std::string first = "first";
  auto [wrote_failed, wrote] = co_await asio::async_write(*asking, asio::buffer(first), AS_TUPLE);
  CO_ASSERT_TRUE(!wrote_failed && wrote == first.size());
  // The stream is accepted once the packet that opened it is in, with its bytes.
  auto answering = co_await pair->server.accept_bi();
  CO_ASSERT_OK(answering);
  RecvStream& recv = answering->recv();
  std::string got(64, '\0');
  auto [now_failed, now] = co_await recv.async_read_now(asio::buffer(got), AS_TUPLE);
  CO_ASSERT_TRUE(!now_failed && now == first.size());
  EXPECT_EQ(got.substr(0, now), first);
  auto [empty_failed, empty] = co_await recv.async_read_now(asio::buffer(got), AS_TUPLE);
  CO_ASSERT_TRUE(!empty_failed && empty == 0);
  const std::string last = "last";
  auto [last_failed, last_taken] =
      co_await asking->send().async_write_last(asio::buffer(last), AS_TUPLE);
  CO_ASSERT_TRUE(!last_failed && last_taken == last.size());
  auto [read_failed, read] = co_await recv.async_read_some(asio::buffer(got), AS_TUPLE);
  CO_ASSERT_TRUE(!read_failed && read == last.size());
  EXPECT_EQ(got.substr(0, read), last);
  // The end came with the last bytes.
  auto [end, end_bytes] = co_await recv.async_read_now(asio::buffer(got), AS_TUPLE);
  EXPECT_EQ(end, asio::error::eof);
  EXPECT_EQ(end_bytes, 0u);
}

TEST_F(Loopback, AReadThatNeverWaitsTakesOnlyWhatCame) {
  run(io_, read_now_takes_only_what_came(server_, client_));
}

// The packets each side sends for QUESTIONS questions asked a moment apart, each once the
// last was answered, after a first one that takes the handshake's last packets along.
constexpr std::uint64_t QUESTIONS = 40;
struct PacketsSent {
  std::uint64_t server = 0;
  std::uint64_t client = 0;
};
asio::awaitable<PacketsSent> packets_for_questions(testing::ConnectedPair& pair) {
  co_await ask_and_answer(pair);
  const ConnectionStats server_before = co_await pair.server.stats();
  const ConnectionStats client_before = co_await pair.client.stats();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (std::uint64_t i = 0; i < QUESTIONS; ++i) {
    co_await ask_and_answer(pair);
    // Well within the time a freed place waits for an answer to ride on.
    pause.expires_after(std::chrono::milliseconds(3));
    co_await pause.async_wait(AS_TUPLE);
  }
  const ConnectionStats server_after = co_await pair.server.stats();
  const ConnectionStats client_after = co_await pair.client.stats();
  co_return PacketsSent{server_after.tx_packets - server_before.tx_packets,
                        client_after.tx_packets - client_before.tx_packets};
}

// Questions asked one after the other, each a moment after the last answer, as a device asks:
// its acknowledgement of the answer arrives on its own and closes the stream, which frees a
// place for its next one. The place rides on the next answer, so each side sends two packets
// per question: the question or answer, and the acknowledgement of the other side's. Offered
// at once, the place would take a packet of its own, and the client one more to acknowledge
// it.
asio::awaitable<void> freed_places_ride_on_answers(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  const PacketsSent sent = co_await packets_for_questions(*pair);
  EXPECT_LT(sent.server, QUESTIONS * 5 / 2);
  EXPECT_LT(sent.client, QUESTIONS * 5 / 2);
}

TEST_F(Loopback, StreamPlacesFreedByQuestionsRideOnTheAnswers) {
  // A window as small as the one a device has, so that held places would show.
  EndpointConfig config = testing::loopback_config(protocols_of(TEST_PROTOCOL));
  config.transport.max_bidi_streams = 8;
  run(io_, close_all({server_}));
  server_ = bind(std::move(config));
  run(io_, freed_places_ride_on_answers(server_, client_));
}

// Questions asked a moment apart, each answered at once: the acknowledgement of the question
// rides on its answer, so the serving side sends one packet per question. Sent alone ahead of
// the answer, it would be two, and the asking side would acknowledge each answer at once too.
// A question left without an answer is acknowledged all the same, a moment later.
asio::awaitable<void> answers_carry_acknowledgements(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  const PacketsSent sent = co_await packets_for_questions(*pair);
  EXPECT_LT(sent.server, QUESTIONS * 5 / 4);

  auto asking = co_await pair->client.open_bi();
  CO_ASSERT_OK(asking);
  const std::string question = "anyone there?";
  auto [asked_failed, asked] =
      co_await asking->send().async_write_last(asio::buffer(question), AS_TUPLE);
  CO_ASSERT_TRUE(!asked_failed && asked == question.size());
  auto unanswered = co_await pair->server.accept_bi();
  CO_ASSERT_OK(unanswered);
  EXPECT_TRUE(co_await asking->send().acknowledged());
}

TEST_F(Loopback, AnAnswerCarriesTheAcknowledgementOfItsQuestion) {
  run(io_, answers_carry_acknowledgements(server_, client_));
}

// A watcher: the server sends it a message a moment apart, and it only acknowledges them, every
// few acknowledgements with a PING that asks for one back. That acknowledgement rides on the
// next message, so the server sends a packet per message; acknowledged at once, every fourth
// message would cost it two. The PING after the last message is acknowledged all the same a
// moment later: else the watcher would probe again and again.
constexpr std::uint64_t MESSAGES = 40;
asio::awaitable<void> watcher_pings_ride_on_messages(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  auto watching = co_await pair->client.open_bi();
  CO_ASSERT_OK(watching);
  const std::string ask = "watch";
  auto [asked_failed, asked] = co_await asio::async_write(*watching, asio::buffer(ask), AS_TUPLE);
  CO_ASSERT_TRUE(!asked_failed && asked == ask.size());
  auto serving = co_await pair->server.accept_bi();
  CO_ASSERT_OK(serving);
  std::string got(64, '\0');
  auto [heard_failed, heard] =
      co_await asio::async_read(*serving, asio::buffer(got, ask.size()), AS_TUPLE);
  CO_ASSERT_TRUE(!heard_failed && heard == ask.size());
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const std::string message(200, 'v');
  auto send_and_read = [&]() -> asio::awaitable<bool> {
    auto [sent_failed, sent] =
        co_await asio::async_write(*serving, asio::buffer(message), AS_TUPLE);
    auto [read_failed, read] =
        co_await asio::async_read(*watching, asio::buffer(got, message.size()), AS_TUPLE);
    co_return !sent_failed && !read_failed;
  };
  CO_ASSERT_TRUE(co_await send_and_read());
  const ConnectionStats server_before = co_await pair->server.stats();
  for (std::uint64_t i = 0; i < MESSAGES; ++i) {
    CO_ASSERT_TRUE(co_await send_and_read());
    // Well within the time the acknowledgement of a PING waits.
    pause.expires_after(std::chrono::milliseconds(3));
    co_await pause.async_wait(AS_TUPLE);
  }
  const ConnectionStats server_after = co_await pair->server.stats();
  EXPECT_LT(server_after.tx_packets - server_before.tx_packets, MESSAGES * 9 / 8);

  // Enough acknowledgements for the last of them to carry a PING.
  for (int i = 0; i < 4; ++i) {
    CO_ASSERT_TRUE(co_await send_and_read());
  }
  pause.expires_after(std::chrono::milliseconds(50));
  co_await pause.async_wait(AS_TUPLE);
  const ConnectionStats client_settled = co_await pair->client.stats();
  pause.expires_after(std::chrono::milliseconds(500));
  co_await pause.async_wait(AS_TUPLE);
  const ConnectionStats client_after = co_await pair->client.stats();
  EXPECT_LE(client_after.tx_packets - client_settled.tx_packets, 1u);
}

TEST_F(Loopback, AWatchersPingsAreAcknowledgedOnTheNextMessage) {
  run(io_, watcher_pings_ride_on_messages(server_, client_));
}

// A client whose streams get no data back, and which opens streams it sends nothing on yet:
// the places its closed streams free reach it all the same, and never more than the window
// is open at once.
asio::awaitable<void> freed_places_reach_a_client_without_answers(Endpoint server,
                                                                  Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  for (int i = 0; i < 3; ++i) {
    std::optional<BiStream> stream = co_await open_within(pair->client, std::chrono::seconds(5));
    CO_ASSERT_TRUE(stream);
    CO_ASSERT_OK(co_await stream->send().finish());
    auto accepted = co_await pair->server.accept_bi();
    CO_ASSERT_OK(accepted);
    std::string sink(16, '\0');
    auto [read_failed, read] = co_await asio::async_read(*accepted, asio::buffer(sink), AS_TUPLE);
    CO_ASSERT_TRUE(read_failed == asio::error::eof);
    // No answer: the server's side ends by a reset, which carries no stream data.
    accepted->send().reset(5);
    auto [reset_seen, ignored] = co_await asio::async_read(*stream, asio::buffer(sink), AS_TUPLE);
    CO_ASSERT_TRUE(reset_seen == make_error_code(StreamError::Reset));
  }
  // The window's four at once, held open.
  std::vector<BiStream> open;
  for (int i = 0; i < 4; ++i) {
    std::optional<BiStream> stream = co_await open_within(pair->client, std::chrono::seconds(5));
    CO_ASSERT_TRUE(stream);
    open.push_back(std::move(*stream));
  }
  EXPECT_FALSE(co_await open_within(pair->client, std::chrono::milliseconds(200)));
}

TEST_F(Loopback, StreamPlacesFreedWithoutAnswersStillReachTheClient) {
  EndpointConfig config = testing::loopback_config(protocols_of(TEST_PROTOCOL));
  config.transport.max_bidi_streams = 4;
  run(io_, close_all({server_}));
  server_ = bind(std::move(config));
  run(io_, freed_places_reach_a_client_without_answers(server_, client_));
}

asio::awaitable<void> reset_and_stop(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  // A reset reaches the reader with its code.
  auto first = co_await pair->client.open_bi();
  CO_ASSERT_OK(first);
  std::string hello = "hello";
  auto [e1, n1] = co_await asio::async_write(*first, asio::buffer(hello), AS_TUPLE);
  CO_ASSERT_TRUE(!e1);
  auto accepted = co_await pair->server.accept_bi();
  CO_ASSERT_OK(accepted);
  first->send().reset(77);
  std::string sink(100, '\0');
  boost::system::error_code read_error;
  while (!read_error) {
    auto [error, n] = co_await accepted->async_read_some(asio::buffer(sink), AS_TUPLE);
    read_error = error;
  }
  EXPECT_EQ(read_error, make_error_code(StreamError::Reset));
  EXPECT_EQ(accepted->recv().reset_code(), 77u);

  // A stop reaches the writer with its code.
  auto second = co_await pair->client.open_uni();
  CO_ASSERT_OK(second);
  auto [e2, n2] = co_await asio::async_write(*second, asio::buffer(hello), AS_TUPLE);
  CO_ASSERT_TRUE(!e2);
  auto incoming = co_await pair->server.accept_uni();
  CO_ASSERT_OK(incoming);
  incoming->stop(99);
  boost::system::error_code write_error;
  base::Bytes block(64 * 1024);
  while (!write_error) {
    auto [error, n] = co_await second->async_write_some(asio::buffer(block), AS_TUPLE);
    write_error = error;
  }
  EXPECT_EQ(write_error, make_error_code(StreamError::Stopped));
  // The code comes with the stream's close, one round trip after the library's answer.
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (int i = 0; i < 400 && !second->stop_code(); ++i) {
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(asio::use_awaitable);
  }
  EXPECT_EQ(second->stop_code(), 99u);
  auto finished = co_await second->finish();
  EXPECT_FALSE(finished);
}

TEST_F(Loopback, ResetAndStopReachThePeerWithTheirCodes) {
  run(io_, reset_and_stop(server_, client_));
}

asio::awaitable<void> reads_race_a_timer(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  auto stream = co_await pair->client.open_bi();
  CO_ASSERT_OK(stream);
  std::string byte = "x";
  auto [e, n] = co_await asio::async_write(*stream, asio::buffer(byte), AS_TUPLE);
  CO_ASSERT_TRUE(!e);
  auto accepted = co_await pair->server.accept_bi();
  CO_ASSERT_OK(accepted);
  std::string first(1, '\0');
  auto [e1, n1] = co_await asio::async_read(*accepted, asio::buffer(first), AS_TUPLE);
  CO_ASSERT_TRUE(!e1);

  // Nothing more comes: the timer wins, the read is cancelled, and the stream still works.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string buffer(10, '\0');
  timer.expires_after(std::chrono::milliseconds(20));
  auto raced = co_await (accepted->async_read_some(asio::buffer(buffer), AS_TUPLE) ||
                         timer.async_wait(AS_TUPLE));
  EXPECT_EQ(raced.index(), 1u);
  timer.expires_after(std::chrono::milliseconds(20));
  auto accept_raced = co_await (pair->server.accept_bi() || timer.async_wait(AS_TUPLE));
  EXPECT_EQ(accept_raced.index(), 1u);

  std::string more = "yz";
  auto [e2, n2] = co_await asio::async_write(*stream, asio::buffer(more), AS_TUPLE);
  CO_ASSERT_TRUE(!e2);
  std::string got(2, '\0');
  auto [e3, n3] = co_await asio::async_read(*accepted, asio::buffer(got), AS_TUPLE);
  EXPECT_FALSE(e3);
  EXPECT_EQ(got, "yz");
}

TEST_F(Loopback, PendingOperationsCanLoseARaceAndTheStreamGoesOn) {
  run(io_, reads_race_a_timer(server_, client_));
}

// A connected pair whose client wrote `data` on a stream of its own and finished it, and
// the server's side of that stream; the write completes before anything is read.
struct FinishedUni {
  testing::ConnectedPair pair;
  RecvStream incoming;
};

asio::awaitable<base::Result<FinishedUni>> send_finished_uni(Endpoint server, Endpoint client,
                                                             const base::Bytes& data) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  if (!pair) {
    co_return pair.error();
  }
  auto stream = co_await pair->client.open_uni();
  if (!stream) {
    co_return stream.error();
  }
  auto [e, n] = co_await asio::async_write(*stream, asio::buffer(data), AS_TUPLE);
  if (e) {
    co_return base::Error(e.message(), base::ErrorKind::Other);
  }
  if (auto finished = co_await stream->finish(); !finished) {
    co_return finished.error();
  }
  auto incoming = co_await pair->server.accept_uni();
  if (!incoming) {
    co_return incoming.error();
  }
  co_return FinishedUni{std::move(*pair), std::move(*incoming)};
}

// Reads into a sequence of pieces of odd sizes while the bytes arrive packet by packet, so
// packets land in a waiting read's buffers at every offset; every byte arrives once, in order.
asio::awaitable<void> scattered_reads_get_every_byte(Endpoint server, Endpoint client) {
  base::Bytes data = pattern(3 << 20, 5);
  auto sent = co_await send_finished_uni(server, client, data);
  CO_ASSERT_OK(sent);
  RecvStream& incoming = sent->incoming;

  base::Bytes got;
  std::array<base::Bytes, 4> pieces{base::Bytes(1000), base::Bytes(1), base::Bytes(70'001),
                                    base::Bytes(333'333)};
  for (;;) {
    std::array<asio::mutable_buffer, 4> buffers{};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      buffers[i] = asio::buffer(pieces[i]);
    }
    auto [read_error, count] = co_await incoming.async_read_some(buffers, AS_TUPLE);
    if (read_error == asio::error::eof) {
      break;
    }
    CO_ASSERT_TRUE(!read_error);
    for (const base::Bytes& piece : pieces) {
      std::size_t part = std::min(count, piece.size());
      got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(part));
      count -= part;
    }
  }
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(Loopback, ScatteredReadsGetEveryByteInOrder) {
  run(io_, scattered_reads_get_every_byte(server_, client_));
}

asio::awaitable<void> stats_count_the_traffic(Endpoint server, Endpoint client) {
  base::Bytes data = pattern(1 << 20, 3);
  auto sent = co_await send_finished_uni(server, client, data);
  CO_ASSERT_OK(sent);
  testing::ConnectedPair& pair = sent->pair;
  base::Bytes got(data.size());
  auto [e2, n2] = co_await asio::async_read(sent->incoming, asio::buffer(got), AS_TUPLE);
  CO_ASSERT_TRUE(!e2);

  ConnectionStats sender = co_await pair.client.stats();
  ConnectionStats receiver = co_await pair.server.stats();
  EXPECT_GT(sender.smoothed_rtt.count(), 0);
  EXPECT_GT(sender.tx_bytes, data.size());
  EXPECT_GT(sender.tx_packets, data.size() / 1500);
  EXPECT_GT(receiver.rx_bytes, data.size());
  EXPECT_GT(receiver.tx_packets, 0u);
  CO_ASSERT_TRUE(sender.paths.size() == 1u);
  EXPECT_EQ(sender.paths[0].kind, PathKind::Direct);
  EXPECT_TRUE(sender.paths[0].selected);
  EXPECT_EQ(sender.paths[0].remote, server.local_addresses()[0]);
  CO_ASSERT_TRUE(receiver.paths.size() == 1u);
  EXPECT_EQ(receiver.paths[0].remote, client.local_addresses()[0]);
  EXPECT_EQ(receiver.paths[0].local, server.local_addresses()[0]);
}

// Which last write a test uses: the one that waits for room, or the one that never waits.
enum class LastWrite { Waiting, Now };

// A last write that takes every byte ends its side with them; one that takes part leaves the
// side open for the rest and a finish. The peer reads every byte, then the end.
asio::awaitable<void> last_write_ends_its_side_only_with_every_byte(Endpoint server,
                                                                    Endpoint client,
                                                                    std::size_t message_bytes,
                                                                    LastWrite last) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  auto stream = co_await pair->client.open_uni();
  CO_ASSERT_OK(stream);
  const base::Bytes data = pattern(message_bytes, 3);
  std::tuple<boost::system::error_code, std::size_t> outcome;
  if (last == LastWrite::Waiting) {
    outcome = co_await stream->async_write_last(asio::buffer(data), AS_TUPLE);
  } else {
    outcome = co_await stream->async_write_last_now(asio::buffer(data), AS_TUPLE);
  }
  auto [failed, taken] = outcome;
  CO_ASSERT_TRUE(!failed);
  if (last == LastWrite::Now && taken < data.size()) {
    // The buffer is full now: the write that never waits takes nothing and leaves it open.
    auto [again_failed, again] =
        co_await stream->async_write_last_now(asio::buffer(data.data() + taken, 1), AS_TUPLE);
    CO_ASSERT_TRUE(!again_failed && again == 0);
  }
  if (taken == data.size()) {
    // Ended already.
    EXPECT_FALSE(co_await stream->finish());
  } else {
    EXPECT_LE(taken, SMALL_SEND_BUFFER);
    auto [rest_failed, rest] = co_await asio::async_write(
        *stream, asio::buffer(data.data() + taken, data.size() - taken), AS_TUPLE);
    CO_ASSERT_TRUE(!rest_failed);
    CO_ASSERT_OK(co_await stream->finish());
  }
  auto incoming = co_await pair->server.accept_uni();
  CO_ASSERT_OK(incoming);
  base::Bytes got(data.size() + 1);
  auto [read_failed, read] = co_await asio::async_read(*incoming, asio::buffer(got), AS_TUPLE);
  EXPECT_EQ(read_failed, asio::error::eof);
  got.resize(read);
  EXPECT_TRUE(got == data);
}

TEST_F(Loopback, ALastWriteEndsItsSideOnlyWhenItTakesEveryByte) {
  const struct {
    const char* name;
    std::size_t message_bytes;
    LastWrite last;
  } cases[] = {
      {"a message the send buffer holds", 600, LastWrite::Waiting},
      {"a message larger than the send buffer", 3 * SMALL_SEND_BUFFER, LastWrite::Waiting},
      {"a message the send buffer holds, written without waiting", 600, LastWrite::Now},
      {"a message larger than the send buffer, written without waiting", 3 * SMALL_SEND_BUFFER,
       LastWrite::Now},
  };
  EndpointConfig config = testing::loopback_config({});
  config.transport.stream_send_buffer = SMALL_SEND_BUFFER;
  run(io_, close_all({client_}));
  client_ = bind(std::move(config));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(io_,
        last_write_ends_its_side_only_with_every_byte(server_, client_, c.message_bytes, c.last));
  }
}

// Writes that never wait take what the send buffer has room for, in order, and complete with
// nothing while it is full; the peer reads exactly the bytes they took, before the rest.
asio::awaitable<void> writes_now_take_what_fits(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  auto stream = co_await pair->client.open_uni();
  CO_ASSERT_OK(stream);
  const base::Bytes data = pattern(10 * SMALL_SEND_BUFFER, 5);
  std::size_t taken = 0;
  auto write_now = [&]() -> asio::awaitable<std::size_t> {
    auto [failed, n] = co_await stream->async_write_now(
        asio::buffer(data.data() + taken, data.size() - taken), AS_TUPLE);
    EXPECT_FALSE(failed) << failed.message();
    EXPECT_LE(n, data.size() - taken);
    taken += n;
    co_return n;
  };
  // A fresh stream has room for its whole buffer, and the write takes no more than that.
  EXPECT_EQ(co_await write_now(), SMALL_SEND_BUFFER);
  // Each write then takes only what the receiver acknowledged meanwhile, and its credit bounds
  // what can leave: with every byte it may take acknowledged, the buffer is full for good.
  // Writes meanwhile are polled, as acknowledgements come when they come.
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (int i = 0; i < 400 && taken < SMALL_SEND_BUFFER + SMALL_STREAM_WINDOW; ++i) {
    if (co_await write_now() == 0) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::use_awaitable);
    }
  }
  CO_ASSERT_TRUE(taken == SMALL_SEND_BUFFER + SMALL_STREAM_WINDOW);
  for (int again = 0; again < 3; ++again) {
    EXPECT_EQ(co_await write_now(), 0u) << "a full buffer took bytes";
  }

  auto incoming = co_await pair->server.accept_uni();
  CO_ASSERT_OK(incoming);
  base::Bytes got(data.size() + 1);
  std::size_t read = 0;
  auto reading = [&]() -> asio::awaitable<void> {
    auto [read_failed, n] = co_await asio::async_read(*incoming, asio::buffer(got), AS_TUPLE);
    EXPECT_EQ(read_failed, asio::error::eof);
    read = n;
  };
  auto writing_rest = [&]() -> asio::awaitable<void> {
    auto [rest_failed, rest] = co_await asio::async_write(
        *stream, asio::buffer(data.data() + taken, data.size() - taken), AS_TUPLE);
    EXPECT_FALSE(rest_failed) << rest_failed.message();
    EXPECT_TRUE(co_await stream->finish());
  };
  co_await (reading() && writing_rest());
  got.resize(read);
  EXPECT_TRUE(got == data) << "read " << read << " of " << data.size() << " bytes";
}

TEST_F(Loopback, WritesThatDoNotWaitTakeWhatFitsAndNothingWhileTheBufferIsFull) {
  bind_with_small_stream_buffers();
  run(io_, writes_now_take_what_fits(server_, client_));
}

// Writes offered to many streams at once take what each send buffer has room for, and share
// their bytes rather than copy them: once each owner wrote its rest, the peer reads every
// stream's bytes whole and in order, after the writer let go of them. A stream whose own write
// waits for room takes nothing, so that nothing passes that write's rest, and an ended one fails.
asio::awaitable<void> writes_now_to_each_take_what_fits(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  std::vector<SendStream> streams;
  for (int i = 0; i < 5; ++i) {
    auto stream = co_await pair->client.open_uni();
    CO_ASSERT_OK(stream);
    streams.push_back(std::move(*stream));
  }
  // 0 and 1 share a few bytes; 2 is offered more than its buffer holds; 3 has a write of its own
  // waiting; 4 was ended.
  const base::Bytes small = pattern(600, 1);
  const base::Bytes large = pattern(3 * SMALL_SEND_BUFFER, 2);
  const base::Bytes own = pattern(10 * SMALL_SEND_BUFFER, 3);
  CO_ASSERT_OK(co_await streams[4].finish());

  auto own_write = [&]() -> asio::awaitable<void> {
    auto [failed, n] = co_await asio::async_write(streams[3], asio::buffer(own), AS_TUPLE);
    EXPECT_FALSE(failed) << failed.message();
    EXPECT_TRUE(co_await streams[3].finish());
  };
  auto read_all = [&]() -> asio::awaitable<void> {
    std::map<std::int64_t, base::Bytes> read;
    for (int i = 0; i < 5; ++i) {
      auto incoming = co_await pair->server.accept_uni();
      CO_ASSERT_OK(incoming);
      base::Bytes got(own.size() + 1);
      auto [failed, n] = co_await asio::async_read(*incoming, asio::buffer(got), AS_TUPLE);
      EXPECT_EQ(failed, asio::error::eof);
      got.resize(n);
      read[incoming->id()] = std::move(got);
    }
    EXPECT_TRUE(read[streams[0].id()] == small);
    EXPECT_TRUE(read[streams[1].id()] == small);
    EXPECT_TRUE(read[streams[2].id()] == large) << read[streams[2].id()].size() << " bytes";
    EXPECT_TRUE(read[streams[3].id()] == own) << read[streams[3].id()].size() << " bytes";
    EXPECT_TRUE(read[streams[4].id()].empty());
  };
  auto offer_then_read = [&]() -> asio::awaitable<void> {
    // Stream 3's write waits once the peer's credit and the send buffer are used up; a write
    // offered meanwhile is refused as Busy even with nothing to take.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    bool busy = false;
    for (int i = 0; i < 400 && !busy; ++i) {
      auto [failed, n] = co_await streams[3].async_write_now(asio::const_buffer(), AS_TUPLE);
      busy = failed == StreamError::Busy;
      if (!busy) {
        poll.expires_after(std::chrono::milliseconds(5));
        co_await poll.async_wait(asio::use_awaitable);
      }
    }
    CO_ASSERT_TRUE(busy);

    auto shared = std::make_shared<const base::Bytes>(small);
    std::vector<NowWrite> writes;
    writes.push_back(NowWrite{.stream = streams[0], .bytes = shared});
    writes.push_back(NowWrite{.stream = streams[1], .bytes = shared});
    writes.push_back(
        NowWrite{.stream = streams[2], .bytes = std::make_shared<const base::Bytes>(large)});
    writes.push_back(NowWrite{.stream = streams[3], .bytes = shared});
    writes.push_back(NowWrite{.stream = streams[4], .bytes = shared});
    writes = co_await async_write_now_to_each(std::move(writes), asio::use_awaitable);
    CO_ASSERT_TRUE(writes.size() == 5u);
    const struct {
      std::size_t taken;
      boost::system::error_code failed;
    } want[] = {{small.size(), {}},
                {small.size(), {}},
                {SMALL_SEND_BUFFER, {}},
                {0, make_error_code(StreamError::Busy)},
                {0, make_error_code(StreamError::Finished)}};
    for (std::size_t i = 0; i < writes.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(writes[i].taken, want[i].taken);
      EXPECT_EQ(writes[i].failed, want[i].failed);
    }
    // The streams hold the only share of the bytes from here on.
    const std::size_t taken = writes[2].taken;
    shared.reset();
    writes.clear();

    // The reader reads one stream after another to its end.
    EXPECT_TRUE(co_await streams[0].finish());
    EXPECT_TRUE(co_await streams[1].finish());
    auto write_rest = [&]() -> asio::awaitable<void> {
      auto [failed, n] = co_await asio::async_write(
          streams[2], asio::buffer(large.data() + taken, large.size() - taken), AS_TUPLE);
      EXPECT_FALSE(failed) << failed.message();
      EXPECT_TRUE(co_await streams[2].finish());
    };
    co_await (write_rest() && read_all());
  };
  co_await (own_write() && offer_then_read());
}

TEST_F(Loopback, WritesToManyStreamsAtOnceTakeWhatFitsEachAndLeaveTheRestInOrder) {
  bind_with_small_stream_buffers();
  run(io_, writes_now_to_each_take_what_fits(server_, client_));
}

TEST_F(Loopback, StatisticsCountBytesPacketsAndTheSelectedPath) {
  run(io_, stats_count_the_traffic(server_, client_));
}

asio::awaitable<void> send_all(SendStream stream, base::Bytes data) {
  auto [e, n] = co_await asio::async_write(stream, asio::buffer(data), AS_TUPLE);
  EXPECT_FALSE(e) << e.message();
  CO_ASSERT_OK(co_await stream.finish());
}

asio::awaitable<void> key_update_mid_transfer(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  auto stream = co_await pair->client.open_uni();
  CO_ASSERT_OK(stream);
  base::Bytes data = pattern(16 << 20, 5);
  testing::spawn(co_await asio::this_coro::executor, send_all(*stream, data));
  auto incoming = co_await pair->server.accept_uni();
  CO_ASSERT_OK(incoming);
  base::Bytes got(data.size());
  std::size_t have = 0;
  bool updated = false;
  while (have < got.size()) {
    auto [e, n] = co_await incoming->async_read_some(
        asio::buffer(got.data() + have, got.size() - have), AS_TUPLE);
    CO_ASSERT_TRUE(!e);
    have += n;
    // Each side starts one key update part way, once the handshake is confirmed.
    if (!updated && have > got.size() / 4) {
      pair->client.initiate_key_update_for_test();
      pair->server.initiate_key_update_for_test();
      updated = true;
    }
  }
  EXPECT_TRUE(got == data);
}

TEST_F(Loopback, TrafficContinuesAcrossAKeyUpdate) {
  run(io_, key_update_mid_transfer(server_, client_));
}

asio::awaitable<void> dropped_handles_close(Endpoint server, Endpoint client) {
  std::optional<Connection> server_side;
  {
    auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
    CO_ASSERT_OK(pair);
    server_side = pair->server;
  } // the client's last handle goes here
  auto seen = co_await server_side->closed();
  CO_ASSERT_OK(seen);
  EXPECT_EQ(seen->kind, CloseReason::Kind::ByPeer);
  EXPECT_EQ(seen->code, 0u);
}

TEST_F(Loopback, DroppingTheLastHandleClosesTheConnection) {
  run(io_, dropped_handles_close(server_, client_));
}

asio::awaitable<void> endpoint_close_ends_everything(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  co_await client.close();
  EXPECT_TRUE(client.is_closed());
  EXPECT_EQ(pair->client.close_reason(), (CloseReason{CloseReason::Kind::EndpointClosed, 0, ""}));
  auto seen = co_await pair->server.closed();
  CO_ASSERT_OK(seen);
  EXPECT_EQ(*seen, (CloseReason{CloseReason::Kind::ByPeer, 0, "endpoint closed"}));
  auto late =
      co_await client.connect(server.id(), server.local_addresses(), protocols_of(TEST_PROTOCOL));
  CO_ASSERT_TRUE(!late);
  EXPECT_EQ(late.error().kind(), base::ErrorKind::Cancelled);
  auto accept = co_await client.accept();
  EXPECT_FALSE(accept);
}

TEST_F(Loopback, ClosingAnEndpointClosesItsConnectionsForThePeerToo) {
  run(io_, endpoint_close_ends_everything(server_, client_));
}

asio::awaitable<void> code_before_endpoint_close(Endpoint server, Endpoint client) {
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  pair->client.close(403, "unauthorized");
  co_await client.close();
  auto seen = co_await pair->server.closed();
  CO_ASSERT_OK(seen);
  EXPECT_EQ(*seen, (CloseReason{CloseReason::Kind::ByPeer, 403, "unauthorized"}));
}

TEST_F(Loopback, ACodeGivenJustBeforeTheEndpointClosesReachesThePeer) {
  run(io_, code_before_endpoint_close(server_, client_));
}

// Random bytes, Initial-looking long headers cut at every length, and short headers with
// unknown connection ids, until `stop`.
asio::awaitable<void> spray_garbage(sys::SocketAddress target, std::shared_ptr<bool> stop) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = bind_udp(executor, {sys::IpAddress::loopback(sys::IpFamily::V4), 0});
  CO_ASSERT_OK(socket);
  asio::steady_timer pause(executor);
  std::size_t round = 0;
  while (!*stop) {
    std::vector<base::Bytes> junk;
    base::Bytes random(1 + round % 1400);
    crypto::random_bytes(random);
    junk.push_back(random);
    base::Bytes initial(1200);
    crypto::random_bytes(initial);
    initial[0] = 0xc0;
    initial[1] = initial[2] = initial[3] = 0;
    initial[4] = 1;
    initial[5] = 8;
    junk.push_back(base::Bytes(initial.begin(), initial.begin() + round % initial.size()));
    junk.push_back(initial);
    base::Bytes short_header(60);
    crypto::random_bytes(short_header);
    short_header[0] = static_cast<std::uint8_t>(0x40 | (short_header[0] & 0x3f));
    junk.push_back(short_header);
    for (const base::Bytes& datagram : junk) {
      sys::OutgoingDatagram out{target, datagram};
      (void)(*socket)->send({&out, 1});
    }
    ++round;
    pause.expires_after(std::chrono::microseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
  }
  (*socket)->close();
}

asio::awaitable<void> transfer_under_garbage(Endpoint server, Endpoint client) {
  auto executor = co_await asio::this_coro::executor;
  auto stop = std::make_shared<bool>(false);
  testing::spawn(executor, spray_garbage(server.local_addresses()[0], stop));
  auto pair = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  auto stream = co_await pair->client.open_uni();
  CO_ASSERT_OK(stream);
  base::Bytes data = pattern(8 << 20, 11);
  testing::spawn(executor, send_all(*stream, data));
  auto incoming = co_await pair->server.accept_uni();
  CO_ASSERT_OK(incoming);
  base::Bytes got(data.size());
  auto [e, n] = co_await asio::async_read(*incoming, asio::buffer(got), AS_TUPLE);
  EXPECT_FALSE(e);
  EXPECT_TRUE(got == data);
  // The endpoint still answers new connections after all that.
  auto again = co_await connect_pair(client, server, std::string(TEST_PROTOCOL));
  EXPECT_TRUE(again) << again.error().chain_text();
  *stop = true;
}

TEST_F(Loopback, GarbageAtThePortDoesNotStopATransferOrNewConnections) {
  run(io_, transfer_under_garbage(server_, client_));
}

} // namespace
} // namespace quorvel::transport
