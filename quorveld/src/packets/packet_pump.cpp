/*
 * Carries packets between the local network adapter, reached through the network service's pipe,
 * and the shared packet state. Packets from the adapter arrive in runs on a channel and are handed
 * to the state for routing; packets for the adapter leave through a sink that is set while the
 * link works. Beside this, loops follow the link status, the trust rules and the network map,
 * sweep the tables and refresh the public addresses. They share one Pump without locking, because
 * they all run on the executor of the state's owner. Teardown clears the sink, then closes the
 * adapter value and the channel.
 */
#include "quorvel/agent/packets/packet_pump.h"

#include "quorvel/ip/pipes/net_pipe_link.h"

#include "quorvel/base/log.h"
#include "quorvel/base/overloaded.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The mask in refresh_own_networks keeps the same length by hand: 8 + 8 + 4 bits. A change here
// has to be made there too.
constexpr std::uint8_t IPV4_BLOCK_BITS = 20;
constexpr std::uint8_t IPV6_PREFIX_BITS = 48;

const base::log::Logger& pump_logger() {
  static const base::log::Logger logger(std::string{PACKETS_TARGET});
  return logger;
}

// What the pump shares between its loops.
struct Pump {
  PacketPumpSetup setup;
  // The link reads the wanted adapter from here. nullopt asks for no adapter.
  std::shared_ptr<base::WatchValue<ip::AdapterValue>> adapter;
  std::shared_ptr<ip::IncomingPackets> incoming;
  ip::NetPipeLink link;
  // The network service's link works: its last report is a status, not a failure.
  bool link_works = false;
  // The /20 the adapter carries, as the network service reports it.
  std::optional<base::Ipv4Address> helper_address;

  // The own networks that exit users may not reach through this machine.
  void refresh_own_networks() const {
    std::vector<proto::Subnet> networks;
    if (const std::optional<PrivateNetworkInfo> network = setup.state->network()) {
      networks.push_back({network->ipv4_block, IPV4_BLOCK_BITS});
      networks.push_back({network->ipv6_prefix, IPV6_PREFIX_BITS});
    }
    if (helper_address) {
      base::Ipv4Address block = *helper_address;
      block.octets[2] &= 0xF0;
      block.octets[3] = 0;
      networks.push_back({block, IPV4_BLOCK_BITS});
    }
    setup.forwarder->set_own_networks(std::move(networks));
  }

  // The rules changed: the address plan, the adapter asked for, and who may still be here.
  void follow_rules() {
    PacketState& state = *setup.state;
    std::optional<PrivateNetworkInfo> network = setup.read_network();
    // The plan is compared first, so a rules change that leaves the network as it was does not set
    // the adapter value again.
    if (network != state.network()) {
      adapter->set(network ? ip::AdapterValue(adapter_plan_of(*network)) : std::nullopt);
      state.apply_network_info(std::move(network));
    }
    // Peers are judged after the new network is in place, because the revocation also rebuilds the
    // destinations from it.
    state.revoke_unallowed_peers();
    // A machine's host number comes with its grant.
    state.refresh_peer_addresses();
    refresh_own_networks();
    state.publish_own_addresses(link_works);
  }

  void follow_status(const ip::NetLinkStatus& status) {
    PacketState& state = *setup.state;
    // Remembered so that the sink and the peers are touched on a change between working and
    // failed, not on each repeated report.
    const bool was_working = link_works;
    std::visit(base::Overloaded{
                   [&](const std::string& failure) {
                     pump_logger().warn(fmt::runtime(PRIVATE_NETWORK_NOTE), failure);
                     link_works = false;
                     helper_address.reset();
                   },
                   [&](const ip::NetReply::Status& report) {
                     // Problems inside a status report are logged, yet the link still counts as
                     // working.
                     for (const std::string& problem : report.problems) {
                       pump_logger().warn(fmt::runtime(PRIVATE_NETWORK_NOTE), problem);
                     }
                     link_works = true;
                     helper_address = report.ipv4_range;
                   },
               },
               status);
    refresh_own_networks();
    state.set_helper_address(helper_address);
    if (link_works && !was_working) {
      // The lambda holds its own copy of the link and no reference to the pump, so the state can
      // keep the sink without depending on this object's lifetime.
      state.set_packet_sink([link = this->link](base::Bytes packet) {
        ip::send_packet_to_net_pipe(link, std::move(packet));
      });
    } else if (!link_works && was_working) {
      // The sink goes first, so that the state's view already shows no way to the adapter when
      // peers are closed.
      state.set_packet_sink(nullptr);
      state.close_peers_without_rights();
    }
    state.publish_own_addresses(link_works);
  }
};

asio::awaitable<void> carry_adapter_packets(Pump& pump) {
  const auto route = [&pump](const std::vector<base::Bytes>& packets) {
    for (const base::Bytes& packet : packets) {
      pump.setup.state->route_adapter_packet(packet);
    }
  };
  for (;;) {
    // as_tuple turns a closed or cancelled channel into an error value, so the loop ends by
    // returning instead of throwing.
    auto [error, packets] =
        co_await pump.incoming->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return;
    }
    route(packets);
    // The runs that came with it are routed in the same turn, at most a queue's worth so that
    // the pump's other waits get their turns: one resumption per batch, not per run.
    std::size_t routed = 1;
    // The count starts at 1 for the run received above. With a queue of 4 runs, at most 3 more
    // would be taken here. A run that comes with an error is not routed but still counts, which
    // keeps the loop bounded.
    while (routed < ip::INCOMING_RUNS &&
           pump.incoming->try_receive(
               [&](boost::system::error_code waiting_error, std::vector<base::Bytes> waiting) {
                 if (!waiting_error) {
                   route(waiting);
                 }
               })) {
      ++routed;
    }
  }
}

