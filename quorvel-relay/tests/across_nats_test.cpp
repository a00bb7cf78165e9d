// Devices behind two home routers and the relay program on the network between them: each
// device's endpoint runs inside its host's network namespace, the relay is this tree's own
// `quorvel_relay`, and the routers are nftables NATs (NatTopology).

#include "quorvel/relay/access_keys.h"
#include "quorvel/relay/relay_texts.h"

#include "relay_binary.h"

#include "quorvel/transport/endpoint/address_discovery.h"
#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/operations/as_tuple.h"
#include "quorvel/transport/paths/port_mapping.h"
#include "quorvel/transport/relay/relay_client.h"
#include "quorvel/transport/relay/relay_map.h"
#include "quorvel/transport/relay/relay_tls.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/nat_topology.h"
#include "quorvel/transport/testing/netns.h"
#include "quorvel/transport/testing/program.h"
#include "quorvel/transport/testing/relay_support.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/sys/state_file.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::relay {
namespace {

namespace asio = boost::asio;
using transport::Endpoint;
using transport::EndpointConfig;
using transport::testing::NamespaceThread;
using transport::testing::NatSide;
using transport::testing::NatTopology;
using transport::testing::Program;

constexpr std::string_view PROTOCOL = "quorvel/e2e/1";
using transport::AS_TUPLE;
// The relay's ports in the outside namespace, which has them all to itself.
constexpr std::uint16_t RELAY_HTTPS_PORT = 8443;
constexpr std::uint16_t RELAY_HTTP_PORT = 8080;

base::Bytes pattern(std::size_t size, std::uint8_t seed) {
  base::Bytes bytes(size);
  std::uint32_t x = 0x9e3779b9u ^ seed;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

// `quorvel_relay` in the outside namespace with a certificate of a test root for its address,
// so that devices verify it as they would a relay on the internet, admitting devices with the
// key it made, and QUIC address discovery on its UDP port. It listens on the one address devices
// use: the namespace has an address on each router's side, and a UDP socket bound to all of them
// would answer a device behind the other router from that side's address, which the device's router
// does not let in.
class OutsideRelay {
public:
  explicit OutsideRelay(const NatTopology& topology) {
    const std::string host = NatTopology::outside_address().to_string();
    auto pki = transport::testing::make_test_pki({host});
    if (!pki) {
      ADD_FAILURE() << pki.error().chain_text();
      return;
    }
    root_pem_ = pki->root_pem;
    const auto cert = folder_.path() / "cert.pem";
    const auto key = folder_.path() / "key.pem";
    if (!sys::create_and_write_file(cert, base::as_bytes(pki->chain_pem),
                                    sys::FileSecrecy::Plain) ||
        !sys::create_and_write_file(key, base::as_bytes(pki->key_pem), sys::FileSecrecy::Secret)) {
      ADD_FAILURE() << "cannot write the relay's certificate";
      return;
    }
    std::vector<std::string> args = {
        relay_binary(),
        "--hostname",
        host,
        "--cert",
        cert.string(),
        "--key",
        key.string(),
        "--https-bind",
        fmt::format("{}:{}", host, RELAY_HTTPS_PORT),
        "--http-bind",
        fmt::format("{}:{}", host, RELAY_HTTP_PORT),
        "--quic-bind",
        fmt::format("{}:{}", host, transport::DEFAULT_QUIC_DISCOVERY_PORT),
        "--state-dir",
        state().string(),
    };
    program_ = std::make_unique<Program>(NatTopology::command_in(topology.outside(), args));
    if (!program_->started() || !program_->out().wait_for("use it with:")) {
      ADD_FAILURE() << "the relay did not start: " << program_->out().text()
                    << program_->err().text();
      return;
    }
    auto keys = load_access_keys(state() / ACCESS_KEYS_FILE);
    if (!keys) {
      ADD_FAILURE() << keys.error().chain_text();
      return;
    }
    key_ = keys->front();
    ready_ = true;
  }
  OutsideRelay(const OutsideRelay&) = delete;
  OutsideRelay& operator=(const OutsideRelay&) = delete;

  bool ready() const { return ready_; }
  const std::string& key() const { return key_; }

  transport::RelayUrl url() const {
    return *transport::RelayUrl::parse(fmt::format(
        "https://{}:{}/", NatTopology::outside_address().to_string(), RELAY_HTTPS_PORT));
  }

  // How a device reaches the relay, presenting `key`.
  transport::RelayClientConfig client_config(std::optional<std::string> key) const {
    transport::RelayClientConfig config;
    const base::IpAddress address = NatTopology::outside_address();
    config.resolver = std::make_shared<transport::testing::FixedResolver>(
        std::map<std::string, std::vector<base::IpAddress>>{{address.to_string(), {address}}});
    auto tls = transport::RelayClientTls::create({}, transport::RelayTrust{root_pem_});
    EXPECT_TRUE(tls) << tls.error().chain_text();
    if (tls) {
      config.tls = *tls;
    }
    config.access_key = std::move(key);
    return config;
  }

  // Stops the relay as its operator would; gives its exit status.
  int stop() {
    if (!program_) {
      return -1;
    }
    program_->signal(SIGTERM);
    return program_->wait();
  }

private:
  std::filesystem::path state() const { return folder_.path() / "state"; }

  base::testing::TempFolder folder_;
  std::unique_ptr<Program> program_;
  std::string root_pem_;
  std::string key_;
  bool ready_ = false;
};

// An endpoint whose socket is bound to the host's own address in its namespace, on the
// host's thread, so that what it opens later lives there too.
std::optional<Endpoint> endpoint_on(NamespaceThread& host, NatSide side, EndpointConfig config) {
  config.bind = {{NatTopology::host_address(side), 0}};
  auto made = host.call(
      [&] { return Endpoint::bind(host.executor(), *transport::SecretKey::generate(), config); });
  if (!made) {
    ADD_FAILURE() << made.error().chain_text();
    return std::nullopt;
  }
  return std::move(*made);
}

EndpointConfig serving() {
  EndpointConfig config;
  config.protocols = {std::string(PROTOCOL)};
  return config;
}

class AcrossNats : public ::testing::Test {
protected:
  void SetUp() override {
    if (!topology_.available()) {
      GTEST_SKIP() << topology_.unavailable_reason();
    }
    host_a_ = std::make_unique<NamespaceThread>(topology_.host(NatSide::A));
    host_b_ = std::make_unique<NamespaceThread>(topology_.host(NatSide::B));
    ASSERT_TRUE(host_a_->joined() && host_b_->joined());
  }

  NamespaceThread& host(NatSide side) { return side == NatSide::A ? *host_a_ : *host_b_; }

  NatTopology topology_;
  std::unique_ptr<NamespaceThread> host_a_;
  std::unique_ptr<NamespaceThread> host_b_;
};

// A stream's bytes from `from` to `to`, checked byte for byte at the far end.
asio::awaitable<void> pattern_crosses(transport::Connection from, transport::Connection to,
                                      std::size_t size) {
  auto stream = co_await from.open_uni();
  CO_ASSERT_OK(stream);
  const base::Bytes sent = pattern(size, 7);
  auto [written, n] = co_await asio::async_write(*stream, asio::buffer(sent), AS_TUPLE);
  EXPECT_FALSE(written) << written.message();
  CO_ASSERT_OK(co_await stream->finish());
  auto incoming = co_await to.accept_uni();
  CO_ASSERT_OK(incoming);
  base::Bytes got(size);
  auto [read, m] = co_await asio::async_read(*incoming, asio::buffer(got), AS_TUPLE);
  EXPECT_FALSE(read) << read.message();
  EXPECT_TRUE(got == sent);
}

asio::awaitable<void> connect_to_forwarded_port(Endpoint dialler, Endpoint server,
                                                base::SocketAddress forwarded) {
  std::vector<std::string> protocols = {std::string(PROTOCOL)};
  std::vector<sys::SocketAddress> at = {forwarded};
  auto dialled = co_await dialler.connect(server.id(), at, protocols);
  CO_ASSERT_OK(dialled);
  auto incoming = co_await server.accept();
  CO_ASSERT_OK(incoming);
  // The router rewrote the dialler's packets: they come from its outside address.
  EXPECT_EQ(incoming->remote_address().ip, NatTopology::public_address(NatSide::A));
  auto accepted = co_await incoming->established();
  CO_ASSERT_OK(accepted);
  co_await pattern_crosses(*dialled, *accepted, 1 << 20);
  co_await pattern_crosses(*accepted, *dialled, 1 << 20);
  transport::ConnectionStats stats = co_await dialled->stats();
  CO_ASSERT_TRUE(stats.current_path() != nullptr);
  EXPECT_EQ(stats.current_path()->kind, transport::PathKind::Direct);
  EXPECT_EQ(stats.current_path()->remote, forwarded);
}

TEST_F(AcrossNats, ADeviceReachesAnotherAtItsRoutersPortForward) {
  auto server = endpoint_on(host(NatSide::B), NatSide::B, serving());
  auto dialler = endpoint_on(host(NatSide::A), NatSide::A, {});
  ASSERT_TRUE(server && dialler);
  const std::uint16_t port = server->local_addresses().front().port;
  ASSERT_TRUE(topology_.forward_udp_port(NatSide::B, port));
  host(NatSide::A)
      .run(connect_to_forwarded_port(
          *dialler, *server, base::SocketAddress{NatTopology::public_address(NatSide::B), port}));
  host(NatSide::A).run(dialler->close());
  host(NatSide::B).run(server->close());
}

asio::awaitable<base::Result<void>> join_relay(const OutsideRelay& relay,
                                               std::optional<std::string> key) {
  auto id = transport::SecretKey::generate();
  auto client = co_await transport::RelayClient::connect(
      co_await asio::this_coro::executor, relay.url(), *id, relay.client_config(std::move(key)));
  if (!client) {
    co_return client.error();
  }
  (*client)->close();
  co_return base::ok();
}

// What a device learns of the relay it got into: the address discovery service, and through
// it the address its router gives its packets.
asio::awaitable<void> discover_through_the_nat(const OutsideRelay& relay, Endpoint device) {
  auto client = co_await transport::RelayClient::connect(
      co_await asio::this_coro::executor, relay.url(), *transport::SecretKey::generate(),
      relay.client_config(relay.key()));
  CO_ASSERT_OK(client);
  CO_ASSERT_TRUE((*client)->server_info().discovery.has_value());
  auto seen = co_await transport::discover_address(
      device, *(*client)->server_info().discovery,
      {NatTopology::outside_address(), (*client)->server_info().discovery->port});
  CO_ASSERT_OK(seen);
  EXPECT_EQ(seen->ip, NatTopology::public_address(NatSide::A));
  (*client)->close();
}

TEST_F(AcrossNats, TheRelayLetsInDevicesWithItsKeyAndRefusesOthersWithItsText) {
  OutsideRelay relay(topology_);
  ASSERT_TRUE(relay.ready());
  const std::optional<std::string> refused_keys[] = {std::nullopt, relay.key() + "x",
                                                     std::string("a wrong key")};
  for (const std::optional<std::string>& key : refused_keys) {
    SCOPED_TRACE(key ? "key " + *key : "no key");
    auto joined = host(NatSide::A).run(join_relay(relay, key));
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().kind(), base::ErrorKind::ConnectionRefused);
    const auto* refusal = joined->error().reason<transport::RelayRefusal>();
    ASSERT_NE(refusal, nullptr) << joined->error().chain_text();
    EXPECT_EQ(refusal->reason, ACCESS_KEY_NEEDED);
  }
  auto admitted = host(NatSide::A).run(join_relay(relay, relay.key()));
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(*admitted) << admitted->error().chain_text();

  auto device = endpoint_on(host(NatSide::A), NatSide::A, {});
  ASSERT_TRUE(device);
  host(NatSide::A).run(discover_through_the_nat(relay, *device));
  host(NatSide::A).run(device->close());
  EXPECT_EQ(relay.stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// A router that maps ports on request

// Real time, bounded: for a router's daemon to get somewhere, never a timing.
bool router_gets_there(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Until the endpoint's own addresses hold `wanted` (or, with `absent`, no longer hold it).
asio::awaitable<bool> own_addresses_hold(Endpoint endpoint, transport::TransportAddress wanted,
                                         bool present = true) {
  transport::TransportAddresses seen = co_await endpoint.addresses();
  while (seen.contains(wanted) != present) {
    auto changed = co_await endpoint.addresses_changed(seen);
    if (!changed) {
      co_return false;
    }
    seen = std::move(*changed);
  }
  co_return true;
}

asio::awaitable<void> connect_to_mapped_address(Endpoint dialler, Endpoint server,
                                                base::SocketAddress mapped) {
  std::vector<std::string> protocols = {std::string(PROTOCOL)};
  std::vector<sys::SocketAddress> at = {mapped};
  auto dialled = co_await dialler.connect(server.id(), at, protocols);
  CO_ASSERT_OK(dialled);
  auto incoming = co_await server.accept();
  CO_ASSERT_OK(incoming);
  auto accepted = co_await incoming->established();
  CO_ASSERT_OK(accepted);
  co_await pattern_crosses(*dialled, *accepted, 1 << 20);
  transport::ConnectionStats stats = co_await dialled->stats();
  CO_ASSERT_TRUE(stats.current_path() != nullptr);
  EXPECT_EQ(stats.current_path()->remote, mapped);
}

TEST_F(AcrossNats, ADeviceMapsItsPortAtItsRouterAndIsReachedThere) {
  ASSERT_TRUE(topology_.start_port_mapping_router(NatSide::B));
  // The router's protocols make their requests from threads of the host.
  auto pool = host(NatSide::B).call([] { return std::make_unique<asio::thread_pool>(1); });
  // The mapping's renewals follow a clock of the test's; the connections keep real time.
  base::ManualClock lease_clock;
  for (transport::PortMappingProtocol protocol :
       {transport::PortMappingProtocol::Upnp, transport::PortMappingProtocol::NatPmp}) {
    SCOPED_TRACE(protocol == transport::PortMappingProtocol::Upnp ? "UPnP" : "NAT-PMP");
    EndpointConfig config = serving();
    transport::EndpointPortMapping mapping;
    mapping.blocking = pool->get_executor();
    mapping.mapping.protocols = {protocol};
    mapping.mapping.lease = std::chrono::seconds(120);
    mapping.mapping.discovery_time = std::chrono::milliseconds(1000);
    mapping.mapping.natpmp_timeout = std::chrono::milliseconds(1000);
    // The library would read the gateway of the process's namespace, not of the host's.
    mapping.mapping.natpmp_gateway = *base::IpAddress::parse("10.210.2.1");
    mapping.mapping.clock = &lease_clock;
    config.port_mapping = mapping;
    auto server = endpoint_on(host(NatSide::B), NatSide::B, config);
    auto dialler = endpoint_on(host(NatSide::A), NatSide::A, {});
    ASSERT_TRUE(server && dialler);
    const std::uint16_t port = server->local_addresses().front().port;
    const base::SocketAddress mapped{NatTopology::public_address(NatSide::B), port};

    auto advertised = host(NatSide::B).run(own_addresses_hold(*server, mapped));
    ASSERT_TRUE(advertised && *advertised);
    EXPECT_TRUE(topology_.router_maps_port(NatSide::B, port));
    host(NatSide::A).run(connect_to_mapped_address(*dialler, *server, mapped));

    // A router that forgot the mapping gets it again at the next renewal, half the lease on.
    ASSERT_TRUE(topology_.restart_port_mapping_router(NatSide::B));
    EXPECT_FALSE(topology_.router_maps_port(NatSide::B, port));
    lease_clock.advance(std::chrono::seconds(60));
    EXPECT_TRUE(router_gets_there([&] { return topology_.router_maps_port(NatSide::B, port); }));

    host(NatSide::A).run(dialler->close());
    host(NatSide::B).run(server->close());
    EXPECT_TRUE(router_gets_there([&] { return !topology_.router_maps_port(NatSide::B, port); }))
        << "removed on close";
  }
  pool->join();
}

// ---------------------------------------------------------------------------------------------
// Connections by endpoint id: through the relay first, then direct

// A lookup the devices publish themselves through, as an address service would serve them.
class SharedLookup final : public transport::AddressLookup {
public:
  asio::awaitable<base::Result<transport::TransportAddresses>>
  resolve(transport::EndpointId id) override {
    return known_.resolve(id);
  }
  asio::awaitable<base::Result<void>> publish(const transport::SecretKey& key,
                                              transport::TransportAddresses addresses) override {
    known_.add(key.public_id(), addresses);
    co_return base::ok();
  }
  std::string_view describe() const override { return "shared"; }

private:
  transport::MemoryLookup known_;
};

// The byte at `offset` of every stream a flow sends, so the receiver checks each byte without
// knowing how many come.
std::uint8_t flow_byte(std::uint64_t offset) {
  return static_cast<std::uint8_t>((offset * 2654435761u) >> 13);
}

struct FlowCounts {
  std::uint64_t bytes = 0;
  std::uint64_t wrong = 0;
};

// A stream that goes on while the connection changes its way: the sender writes paced chunks
// until told to stop, then finishes; the receiver reads to the end and checks every byte.
asio::awaitable<base::Result<FlowCounts>> send_flow(transport::Connection connection,
                                                    std::shared_ptr<std::atomic<bool>> stop) {
  auto stream = co_await connection.open_uni();
  if (!stream) {
    co_return stream.error();
  }
  FlowCounts sent;
  base::Bytes chunk(16 << 10);
  asio::steady_timer pace(co_await asio::this_coro::executor);
  while (!stop->load()) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = flow_byte(sent.bytes + i);
    }
    auto [error, n] = co_await asio::async_write(*stream, asio::buffer(chunk), AS_TUPLE);
    if (error) {
      co_return base::Error(error.message());
    }
    sent.bytes += n;
    // A steady flow, not a flood: the selector's probes share the way.
    pace.expires_after(std::chrono::milliseconds(1));
    (void)co_await pace.async_wait(AS_TUPLE);
  }
  if (auto finished = co_await stream->finish(); !finished) {
    co_return finished.error();
  }
  co_return sent;
}

asio::awaitable<base::Result<FlowCounts>> receive_flow(transport::Connection connection) {
  auto stream = co_await connection.accept_uni();
  if (!stream) {
    co_return stream.error();
  }
  FlowCounts got;
  base::Bytes buffer(64 << 10);
  for (;;) {
    auto [error, n] = co_await stream->async_read_some(asio::buffer(buffer), AS_TUPLE);
    for (std::size_t i = 0; i < n; ++i) {
      got.wrong += buffer[i] != flow_byte(got.bytes + i) ? 1 : 0;
    }
    got.bytes += n;
    if (error == asio::error::eof) {
      co_return got;
    }
    if (error) {
      co_return base::Error(error.message());
    }
  }
}

// Waits until the connection sends on a way of `kind`, reading its statistics every few
// milliseconds (a bound for a hung test only, never a timing).
asio::awaitable<bool> await_way_of(transport::Connection connection, transport::PathKind kind) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < give_up) {
    transport::ConnectionStats stats = co_await connection.stats();
    if (stats.current_path() != nullptr && stats.current_path()->kind == kind) {
      co_return true;
    }
    poll.expires_after(std::chrono::milliseconds(5));
    (void)co_await poll.async_wait(AS_TUPLE);
  }
  co_return false;
}

