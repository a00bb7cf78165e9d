// The time from `connect` by endpoint id to the connection's first direct way, between two
// hosts behind NAT routers of their own with a relay on the network between them
// (NatTopology): the connection starts through the relay, both ends send each other their
// candidates through it and punch holes in their routers, and the connection moves to the
// direct way once it answers. Each iteration is one fresh pair of endpoints that already know
// their relay and their public addresses; its time (real time, from the call of `connect`)
// ends when the dialler's statistics show the direct way in use, read every millisecond.
// connect_ms is the part until the handshake completed through the relay, answerer_direct_ms
// the time until the answering end sent on the direct way.
//
// Needs root for the network namespaces; without it the benchmark reports why and skips.

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/operations/as_tuple.h"
#include "quorvel/transport/relay/relay_map.h"
#include "quorvel/transport/relay/server/relay_server.h"
#include "quorvel/transport/testing/io_thread.h"
#include "quorvel/transport/testing/nat_topology.h"
#include "quorvel/transport/testing/netns.h"

#include "stream_transfer.h"

#include "quorvel/crypto/init.h"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::transport {
namespace {

namespace asio = boost::asio;
using bench::PROTOCOL;
using testing::close_endpoint;
using testing::NamespaceThread;
using testing::NatSide;
using testing::NatTopology;

constexpr std::uint16_t RELAY_PORT = 8080;
constexpr std::uint16_t DISCOVERY_PORT = 7842;

// What the endpoints publish of themselves, where the other finds it.
class SharedLookup final : public AddressLookup {
public:
  asio::awaitable<base::Result<TransportAddresses>> resolve(EndpointId id) override {
    return known_.resolve(id);
  }
  asio::awaitable<base::Result<void>> publish(const SecretKey& key,
                                              TransportAddresses addresses) override {
    known_.add(key.public_id(), addresses);
    co_return base::ok();
  }
  std::string_view describe() const override { return "shared"; }

private:
  MemoryLookup known_;
};

// Until the endpoint's own addresses name a relay and its router's address.
asio::awaitable<bool> reachable_through_relay(Endpoint endpoint, NatSide side) {
  TransportAddresses seen = co_await endpoint.addresses();
  for (;;) {
    bool relay = false;
    bool public_address = false;
    for (const TransportAddress& address : seen) {
      relay = relay || std::holds_alternative<RelayUrl>(address);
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

using Instant = std::chrono::steady_clock::time_point;

// When the connection first sends on a direct way, its statistics read every millisecond.
asio::awaitable<base::Result<Instant>> direct_at(Connection connection, Instant start) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    ConnectionStats stats = co_await connection.stats();
    if (stats.current_path() != nullptr && stats.current_path()->kind == PathKind::Direct) {
      co_return std::chrono::steady_clock::now();
    }
    if (connection.close_reason() ||
        std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
      co_return base::Error("no direct way before the connection ended or 30 s passed");
    }
    poll.expires_after(std::chrono::milliseconds(1));
    (void)co_await poll.async_wait(AS_TUPLE);
  }
}

struct Dialled {
  Instant connected;
  Instant direct;
};

asio::awaitable<base::Result<Dialled>> connect_until_direct(Endpoint dialler, EndpointId peer,
                                                            Instant start) {
  std::vector<std::string> protocols = {PROTOCOL};
  auto dialled = co_await dialler.connect(peer, protocols);
  if (!dialled) {
    co_return dialled.error();
  }
  Dialled at{std::chrono::steady_clock::now(), {}};
  auto direct = co_await direct_at(*dialled, start);
  if (!direct) {
    co_return direct.error();
  }
  at.direct = *direct;
  co_return at;
}

// The answering end: the connection (kept until the dialler is done) and when it went direct.
struct Answered {
  std::optional<Connection> connection;
  Instant direct;
};

asio::awaitable<base::Result<Answered>> accept_until_direct(Endpoint server, Instant start) {
  auto incoming = co_await server.accept();
  if (!incoming) {
    co_return incoming.error();
  }
  auto connection = co_await incoming->established();
  if (!connection) {
    co_return connection.error();
  }
  auto direct = co_await direct_at(*connection, start);
  if (!direct) {
    co_return direct.error();
  }
  co_return Answered{std::move(*connection), *direct};
}

double milliseconds(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::optional<Endpoint> endpoint_on(NamespaceThread& host, NatSide side, EndpointConfig config) {
  config.bind = {{NatTopology::host_address(side), 0}};
  auto made = host.call(
      [&] { return Endpoint::bind(host.executor(), *SecretKey::generate(), std::move(config)); });
  if (!made) {
    return std::nullopt;
  }
  return std::move(*made);
}

void BM_TimeToDirectAcrossNats(benchmark::State& state) {
  (void)crypto::init_crypto();
  NatTopology topology;
  if (!topology.available()) {
    state.SkipWithError(topology.unavailable_reason().c_str());
    return;
  }
  NamespaceThread outside(topology.outside());
  NamespaceThread host_a(topology.host(NatSide::A));
  NamespaceThread host_b(topology.host(NatSide::B));
  if (!outside.joined() || !host_a.joined() || !host_b.joined()) {
    state.SkipWithError("cannot join the namespaces");
    return;
  }
  auto relay = outside.call([&] {
    RelayServerConfig config;
    config.http_bind = base::SocketAddress{NatTopology::outside_address(), RELAY_PORT};
    config.discovery_bind = base::SocketAddress{NatTopology::outside_address(), DISCOVERY_PORT};
    return RelayServer::start(outside.executor(), std::move(config));
  });
  if (!relay) {
    state.SkipWithError("the relay did not start");
    return;
  }
  auto url = RelayUrl::parse(
      fmt::format("http://{}:{}/", NatTopology::outside_address().to_string(), RELAY_PORT));
  RelayConfig entry = relay_config(*url);
  entry.quic.port = DISCOVERY_PORT;

  double connected_ms = 0;
  double answerer_ms = 0;
  for (auto _ : state) {
    auto lookup = std::make_shared<SharedLookup>();
    EndpointConfig config;
    config.lookups = {lookup};
    config.relays = RelayMap({entry});
    auto dialler = endpoint_on(host_a, NatSide::A, config);
    config.protocols = {PROTOCOL};
    config.relays = RelayMap({entry});
    auto server = endpoint_on(host_b, NatSide::B, config);
    if (!dialler || !server) {
      state.SkipWithError("binding the endpoints");
      return;
    }
    if (!*host_a.run(reachable_through_relay(*dialler, NatSide::A)) ||
        !*host_b.run(reachable_through_relay(*server, NatSide::B))) {
      state.SkipWithError("the endpoints did not learn their relay and public addresses");
      return;
    }
    const Instant start = std::chrono::steady_clock::now();
    auto answered =
        asio::co_spawn(host_b.io(), accept_until_direct(*server, start), asio::use_future);
    auto dialled = host_a.run(connect_until_direct(*dialler, server->id(), start));
    if (!dialled || !*dialled) {
      host_b.run(close_endpoint(*server)); // ends the accept
    }
    base::Result<Answered> answer = answered.get();
    host_a.run(close_endpoint(*dialler));
    host_b.run(close_endpoint(*server));
    if (!dialled || !*dialled || !answer) {
      state.SkipWithError(!dialled    ? "hung"
                          : !*dialled ? dialled->error().chain_text().c_str()
                                      : answer.error().chain_text().c_str());
      return;
    }
    state.SetIterationTime(milliseconds(start, (*dialled)->direct) / 1000);
    connected_ms += milliseconds(start, (*dialled)->connected);
    answerer_ms += milliseconds(start, answer->direct);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["connect_ms"] = connected_ms / iterations;
  state.counters["answerer_direct_ms"] = answerer_ms / iterations;
  (void)outside.run((*relay)->shutdown());
}
BENCHMARK(BM_TimeToDirectAcrossNats)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
} // namespace quorvel::transport
