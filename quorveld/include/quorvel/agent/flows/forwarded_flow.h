#pragma once
// A forwarded flow: one conversation of a peer (one transport, one source and destination
// address and port) that this machine carries onto a real socket of its own, into a subnet it
// offers or, as the peer's exit, to the internet. What every flow shares is here: its record,
// the address its socket connects to (an exit user's DNS to this machine goes to the
// machine's own DNS server), its refusals, and the watch of the peer's rights.

#include "quorvel/agent/flows/kernel_tcp.h"
#include "quorvel/agent/forwarding/subnet_forwarder.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/transport/addresses/transport_address.h"

#include "quorvel/ip/packets/refusal.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/permits.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace quorvel::agent {

// A computer that browses through its exit opens a new conversation for nearly every name it
// looks up (a UDP flow lives 180 s) and holds hundreds of TCP connections; the kernel's TCP and
// sockets carry far more than that. The machine takes two such computers at their limits.
inline constexpr std::size_t FLOWS_OF_ONE_PEER = 4096;
inline constexpr std::size_t TCP_FLOWS_OF_ONE_PEER = 1024;
inline constexpr std::size_t FLOWS_AT_ONCE = 2 * FLOWS_OF_ONE_PEER;
inline constexpr std::size_t TCP_FLOWS_AT_ONCE = 2 * TCP_FLOWS_OF_ONE_PEER;
inline constexpr std::size_t LARGE_BUFFER_FLOWS = 64;
// How often the machine's public addresses are read again from its node.
inline constexpr std::chrono::seconds PUBLIC_ADDRESSES_REFRESH{10};
// How long the machine's DNS server is taken as last looked up.
inline constexpr std::chrono::seconds DNS_SERVER_KEPT{60};

// Where a flow's packets to its peer go: the peer's current packet link, if it has one.
class FlowPeerLink {
public:
  virtual ~FlowPeerLink() = default;
  // Sends one IP packet to the peer; dropped when there is no link now. Called where the
  // flows run, which for the packet state's links is the state's executor.
  virtual void send_packet(base::ByteView packet) = 0;
  // Sends packets in their order, as `send_packet` does each; a link that can takes them in one
  // go.
  virtual void send_packets(std::span<const base::ByteView> packets) {
    for (const base::ByteView packet : packets) {
      send_packet(packet);
    }
  }
  // The link's free space for datagrams, in bytes; none without a link.
  virtual std::optional<std::size_t> free_datagram_space() const = 0;
};

// What a peer's conversations through this machine moved, counted by their flows.
struct FlowTraffic {
  std::atomic<std::uint64_t> conversations{0};
  // Bytes written to the destination.
  std::atomic<std::uint64_t> received{0};
  // Bytes read from the destination.
  std::atomic<std::uint64_t> sent{0};
};

// The later packets of a flow's conversation, in order; closed when the conversation is
// dropped.
using FlowPackets =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, base::Bytes)>;

// What all flows of the machine share: the limits, the caches, the rights and the kernel's TCP.
class Flows {
public:
  struct Setup {
    std::shared_ptr<const Trust> trust;
    std::shared_ptr<Forwarder> forwarder;
    base::Clock& clock;
    // Where the DNS server lookup runs.
    boost::asio::any_io_executor blocking;
    // The namespace forwarded TCP is answered in; none where this agent cannot make it.
    std::shared_ptr<KernelTcp> kernel_tcp;
    // The machine's DNS server; `find_machine_dns_server` unless a test gives another.
    std::function<std::optional<base::SocketAddress>()> find_dns_server;
    // Where a forwarded TCP conversation's bytes are copied between its two sockets once both
    // are connected; none: where the flows run. The machine agent gives a loop of its own, so
    // that the copying and the private network's packets share no thread.
    boost::asio::any_io_executor copying;
  };

  // Limits' permits complete on `executor`.
  Flows(boost::asio::any_io_executor executor, Setup setup);

  const std::shared_ptr<const Trust>& trust() const { return setup_.trust; }
  const Forwarder& forwarder() const { return *setup_.forwarder; }
  base::Clock& clock() const { return setup_.clock; }
  const std::shared_ptr<KernelTcp>& kernel_tcp() const { return setup_.kernel_tcp; }
  const boost::asio::any_io_executor& copying() const { return setup_.copying; }

  const std::shared_ptr<base::Permits>& total() const { return total_; }
  const std::shared_ptr<base::Permits>& connecting() const { return connecting_; }
  const std::shared_ptr<base::Permits>& large() const { return large_; }

  // The machine's DNS server: looked up again (off the event loop) once the last lookup is
  // 60 s old.
  boost::asio::awaitable<std::optional<base::SocketAddress>> dns_server();

private:
  Setup setup_;
  std::shared_ptr<base::Permits> total_;
  std::shared_ptr<base::Permits> connecting_;
  std::shared_ptr<base::Permits> large_;
  std::mutex resolver_mu_;
  std::optional<base::Clock::time_point> looked_up_; // guarded by resolver_mu_
  std::optional<base::SocketAddress> dns_server_;    // guarded by resolver_mu_
};

enum class FlowTransport : std::uint8_t { Tcp, Udp };

// The record a flow's task owns.
struct ForwardedFlow {
  std::shared_ptr<Flows> flows;
  FlowTransport transport = FlowTransport::Udp;
  // The packet that opened the conversation.
  base::Bytes first_packet;
  std::shared_ptr<FlowPackets> packets;
  std::shared_ptr<FlowPeerLink> link;
  std::shared_ptr<FlowTraffic> traffic;
  crypto::EndpointId peer;
  // The peer's end, as its packets carry it, and the end it addressed.
  base::SocketAddress source;
  base::SocketAddress destination;
  // Addressed to this machine's own private address: an exit user's DNS, carried to the
  // machine's DNS server.
  bool to_this_machine = false;
  // The limits' permits the conversation holds while it lives.
  std::vector<base::Permit> permits;
};

// The address the flow's socket connects to; none when it is the machine's DNS server and
// the machine has none.
boost::asio::awaitable<std::optional<base::SocketAddress>>
flow_target_address(const ForwardedFlow& flow);

// Answers the flow's first packet with the refusal of `kind`, when it takes an answer.
void refuse_flow_packet(const ForwardedFlow& flow, ip::RefusalKind kind);

// The refusal that tells the peer why a connection to the destination failed.
ip::RefusalKind refusal_for_error(const boost::system::error_code& error);

// Whether the flow's socket, whose own address is `local`, reached this machine itself.
bool flow_leads_to_this_machine(const ForwardedFlow& flow, const base::IpAddress& local);

// Completes once the peer may no longer reach the flow's destination through this machine.
boost::asio::awaitable<void> wait_until_flow_disallowed(const ForwardedFlow& flow);

// The addresses the machine's node is reachable at now.
using ReadOwnAddresses = std::function<boost::asio::awaitable<transport::TransportAddresses>()>;

// Keeps the forwarder's public addresses those of `read` (the IP addresses, without ports),
// read at once and then every PUBLIC_ADDRESSES_REFRESH, until cancelled.
boost::asio::awaitable<void> refresh_public_addresses(std::shared_ptr<Forwarder> forwarder,
                                                      base::Clock& clock, ReadOwnAddresses read);

// Runs the flow until it ends; never fails outward.
boost::asio::awaitable<void> run_forwarded_flow(ForwardedFlow flow);

} // namespace quorvel::agent