// Waits until the endpoint's own addresses name a relay and the address its router gives it.
asio::awaitable<bool> reachable_through_relay(Endpoint endpoint, NatSide side) {
  transport::TransportAddresses seen = co_await endpoint.addresses();
  for (;;) {
    bool relay = false;
    bool public_address = false;
    for (const transport::TransportAddress& address : seen) {
      relay = relay || std::holds_alternative<transport::RelayUrl>(address);
      const auto* udp = std::get_if<base::SocketAddress>(&address);
      public_address = public_address || (udp && udp->ip == NatTopology::public_address(side));
    }
    if (relay && public_address) {
      co_return true;
    }
    auto changed = co_await endpoint.addresses_changed(seen);
    if (!changed) {
      co_return false;
    }
    seen = std::move(*changed);
  }
}

asio::awaitable<base::Result<transport::testing::ConnectedPair>> connect_by_id(Endpoint dialler,
                                                                               Endpoint server) {
  std::vector<std::string> protocols = {std::string(PROTOCOL)};
  auto dialled = co_await dialler.connect(server.id(), protocols);
  if (!dialled) {
    co_return dialled.error();
  }
  auto incoming = co_await server.accept();
  if (!incoming) {
    co_return incoming.error();
  }
  auto accepted = co_await incoming->established();
  if (!accepted) {
    co_return accepted.error();
  }
  co_return transport::testing::ConnectedPair{*dialled, *accepted};
}

