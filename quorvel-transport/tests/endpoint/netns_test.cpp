/*
 * Runs pairs of endpoints whose UDP sockets sit in different network namespaces, so their packets
 * cross the kernel's own path. The bind helpers open the sockets inside a namespace and hand them
 * to an endpoint on the caller's io_context, which lets one thread drive both sides. The tests
 * then run coroutines over the pair: a series of connection checks per address family, a bulk
 * transfer through random loss, and a move to the other family when the one in use is cut. They
 * skip themselves where namespaces are not available.
 */
#include "connection_checks.h"

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/netns.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/frame.h"

#include "quorvel/base/clock.h"

#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

// Two endpoints in two network namespaces joined by a veth pair: the real UDP path of the
// kernel, with segmentation offload, addresses of both families and a firewall that loses
// packets.
namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using namespace checks;
using testing::NamespacePair;
using testing::run;

// An endpoint whose socket lives in namespace `ns`, bound to `address`; `config.bind` is
// not used.
std::optional<Endpoint> bind_in(asio::io_context& io, const std::string& ns,
                                const std::string& address, EndpointConfig config) {
  std::unique_ptr<PacketSocket> socket;
  // A Linux socket stays in the namespace it was opened in. Only the opening has to happen in
  // here; the endpoint can be built and run outside.
  bool joined = NamespacePair::in_namespace(ns, [&] {
    auto parsed = sys::IpAddress::parse(address);
    if (!parsed) {
      return;
    }
    auto bound = bind_udp(io.get_executor(), {*parsed, 0});
    if (bound) {
      socket = std::move(*bound);
    } else {
      ADD_FAILURE() << bound.error().chain_text();
    }
  });
  // Also catches an address that did not parse, where the callback returned without a message of
  // its own.
  if (!joined || !socket) {
    ADD_FAILURE() << "cannot bind " << address << " in " << ns;
    return std::nullopt;
  }
  std::vector<std::unique_ptr<PacketSocket>> sockets;
  sockets.push_back(std::move(socket));
  auto endpoint = Endpoint::bind(io.get_executor(), *SecretKey::generate(), std::move(config),
                                 std::move(sockets));
  if (!endpoint) {
    ADD_FAILURE() << endpoint.error().chain_text();
    return std::nullopt;
  }
  return std::move(*endpoint);
}

// The clients here pass an empty list, as they only dial.
EndpointConfig serving(std::vector<std::string> protocols) {
  EndpointConfig config;
  config.protocols = std::move(protocols);
  return config;
}

asio::awaitable<void> handshake_datagrams_and_close(Endpoint server, Endpoint client) {
  auto pair = co_await testing::connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  EXPECT_EQ(pair->client.handshake().group, 4588);
  EXPECT_EQ(pair->client.handshake().cipher_suite_name, "TLS_AES_256_GCM_SHA384");
  // TLS exporters give the same bytes on both sides for the same label, context and length, so
  // equal results show that both ended up with the same secrets.
  auto ours = pair->client.export_keying_material("EXPORTER-quorvel-netns", {}, 32);
  auto theirs = pair->server.export_keying_material("EXPORTER-quorvel-netns", {}, 32);
  CO_ASSERT_OK(ours);
  CO_ASSERT_OK(theirs);
  EXPECT_EQ(*ours, *theirs);

  // Datagrams are not sent again when lost. Ten equal ones go out and one is read, so up to nine
  // may go missing.
  for (int i = 0; i < 10; ++i) {
    CO_ASSERT_OK(pair->client.send_datagram(base::as_bytes("over the veth")));
  }
  auto datagram = co_await pair->server.read_datagram();
  CO_ASSERT_OK(datagram);
  EXPECT_EQ(base::as_text(*datagram), "over the veth");

  // This ends the connection but neither endpoint, and the checks that follow in the test go on
  // using both.
  pair->server.close(403, "unauthorized");
  auto seen = co_await pair->client.closed();
  CO_ASSERT_OK(seen);
  EXPECT_EQ(*seen, (CloseReason{CloseReason::Kind::ByPeer, 403, "unauthorized"}));
}

asio::awaitable<void> close_both(Endpoint a, Endpoint b) {
  co_await a.close();
  co_await b.close();
}

