#include "quorvel/agent/serving/private_network.h"

#include "quorvel/agent/flows/forwarded_flow.h"
#include "quorvel/agent/flows/kernel_tcp.h"
#include "quorvel/agent/forwarding/machine_lookups.h"
#include "quorvel/agent/packets/machine_links.h"
#include "quorvel/agent/packets/packet_pump.h"

#include "quorvel/mesh/network_map/network_map_watch.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;

// On the packets' executor: the kernel's TCP hands its packets to the peers' links there.
asio::awaitable<base::Result<void>> run_kernel_tcp(std::shared_ptr<KernelTcp> kernel,
                                                   asio::any_io_executor packets) {
  asio::awaitable<void> running = kernel->run();
  co_await asio::co_spawn(packets, std::move(running), asio::use_awaitable);
  co_return base::ok();
}

asio::awaitable<base::Result<void>> pump_packets(PacketPumpSetup setup) {
  co_await run_packet_pump(std::move(setup));
  co_return base::ok();
}

} // namespace

asio::awaitable<std::shared_ptr<Packets>> start_private_network(PrivateNetworkSetup setup,
                                                                base::StopSource& tasks) {
  const asio::any_io_executor executor = setup.node.runtime.executor;
  // The one owner of the packet state, its links and the forwarded flows (packet_state.h).
  const asio::any_io_executor packets = base::task_executor(executor);
  base::Clock& clock = *setup.node.runtime.clock;
  // A per-user agent cannot make the namespace; its forwarded TCP is refused, and says why once.
  auto open_kernel = [packets] {
    return KernelTcp::open(packets);
  };
  base::Result<std::shared_ptr<KernelTcp>> kernel =
      co_await base::run_blocking(setup.blocking, std::move(open_kernel));
  std::shared_ptr<KernelTcp> kernel_tcp;
  if (kernel) {
    kernel_tcp = std::move(*kernel);
    tasks.spawn("answering forwarded TCP", run_kernel_tcp(kernel_tcp, packets));
  } else {
    base::log::Logger(std::string(PACKETS_TARGET))
        .debug("no namespace for forwarded TCP: {}", kernel.error().chain_text());
  }
  auto flows = std::make_shared<Flows>(
      packets, Flows::Setup{setup.agent.trust, setup.forwarder, clock, setup.blocking,
                            std::move(kernel_tcp), find_machine_dns_server, setup.copying});
  // The agent serves no adapter of its own: its watch never says that it serves the network.
  mesh::NetworkMapWatch map = mesh::start_network_map_watch(setup.node, setup.control, nullptr,
                                                            setup.state_folder, setup.keeper);
  auto state = std::make_shared<PacketState>(
      PacketState::Setup{setup.agent.trust, setup.agent.audit, std::move(flows), clock, packets,
                         setup.node.endpoint.id(), setup.own_addresses,
                         machine_link_starter(setup.node, setup.key), map.map});
  PacketPumpSetup pump;
  pump.state = state;
  pump.read_network = [keeper = setup.keeper, trust = setup.agent.trust,
                       own = setup.node.endpoint.id()] {
    return network_info_of(*keeper, *trust, own);
  };
  pump.forwarder = setup.forwarder;
  pump.clock = &clock;
  pump.net_pipe = setup.net_pipe;
  for (const base::SocketAddress& address : setup.node.endpoint.local_addresses()) {
    pump.listening_ports.push_back(address.port);
  }
  pump.read_own_addresses = [endpoint = setup.node.endpoint]() {
    return endpoint.addresses();
  };
  tasks.spawn("carrying the private network's packets", pump_packets(std::move(pump)));
  tasks.spawn("following the map of the network", std::move(map.task));
  co_return std::make_shared<Packets>(std::move(setup.agent), std::move(state));
}

} // namespace quorvel::agent