// Two devices that know nothing of each other but their ids and the relay both use, admitted
// by the key their relay map holds for it: one dials the other by id, the connection starts
// through the relay, and a flow runs on it.
class ByIdAcrossNats : public AcrossNats {
protected:
  void SetUp() override {
    AcrossNats::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    relay_ = std::make_unique<OutsideRelay>(topology_);
    ASSERT_TRUE(relay_->ready());
    dialler_ = endpoint_on(host(NatSide::A), NatSide::A, device({}));
    server_ = endpoint_on(host(NatSide::B), NatSide::B, device({std::string(PROTOCOL)}));
    ASSERT_TRUE(dialler_ && server_);
    for (NatSide side : {NatSide::A, NatSide::B}) {
      Endpoint endpoint = side == NatSide::A ? *dialler_ : *server_;
      auto ready = host(side).run(reachable_through_relay(endpoint, side));
      ASSERT_TRUE(ready && *ready) << "the device learns its relay and its public address";
    }
    auto pair = host(NatSide::A).run(connect_by_id(*dialler_, *server_));
    ASSERT_TRUE(pair && *pair) << (pair ? pair->error().chain_text() : "hung");
    pair_ = std::move(**pair);
    // The connection may be direct already when these statistics are read: hole punching
    // takes a few milliseconds here. What came back before it did came through the relay.
    transport::ConnectionStats first = *host(NatSide::A).run(pair_->client.stats());
    const auto relayed = std::ranges::find_if(first.paths, [](const transport::PathStats& path) {
      return path.kind == transport::PathKind::Relay;
    });
    ASSERT_NE(relayed, first.paths.end());
    EXPECT_GT(relayed->rx_packets, 0u)
        << "the handshake came through the relay: the routers let no packet in before both ends "
           "have sent";
    stop_flow_ = std::make_shared<std::atomic<bool>>(false);
    received_ =
        asio::co_spawn(host(NatSide::B).io(), receive_flow(pair_->server), asio::use_future);
    sent_ = asio::co_spawn(host(NatSide::A).io(), send_flow(pair_->client, stop_flow_),
                           asio::use_future);
  }

