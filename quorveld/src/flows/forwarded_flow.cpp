#include "quorvel/agent/flows/forwarded_flow.h"

#include "quorvel/agent/flows/tcp_flow.h"
#include "quorvel/agent/flows/udp_flow.h"
#include "quorvel/agent/forwarding/machine_lookups.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;

} // namespace

Flows::Flows(asio::any_io_executor executor, Setup setup)
    : setup_(std::move(setup)), total_(base::Permits::create(executor, FLOWS_AT_ONCE)),
      connecting_(base::Permits::create(executor, TCP_FLOWS_AT_ONCE)),
      large_(base::Permits::create(executor, LARGE_BUFFER_FLOWS)) {
  if (!setup_.find_dns_server) {
    setup_.find_dns_server = find_machine_dns_server;
  }
  if (!setup_.copying) {
    setup_.copying = executor;
  }
}

asio::awaitable<std::optional<base::SocketAddress>> Flows::dns_server() {
  {
    const std::lock_guard lock(resolver_mu_);
    if (looked_up_ && setup_.clock.now() - *looked_up_ < DNS_SERVER_KEPT) {
      co_return dns_server_;
    }
  }
  auto lookup = setup_.find_dns_server;
  std::optional<base::SocketAddress> found =
      co_await base::run_blocking(setup_.blocking, std::move(lookup));
  const std::lock_guard lock(resolver_mu_);
  looked_up_ = setup_.clock.now();
  dns_server_ = found;
  co_return found;
}

asio::awaitable<std::optional<base::SocketAddress>> flow_target_address(const ForwardedFlow& flow) {
  if (!flow.to_this_machine) {
    co_return flow.destination;
  }
  co_return co_await flow.flows->dns_server();
}

void refuse_flow_packet(const ForwardedFlow& flow, ip::RefusalKind kind) {
  if (std::optional<base::Bytes> answer = ip::build_refusal(flow.first_packet, kind)) {
    flow.link->send_packet(*answer);
  }
}

ip::RefusalKind refusal_for_error(const boost::system::error_code& error) {
  if (error == asio::error::connection_refused || error == asio::error::connection_reset) {
    return ip::RefusalKind::PortUnreachable;
  }
  if (error == asio::error::network_unreachable) {
    return ip::RefusalKind::NoRoute;
  }
  // Host unreachable, a refused permission, an address not found and everything else.
  return ip::RefusalKind::HostUnreachable;
}

bool flow_leads_to_this_machine(const ForwardedFlow& flow, const base::IpAddress& local) {
  if (flow.to_this_machine) {
    return false;
  }
  return is_this_machine_address(flow.flows->forwarder(), local, flow.destination.ip);
}

asio::awaitable<void> wait_until_flow_disallowed(const ForwardedFlow& flow) {
  co_await wait_until_unreachable(flow.flows->trust(), flow.peer, flow.destination,
                                  flow.to_this_machine);
}

asio::awaitable<void> refresh_public_addresses(std::shared_ptr<Forwarder> forwarder,
                                               base::Clock& clock, ReadOwnAddresses read) {
  // A stop ends the refresh at its wait, never by an exception, which would end the pump beside
  // it as a failure: the read is a hop to the endpoint's strand, which takes no stop, so the
  // refresh looks for one after it.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    const transport::TransportAddresses addresses = co_await read();
    if (co_await base::stop_was_requested()) {
      co_return;
    }
    std::vector<base::IpAddress> ips;
    for (const transport::TransportAddress& address : addresses) {
      if (const auto* socket = std::get_if<base::SocketAddress>(&address)) {
        ips.push_back(socket->ip);
      }
    }
    forwarder->set_public_addresses(std::move(ips));
    if (!co_await clock.wait_for(PUBLIC_ADDRESSES_REFRESH)) {
      co_return;
    }
  }
}

asio::awaitable<void> run_forwarded_flow(ForwardedFlow flow) {
  switch (flow.transport) {
  case FlowTransport::Tcp:
    co_await run_tcp_flow(std::move(flow));
    co_return;
  case FlowTransport::Udp:
    co_await run_udp_flow(std::move(flow));
    co_return;
  }
}

} // namespace quorvel::agent