TEST(AcrossNamespaces, EverythingTwoEndpointsMustDoWorksAcrossAVethPair) {
  NamespacePair namespaces(1);
  if (!namespaces.available()) {
    GTEST_SKIP() << namespaces.unavailable_reason();
  }
  struct Case {
    const char* family;
    std::string server_address;
    std::string client_address;
  };
  const Case cases[] = {
      {"IPv4", namespaces.first_v4(), namespaces.second_v4()},
      {"IPv6", namespaces.first_v6(), namespaces.second_v6()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    // A fresh context per family, so nothing left over from the IPv4 round runs in the IPv6 one.
    asio::io_context io;
    auto server =
        bind_in(io, namespaces.first(), c.server_address, serving(protocols_of(TEST_PROTOCOL)));
    auto client = bind_in(io, namespaces.second(), c.client_address, serving({}));
    ASSERT_TRUE(server && client);
    run(io, handshake_datagrams_and_close(*server, *client));
    run(io, frames_cross(*server, *client));
    run(io, thousand_streams(*server, *client));
    // The server stays the same for all the refusals, while a client is bound anew for each, since
    // the case decides its configuration.
    for (const RefusalCase& refusal : refusal_cases()) {
      SCOPED_TRACE(refusal.name);
      auto refused = bind_in(io, namespaces.second(), c.client_address,
                             refusal_client_config(refusal, serving({})));
      ASSERT_TRUE(refused);
      // A newly generated key gives an id that the server at that address does not have.
      EndpointId dial = refusal.wrong_id ? SecretKey::generate()->public_id() : server->id();
      run(io, connect_is_refused(*server, *refused, refusal, dial));
      run(io, refused->close());
    }
    run(io, close_both(*server, *client));
    EXPECT_TRUE(testing::drain(io));
  }
}

// The coroutine runs detached from its caller, so it takes the bytes by value: the write reads
// from this copy until it completes.
asio::awaitable<void> send_all(SendStream stream, base::Bytes data) {
  auto [e, n] = co_await asio::async_write(stream, asio::buffer(data), AS_TUPLE);
  EXPECT_FALSE(e) << e.message();
  CO_ASSERT_OK(co_await stream.finish());
}

asio::awaitable<void> transfer_through_loss(Endpoint server, Endpoint client, std::size_t size) {
  auto pair = co_await testing::connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  auto stream = co_await pair->client.open_uni();
  CO_ASSERT_OK(stream);
  // The sender gets a copy; this one stays for the comparison at the end.
  base::Bytes data = pattern(size, 13);
  // The sender runs beside the reader: the bytes are more than the stream's window.
  testing::spawn(co_await asio::this_coro::executor, send_all(*stream, data));
  auto incoming = co_await pair->server.accept_uni();
  CO_ASSERT_OK(incoming);
  base::Bytes got(size);
  // Completes once `got` is full, and with an error if the stream ends before that. A short
  // transfer therefore shows up here and not only in the comparison.
  auto [e2, n2] = co_await asio::async_read(*incoming, asio::buffer(got), AS_TUPLE);
  EXPECT_FALSE(e2) << e2.message();
  EXPECT_TRUE(got == data);
}

TEST(AcrossNamespaces, AFirewallThatLosesFivePercentOfPacketsLosesNoData) {
  NamespacePair namespaces(2);
  if (!namespaces.available()) {
    GTEST_SKIP() << namespaces.unavailable_reason();
  }
  // Both directions, on the client's side of the veth pair.
  const std::string table = "inet quorvel_loss";
  // `numgen random mod 100` yields 0 to 99 and `lt 5` matches 0 to 4, so five packets in a hundred
  // are dropped, drawn separately for each direction. Other packets pass, as a chain without a
  // policy accepts. The chain of && stops at the first command that fails, and the test is then
  // skipped.
  bool firewalled =
      NamespacePair::run_in(namespaces.second(), "nft add table " + table) &&
      NamespacePair::run_in(namespaces.second(),
                            "nft add chain " + table +
                                " in '{ type filter hook input priority 0; }'") &&
      NamespacePair::run_in(namespaces.second(),
                            "nft add chain " + table +
                                " out '{ type filter hook output priority 0; }'") &&
      NamespacePair::run_in(namespaces.second(), "nft add rule " + table +
                                                     " in meta l4proto udp numgen random mod 100 "
                                                     "lt 5 drop") &&
      NamespacePair::run_in(namespaces.second(), "nft add rule " + table +
                                                     " out meta l4proto udp numgen random mod 100 "
                                                     "lt 5 drop");
  if (!firewalled) {
    GTEST_SKIP() << "nftables is not available to drop packets";
  }
  // The rules are in place before the endpoints exist, so the handshake goes through the loss as
  // well.
  asio::io_context io;
  auto server =
      bind_in(io, namespaces.first(), namespaces.first_v4(), serving(protocols_of(TEST_PROTOCOL)));
  auto client = bind_in(io, namespaces.second(), namespaces.second_v4(), serving({}));
  ASSERT_TRUE(server && client);
  // 8 << 20 is 8,388,608 bytes. No clock is set here, so retransmissions wait in real time.
  run(io, transfer_through_loss(*server, *client, 8 << 20));
  run(io, close_both(*server, *client));
}

// Endpoints with a socket of each family in namespace `ns`, on the test's clock.
std::optional<Endpoint> bind_both_in(asio::io_context& io, const std::string& ns,
                                     const std::string& v4, const std::string& v6,
                                     EndpointConfig config) {
  std::vector<std::unique_ptr<PacketSocket>> sockets;
  bool joined = NamespacePair::in_namespace(ns, [&] {
    // An IPv4 socket first, then an IPv6 one. If either fails, the callback returns early and the
    // size check below sees fewer than two.
    for (const std::string& text : {v4, v6}) {
      auto bound = bind_udp(io.get_executor(), {*sys::IpAddress::parse(text), 0});
      if (!bound) {
        ADD_FAILURE() << bound.error().chain_text();
        return;
      }
      sockets.push_back(std::move(*bound));
    }
  });
  if (!joined || sockets.size() != 2) {
    ADD_FAILURE() << "cannot bind in " << ns;
    return std::nullopt;
  }
  auto endpoint = Endpoint::bind(io.get_executor(), *SecretKey::generate(), std::move(config),
                                 std::move(sockets));
  if (!endpoint) {
    ADD_FAILURE() << endpoint.error().chain_text();
    return std::nullopt;
  }
  return std::move(*endpoint);
}

asio::awaitable<void> probe_and_fall_back(Endpoint server, Endpoint client, base::Clock& clock,
                                          std::string client_namespace) {
  auto pair = co_await testing::connect_pair(client, server, std::string(TEST_PROTOCOL));
  CO_ASSERT_OK(pair);
  // Both families answer the probes through the kernel.
  (void)co_await clock.wait_for(std::chrono::seconds(3));
  ConnectionStats before = co_await pair->client.stats();
  // One path per family. With fewer there would be nothing to fall back to.
  CO_ASSERT_TRUE(before.paths.size() == 2u);
  for (const PathStats& path : before.paths) {
    EXPECT_TRUE(path.answering) << path.remote.to_string();
    EXPECT_GT(path.pongs_received, 0u);
  }
  CO_ASSERT_TRUE(before.current_path() != nullptr);
  // Which family the connection prefers is not fixed, so the test looks it up and cuts that one.
  const bool on_v4 = before.current_path()->remote.ip.is_v4();
  // Cut the family in use: the connection moves to the other one and goes on.
  std::string family = on_v4 ? "ip" : "ip6";
  // A table of family `ip` sees IPv4 packets only, and one of `ip6` only IPv6, so the other path
  // stays untouched. Dropping the client's outgoing UDP is enough: its probes no longer reach the
  // server, and no answers come back.
  bool cut =
      NamespacePair::run_in(client_namespace, "nft add table " + family + " quorvel_cut") &&
      NamespacePair::run_in(client_namespace,
                            "nft add chain " + family +
                                " quorvel_cut out '{ type filter hook output priority 0; }'") &&
      NamespacePair::run_in(client_namespace,
                            "nft add rule " + family + " quorvel_cut out meta l4proto udp drop");
  // A failure here, not a skip: the connection is already up and the test has nothing left to show
  // without the cut.
  if (!cut) {
    ADD_FAILURE() << "nftables could not cut " << family;
    co_return;
  }
  (void)co_await clock.wait_for(std::chrono::seconds(10));
  ConnectionStats after = co_await pair->client.stats();
  CO_ASSERT_TRUE(after.current_path() != nullptr);
  // With IPv4 in use before, the current path must now be IPv6, and the other way round.
  EXPECT_EQ(after.current_path()->remote.ip.is_v4(), !on_v4);
  // Sent once and never repeated, so it has to get through on the path chosen after the cut.
  CO_ASSERT_OK(pair->client.send_datagram(base::as_bytes("after the move")));
  auto datagram = co_await pair->server.read_datagram();
  CO_ASSERT_OK(datagram);
  EXPECT_EQ(base::as_text(*datagram), "after the move");
}

TEST(AcrossNamespaces, ProbesCrossTheKernelAndAConnectionLeavesAFamilyThatIsCut) {
  NamespacePair namespaces(3);
  if (!namespaces.available()) {
    GTEST_SKIP() << namespaces.unavailable_reason();
  }
  asio::io_context io;
  // Both configurations point to this clock, so it is declared before the endpoints and outlives
  // them. Sharing it also keeps the timers of the two sides in step.
  base::ManualClock clock;
  EndpointConfig server_config = serving(protocols_of(TEST_PROTOCOL));
  server_config.clock = &clock;
  EndpointConfig client_config = serving({});
  client_config.clock = &clock;
  auto server = bind_both_in(io, namespaces.first(), namespaces.first_v4(), namespaces.first_v6(),
                             server_config);
  auto client = bind_both_in(io, namespaces.second(), namespaces.second_v4(),
                             namespaces.second_v6(), client_config);
  ASSERT_TRUE(server && client);
  // The waits of 3 and 10 seconds are on the manual clock, which stands still unless it is
  // advanced; a plain `run` would not get past them.
  testing::run_in_clock_time(io, clock,
                             probe_and_fall_back(*server, *client, clock, namespaces.second()));
  testing::run_in_clock_time(io, clock, close_both(*server, *client));
}

} // namespace
} // namespace quorvel::transport
