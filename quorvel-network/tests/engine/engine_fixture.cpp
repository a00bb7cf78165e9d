/*
 * Stands in for what surrounds an engine: peers, connector and adapter. A scripted connection
 * passes datagrams and link ends to its reader through one channel, so they arrive in the order
 * the test queued them, and the connector looks up each peer's outcome in a plan. The fixture
 * shares its queue and watch values with the engine and, in place of a main loop, alternates
 * between polling the context and handing over events. Coroutines move only while the context is
 * polled, so a test has to settle before it looks at results.
 */
#include "engine_fixture.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <iterator>

namespace quorvel::network::testing {

crypto::EndpointId new_endpoint_id() {
  return crypto::EndpointId(crypto::Ed25519SecretKey::generate().value().public_key());
}

// Waits for one queued item per call. A failed receive is reported as an ended link, so the reader
// needs no separate error path.
asio::awaitable<std::variant<std::vector<base::Bytes>, LinkEnd>> FakeConnection::read_datagrams() {
  auto [error, item] = co_await inbox_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return LinkEnd{std::nullopt, "gone"};
  }
  if (auto* end = std::get_if<LinkEnd>(&item)) {
    co_return std::move(*end);
  }
  std::vector<base::Bytes> one;
  one.push_back(std::get<base::Bytes>(std::move(item)));
  co_return std::move(one);
}

void FakeConnection::close(std::uint64_t code, std::string_view reason) {
  // The first close wins: later codes and reasons are ignored. The queued end wakes a waiting
  // reader, after any datagrams queued before it.
  if (!closed) {
    closed.emplace(code, std::string(reason));
    (void)inbox_.try_send(boost::system::error_code(), LinkEnd{std::nullopt, "closed here"});
  }
}

void FakeConnection::receive(base::Bytes datagram) {
  (void)inbox_.try_send(boost::system::error_code(), std::move(datagram));
}

void FakeConnection::end(LinkEnd end) {
  (void)inbox_.try_send(boost::system::error_code(), std::move(end));
}

asio::awaitable<base::Result<std::shared_ptr<PeerConnection>>>
FakeConnector::connect(crypto::EndpointId peer) {
  // Noted before the outcome is chosen, so failed and hanging attempts count too, and a repeated
  // attempt adds another entry.
  asked.push_back(peer);
  const Plan plan = plans.contains(peer) ? plans.at(peer) : Plan::Connect;
  switch (plan) {
  case Plan::Connect: {
    auto connection = std::make_shared<FakeConnection>(executor_);
    // A second connection to the same peer replaces the first one here.
    made[peer] = connection;
    co_return std::shared_ptr<PeerConnection>(connection);
  }
  case Plan::Fail:
    co_return base::Error("the way is blocked");
  case Plan::Refuse:
    co_return base::Error("closed by the other endpoint: no rule (code 403)");
  // Waits on the manual clock, so the attempt stays pending until the test advances 24 hours.
  case Plan::Hang:
    (void)co_await clock_.wait_for(std::chrono::hours(24));
    co_return base::Error("never");
  }
  // The cases above return for each enumerator; this covers any other value, since a coroutine
  // with this result must not run off its end.
  co_return base::Error("never");
}