asio::awaitable<void> follow_link_status(Pump& pump) {
  std::uint64_t seen = 0;
  for (;;) {
    auto changed = co_await pump.link.watches.status->changed_since(seen);
    // A closed value ends the loop without being passed on as a status; LetGo does the cleaning
    // up.
    if (!changed || changed->closed) {
      co_return;
    }
    seen = changed->version;
    pump.follow_status(changed->value);
  }
}

asio::awaitable<void> follow_rules(Pump& pump) {
  const std::shared_ptr<const TrustGenerationCell> generation =
      pump.setup.state->trust().generation_cell();
  // The version is read before the first pass over the rules. A change that comes during the pass
  // is then newer than what was seen, and the wait below reports it.
  TrustGenerationCell::Seen seen = generation->current();
  for (;;) {
    pump.follow_rules();
    auto changed = co_await generation->changed_since(seen.version);
    if (!changed || changed->value.closed) {
      co_return;
    }
    seen = std::move(*changed);
  }
}

asio::awaitable<void> sweep_now_and_then(Pump& pump) {
  base::Clock& clock = *pump.setup.clock;
  for (;;) {
    pump.setup.state->sweep_packet_tables(clock.now());
    if (!co_await clock.wait_for(PACKET_SWEEP_INTERVAL)) {
      co_return;
    }
  }
}

} // namespace

// Gives peers new addresses whenever the network map changes. Without a map it returns at once,
// which does not stop the pump, whose other loops go on.
asio::awaitable<void> follow_network_map(std::shared_ptr<PacketState> state) {
  const std::shared_ptr<const mesh::NetworkMapChannel> map = state->network_map();
  if (!map) {
    co_return;
  }
  // The map at hand first: a peer may have linked under an older one before this task ran.
  std::uint64_t seen = 0;
  for (;;) {
    auto changed = co_await map->changed_since(seen);
    if (!changed) {
      co_return;
    }
    seen = changed->version;
    state->refresh_peer_addresses();
    // Checked after the refresh, so the last map before the close is still applied.
    if (changed->closed) {
      co_return;
    }
  }
}

// Gives nullopt until the keeper knows a rules document, and the pump then asks for no adapter.
// The own host number comes from the trust and may be absent, which leaves this machine with an
// IPv6 address alone.
std::optional<PrivateNetworkInfo> network_info_of(const mesh::RulesKeeper& keeper,
                                                  const Trust& trust,
                                                  const crypto::EndpointId& own) {
  const std::shared_ptr<const mesh::Known> known = keeper.known();
  if (!known) {
    return std::nullopt;
  }
  const mesh::Ranges& ranges = known->document.ranges;
  return PrivateNetworkInfo{ranges.v4, ranges.v6, own, trust.own_host()};
}

ip::AdapterPlan adapter_plan_of(const PrivateNetworkInfo& network) {
  const ip::DeviceAddresses own = private_addresses_of(network, network.own, network.own_host);
  return ip::AdapterPlan{network.ipv4_block, network.ipv6_prefix, own.v4, own.v6, false};
}

namespace {

asio::awaitable<void> pump_on_owner(PacketPumpSetup setup) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  base::Clock& clock = *setup.clock;
  // The ports are copied here because setup is moved into the pump further down.
  setup.state->set_dropped_udp_ports(setup.listening_ports);
  auto adapter = std::make_shared<base::WatchValue<ip::AdapterValue>>();
  auto incoming = std::make_shared<ip::IncomingPackets>(executor, ip::INCOMING_RUNS);
  ip::NetPipeLink link = ip::start_net_pipe_link(
      executor, clock, ip::NetLinkTarget{setup.net_pipe, ip::NetCallerRole::Machine}, adapter,
      ip::constant_net_settings(), incoming);
  Pump pump{std::move(setup), adapter, incoming, std::move(link)};
  // However the pump ends, the link lets the adapter go and ends too.
  struct LetGo {
    Pump& pump;
    // let_go is declared after pump, so this runs while the pump's members still exist, also when
    // a loop throws. The sink is cleared before the adapter is given up, so the state stops
    // sending first. nullopt is set before the close, so that it is the last value left in the
    // watch.
    ~LetGo() {
      pump.setup.state->set_packet_sink(nullptr);
      pump.setup.state->publish_own_addresses(false);
      pump.adapter->set(std::nullopt);
      pump.adapter->close();
      pump.incoming->close();
    }
  } let_go{pump};
  // The && waits for all six: one that returns normally leaves the others running, while an
  // exception in one cancels the rest and ends the pump.
  co_await (carry_adapter_packets(pump) && follow_link_status(pump) && follow_rules(pump) &&
            follow_network_map(pump.setup.state) && sweep_now_and_then(pump) &&
            refresh_public_addresses(pump.setup.forwarder, clock, pump.setup.read_own_addresses));
}

} // namespace

asio::awaitable<void> run_packet_pump(PacketPumpSetup setup) {
  // Every part of the pump works on the packet state: it runs where the state's owner runs.
  const asio::any_io_executor owner = setup.state->executor();
  // The executor had to be read before this move. The coroutine takes setup by value, so its frame
  // owns it, and its body does not start until co_spawn runs it on the owner.
  asio::awaitable<void> pumping = pump_on_owner(std::move(setup));
  co_await asio::co_spawn(owner, std::move(pumping), asio::use_awaitable);
}

} // namespace quorvel::agent