  void TearDown() override {
    if (dialler_) {
      host(NatSide::A).run(dialler_->close());
    }
    if (server_) {
      host(NatSide::B).run(server_->close());
    }
  }

  EndpointConfig device(std::vector<std::string> protocols) {
    EndpointConfig config;
    config.protocols = std::move(protocols);
    config.lookups = {lookup_};
    transport::RelayConfig entry = transport::relay_config(relay_->url());
    entry.access_key = relay_->key();
    config.relays = transport::RelayMap({entry});
    config.relay_tls = relay_->client_config({}).tls;
    return config;
  }

  bool sends_on(transport::PathKind kind) {
    auto reached = host(NatSide::A).run(await_way_of(pair_->client, kind));
    return reached && *reached;
  }

  // Ends the flow and checks that every byte arrived, in order.
  void flow_arrived_whole() {
    stop_flow_->store(true);
    base::Result<FlowCounts> sent = sent_.get();
    base::Result<FlowCounts> received = received_.get();
    ASSERT_TRUE(sent) << sent.error().chain_text();
    ASSERT_TRUE(received) << received.error().chain_text();
    EXPECT_GT(sent->bytes, 0u);
    EXPECT_EQ(received->bytes, sent->bytes);
    EXPECT_EQ(received->wrong, 0u);
  }