EngineFixture::EngineFixture()
    : connector(std::make_shared<FakeConnector>(io.get_executor(), clock)),
      outgoing(std::make_shared<ip::OutgoingQueue>(io.get_executor(), 4096)),
      subnet_switch(std::make_shared<base::WatchValue<SubnetsChoice>>(SubnetsChoice::On)),
      exit_setting(std::make_shared<base::WatchValue<ExitSettings>>()),
      relay_addresses(std::make_shared<RelayAddressesWatch>(std::vector<base::IpAddress>{})),
      rules_view(std::make_shared<base::WatchValue<RulesView>>()) {
  map.ranges.v4 = *ip::testing::address("100.96.16.0").v4();
  map.ranges.v6 = *ip::testing::address("fd7a:115c:a1e0::").v6();
  map.label = "office";
  auto peer = [](crypto::EndpointId id, std::string name, const char* v4, proto::PortRanges ports) {
    return proto::Peer{id, std::move(name), *ip::testing::address(v4).v4(), std::move(ports),
                       false};
  };
  map.me = peer(me, "laptop", ME, {});
  map.peers = {peer(a, "alpha", A_V4, {{22, 22}, {53, 53}}), peer(b, "beta", B_V4, {}),
               peer(m1, "gateway-one", M1_V4, {}), peer(m2, "Gateway-Two", "100.96.16.11", {})};

  engine.clock = &clock;
  engine.self = me;
  engine.connector = connector;
  engine.local_sockets = {{ip::testing::address("0.0.0.0"), 41641},
                          {ip::testing::address("::"), 41642}};
  engine.map = map;
  // Shared pointers: setting the fixture's own member is what the engine then sees.
  engine.subnet_switch = subnet_switch;
  engine.exit_setting = exit_setting;
  engine.relay_addresses = relay_addresses;
  engine.rules_view = rules_view;
  engine.routed_networks = std::make_shared<base::WatchValue<std::vector<proto::Subnet>>>();
  engine.exit_request = std::make_shared<base::WatchValue<ip::ExitSetting>>();
  engine.route_state = std::make_shared<base::WatchValue<RouteState>>();
  engine.exit_status = std::make_shared<base::WatchValue<std::optional<ExitStatus>>>();
  engine.idle_time = std::chrono::seconds(300);
  engine.adapter.gate = std::make_shared<ip::PacketGate>();
  // The gate leads to the queue that `to_adapter` drains.
  engine.adapter.gate->open = ip::PacketGate::Open{outgoing, true, map.ranges.v4, map.ranges.v4};
  engine.adapter.watches.status =
      std::make_shared<base::WatchValue<ip::NetLinkStatus>>(std::string("not yet"));
  engine.adapter.watches.list =
      std::make_shared<base::WatchValue<std::vector<ip::NetworkOutcome>>>();
  engine.adapter.watches.record =
      std::make_shared<base::WatchValue<std::optional<ip::NetReply::ExitStatus>>>();
  engine.tasks = std::make_shared<base::StopSource>(io.get_executor());
  engine.inbox = std::make_shared<EngineInbox>();
}

EngineFixture::~EngineFixture() {
  engine.peers.clear();
  io.stop();
}

// Handling an event can make new work ready, hence another round; the first poll that leaves the
// inbox empty ends it. The cap of 100 stops events that keep causing each other. Inputs that are
// not events are taken out and dropped.
void EngineFixture::settle() {
  for (int round = 0; round < 100; ++round) {
    io.poll();
    io.restart();
    std::deque<EngineInput> inputs = engine.inbox->take_all();
    if (inputs.empty()) {
      return;
    }
    for (EngineInput& input : inputs) {
      if (auto* event = std::get_if<EngineEvent>(&input)) {
        handle_engine_event(engine, std::move(*event));
      }
    }
  }
}

std::vector<base::Bytes> EngineFixture::to_adapter() {
  std::vector<base::Bytes> packets;
  // The callback does the work and the loop body stays empty: `try_receive` returns false once
  // nothing is queued. Runs are flattened in order.
  while (outgoing->try_receive([&](boost::system::error_code, ip::OutgoingItem item) {
    if (auto* packet = std::get_if<ip::Packet>(&item)) {
      packets.push_back(std::move(packet->bytes));
    } else if (auto* run = std::get_if<ip::PacketRun>(&item)) {
      std::ranges::move(run->packets, std::back_inserter(packets));
    }
  })) {
  }
  return packets;
}

std::string EngineFixture::v6_of(const crypto::EndpointId& id) const {
  return base::IpAddress(proto::private_ipv6_address(map.ranges, id)).to_string();
}

} // namespace quorvel::network::testing