  transport::ConnectionStats stats() { return *host(NatSide::A).run(pair_->client.stats()); }

  std::shared_ptr<SharedLookup> lookup_ = std::make_shared<SharedLookup>();
  std::unique_ptr<OutsideRelay> relay_;
  std::optional<Endpoint> dialler_;
  std::optional<Endpoint> server_;
  std::optional<transport::testing::ConnectedPair> pair_;
  std::shared_ptr<std::atomic<bool>> stop_flow_;
  std::future<base::Result<FlowCounts>> sent_;
  std::future<base::Result<FlowCounts>> received_;
};

TEST_F(ByIdAcrossNats, StartsThroughTheRelayAndMovesToADirectWayLosingNothing) {
  ASSERT_TRUE(sends_on(transport::PathKind::Direct)) << "hole punching found no direct way";
  flow_arrived_whole();
  transport::ConnectionStats after = stats();
  const transport::PathStats* direct = after.current_path();
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->remote.ip, NatTopology::public_address(NatSide::B));
  EXPECT_GT(direct->tx_packets, 0u) << "the flow's last bytes went direct";
  const auto relayed = std::ranges::find_if(after.paths, [](const transport::PathStats& path) {
    return path.kind == transport::PathKind::Relay;
  });
  ASSERT_NE(relayed, after.paths.end());
  EXPECT_EQ(relayed->relay, relay_->url());
  EXPECT_FALSE(relayed->selected);
  EXPECT_GT(relayed->tx_packets, 0u) << "the connection began on the relay";
}

TEST_F(ByIdAcrossNats, UdpBlockedBetweenTheRoutersFallsBackToTheRelayAndComesBack) {
  ASSERT_TRUE(sends_on(transport::PathKind::Direct));
  ASSERT_TRUE(topology_.block_udp_between_routers());
  EXPECT_TRUE(sends_on(transport::PathKind::Relay));
  ASSERT_TRUE(topology_.unblock_udp_between_routers());
  EXPECT_TRUE(sends_on(transport::PathKind::Direct));
  flow_arrived_whole();
}

TEST_F(ByIdAcrossNats, TheRelayStoppingLeavesTheDirectWayRunning) {
  ASSERT_TRUE(sends_on(transport::PathKind::Direct));
  EXPECT_EQ(relay_->stop(), 0);
  // A whole exchange after the relay went, on the way that stays.
  host(NatSide::A).run(pattern_crosses(pair_->client, pair_->server, 1 << 20));
  flow_arrived_whole();
  EXPECT_FALSE(pair_->client.close_reason());
  transport::ConnectionStats after = stats();
  ASSERT_NE(after.current_path(), nullptr);
  EXPECT_EQ(after.current_path()->kind, transport::PathKind::Direct);
}

} // namespace
} // namespace quorvel::relay
