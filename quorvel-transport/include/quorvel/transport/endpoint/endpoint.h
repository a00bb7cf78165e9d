#pragma once
// A QUIC endpoint: bound UDP sockets, one secret key, and the protocol ids it serves.
//
// Connections are made to an endpoint id at one or more UDP addresses and with a list of
// protocol ids in preference order; the TLS handshake checks that the peer holds the key of
// that id and settles on the first offered protocol the peer serves. Incoming connections
// are offered to `accept` once their handshake completed; an id the endpoint does not serve
// is refused during the handshake.
//
// Packets go through a layer of our own below QUIC: the QUIC library sees one fixed path
// per connection, and the connection's way selector picks the real way (a UDP address of
// the peer through one of the sockets) each packet takes, so that a change of way never
// disturbs the connection. Everything of an endpoint runs on one strand, without locks on
// the packet path.
//
// `Endpoint` is a shared handle; copies refer to the same endpoint. It keeps running until
// `close`.

#include "quorvel/transport/addresses/transport_address.h"
#include "quorvel/transport/dns/resolver.h"
#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/lookup/address_lookup.h"
#include "quorvel/transport/net_report/net_report.h"
#include "quorvel/transport/paths/packet_socket.h"
#include "quorvel/transport/paths/port_mapping.h"
#include "quorvel/transport/relay/relay_map.h"
#include "quorvel/transport/relay/relay_tls.h"
#include "quorvel/transport/settings/settings.h"

#include "quorvel/sys/udp_socket.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::transport {

class Endpoint;

namespace detail {
class EndpointCore;
class ConnectionRef;
// A handle to the endpoint of `core`, for the endpoint's own tasks that use its public face.
Endpoint endpoint_of(std::shared_ptr<EndpointCore> core);
} // namespace detail

// Asking the local network's router to forward a public port to each of the endpoint's IPv4
// sockets (port_mapping.h).
struct EndpointPortMapping {
  // Runs the protocol libraries' blocking calls: an executor of the program's blocking pool.
  boost::asio::any_io_executor blocking;
  // How to map; each socket's own port replaces `local_port`, and a null clock is the
  // endpoint's.
  PortMappingConfig mapping;
};

struct EndpointConfig {
  // Protocol ids served to incoming connections, each 1 to 255 bytes. Empty: the endpoint
  // only dials out and ignores incoming handshakes.
  std::vector<std::string> protocols;
  // Addresses to bind, one socket each; port 0 takes any free port.
  std::vector<sys::SocketAddress> bind = {
      {sys::IpAddress::unspecified(sys::IpFamily::V4), 0},
      {sys::IpAddress::unspecified(sys::IpFamily::V6), 0},
  };
  TransportSettings transport;
  KeyExchangeGroups groups;
  // The clock for every timer and for the QUIC library's timestamps; it must outlive the
  // endpoint. Null: the system clock.
  base::Clock* clock = nullptr;
  // Where `connect` by endpoint id alone looks the peer's addresses up, asked in this order;
  // shared with whoever fills them (a memory lookup the program adds addresses to, say).
  std::vector<std::shared_ptr<AddressLookup>> lookups;
  // The relays the endpoint keeps a session with, one per entry, each admitted with its
  // entry's access key. The running endpoint follows the table: an entry added starts a
  // session, an entry removed ends it, a changed access key starts it again. A copy of the
  // caller's handle, so the caller changes the table the endpoint follows. Relays that peers'
  // addresses name get sessions on demand too, without a key.
  RelayMap relays = RelayMap();
  // Looks the relays' host names up. Null: only relays named by an address literal are
  // reached.
  std::shared_ptr<Resolver> resolver;
  // TLS for https relays. Null: made when first needed from `groups`, trusting the system's
  // roots.
  std::shared_ptr<const RelayClientTls> relay_tls;
  // Incoming connections whose handshake completed that may wait for `accept` before new
  // clients wait too (held when they proved their address, else unanswered until they send
  // their Initial again). It sizes the handshakes in progress too: past this many, new clients
  // are answered with a Retry and must prove their address, and handshakes that make no
  // progress end sooner; past twice this many, a client that proved its address waits for a
  // place, or takes the place of a handshake whose client stopped answering.
  std::size_t backlog = 64;
  // When set, each IPv4 socket not bound to loopback gets a port mapping, kept renewed while
  // the endpoint runs and removed when it closes; the address the router forwards counts
  // among the own addresses while the mapping is held. Unset by default: mapping talks to the
  // router of whatever network the machine is on, which a program asks for and a test
  // rarely wants.
  std::optional<EndpointPortMapping> port_mapping;
};

// What an endpoint did with the handshakes that clients started, since it was bound: what a
// server under a storm of clients shows of its admission.
struct HandshakeCounts {
  // Initials answered with a Retry, so that the client proves its address.
  std::uint64_t retries_sent = 0;
  // Initials of clients that proved their address, held until a place freed; and those that
  // found the place for held Initials taken, left for the client to send again.
  std::uint64_t initials_held = 0;
  std::uint64_t initials_not_held = 0;
  // Initials without a token left unanswered while a backlog's worth of connections waited
  // for `accept`, for the client to send again.
  std::uint64_t initials_ignored = 0;
  // Held Initials whose clients went silent before a place freed.
  std::uint64_t held_expired = 0;
  // Half-open handshakes that gave their place up to a client that proved its address.
  std::uint64_t evicted = 0;
  // Half-open handshakes ended for want of progress while the backlog's worth was open.
  std::uint64_t stalled = 0;
};

// An incoming connection, its handshake done, not yet taken by the application. Dropping it
// closes the connection (code 0).
class Incoming {
public:
  explicit Incoming(std::shared_ptr<detail::ConnectionRef> ref) : ref_(std::move(ref)) {}

  const std::string& protocol() const;
  // The address its first packet came from; through a relay, an address that stands for
  // the peer's id within this endpoint and means nothing on the network.
  const sys::SocketAddress& remote_address() const;
  // The connection. Fails (kind ConnectionReset, with the close reason) only when it closed
  // meanwhile.
  boost::asio::awaitable<base::Result<Connection>> established();

private:
  std::shared_ptr<detail::ConnectionRef> ref_;
};

class Endpoint {
public:
  // Binds the configured addresses on `executor` (one of the program's io_context). Fails
  // with the socket error of the first address that cannot be bound, or kind InvalidInput
  // for a protocol id that is empty or longer than 255 bytes, an unknown group, or a
  // `max_udp_payload` outside MIN_UDP_PAYLOAD to MAX_UDP_PAYLOAD.
  static base::Result<Endpoint> bind(boost::asio::any_io_executor executor, SecretKey key,
                                     EndpointConfig config);
  // The same over sockets the caller made; `config.bind` is ignored.
  static base::Result<Endpoint> bind(boost::asio::any_io_executor executor, SecretKey key,
                                     EndpointConfig config,
                                     std::vector<std::unique_ptr<PacketSocket>> sockets);

  const EndpointId& id() const;
  // The bound addresses, with the ports the system chose.
  std::vector<sys::SocketAddress> local_addresses() const;

  // Where peers may reach this endpoint: each bound address (for a socket bound to the
  // unspecified address, the machine's interface addresses of its family that are up, with
  // its port; loopback and link-local ones left out), the addresses at which others saw its
  // packets arrive, as peers' answers to its probes and the relays' address discovery tell,
  // the addresses its router forwards to it by a port mapping, and the URL of its home relay:
  // the one the net report chose, until then the first relay of its map whose session is up.
  boost::asio::awaitable<TransportAddresses> addresses() const;
  // Completes with the set once it differs from `seen`: at once when it does already, else at
  // its next change. Fails with kind Cancelled when the endpoint closes or the wait was
  // cancelled.
  boost::asio::awaitable<base::Result<TransportAddresses>>
  addresses_changed(TransportAddresses seen) const;

  // The latest net report (net_report.h); none before the first.
  boost::asio::awaitable<std::optional<NetReport>> net_report() const;
  // Completes with the latest report once its number is above `number`: at once when it is
  // already, else with the next report made (so `number` 0 waits for the first, and the
  // latest's number waits for the next). Fails with kind Cancelled when the endpoint closes
  // or the wait was cancelled.
  boost::asio::awaitable<base::Result<NetReport>> net_report_after(std::uint64_t number) const;

  // Connects to `peer` at `addresses`, offering `protocols` in order, and completes once the
  // handshake has. Fails with kind InvalidInput without addresses (or none of a bound
  // family) or protocols; ConnectionRefused when the peer refused or failed the handshake,
  // or is not `peer` (the text says which); TimedOut when the handshake did not complete
  // within the handshake timeout; Cancelled when the caller cancelled it or the endpoint
  // closed. `settings` are the connection's own, here and in the calls below.
  boost::asio::awaitable<base::Result<Connection>>
  connect(EndpointId peer, std::vector<sys::SocketAddress> addresses,
          std::vector<std::string> protocols, ConnectionSettings settings = {});

  // Connects to `peer` at its UDP addresses and through its relays, all tried at once: the
  // way that answers first carries the handshake, and the connection moves to a better one
  // later. A relay of the endpoint's map is reached through its session; another gets a
  // session of its own, without a key, for as long as connections use it. Once connected
  // through a relay, both ends tell each other their own UDP addresses through it and probe
  // them, so that the connection goes direct where the networks between them allow. Custom
  // addresses are left out. Fails as the call above.
  boost::asio::awaitable<base::Result<Connection>> connect(EndpointId peer,
                                                           TransportAddresses addresses,
                                                           std::vector<std::string> protocols,
                                                           ConnectionSettings settings = {});

  // Connects to `peer` by its id alone: asks every lookup of the endpoint for the peer's
  // addresses and connects to the UDP addresses and relays they give together, as the call
  // above. Fails as that call, or with kind NotFound when no lookup knows an address of
  // `peer` (the text names what the lookups that failed said).
  boost::asio::awaitable<base::Result<Connection>>
  connect(EndpointId peer, std::vector<std::string> protocols, ConnectionSettings settings = {});

  // Tells the endpoint that the computer's network may have changed (after a sleep, or when
  // the control plane cannot be reached): it lists its interfaces again, makes a net report,
  // and every connection probes its ways at once. Completes once the endpoint has taken the
  // signal; nothing for a closed endpoint.
  boost::asio::awaitable<void> network_changed() const;

  // What the endpoint did with the handshakes of its clients so far.
  boost::asio::awaitable<HandshakeCounts> handshake_counts() const;

  // The next incoming connection. Fails with kind Cancelled once the endpoint closed or
  // stopped taking connections.
  boost::asio::awaitable<base::Result<Incoming>> accept();

  // Takes no new connection from now on, so that clients fail at once and go elsewhere:
  // a handshake that has not settled on a protocol fails (the client's `connect` with kind
  // ConnectionRefused), and a connection past it or waiting for `accept` is closed with the
  // transport error CONNECTION_REFUSED. The connections taken before go on; so do the
  // endpoint's own connects. Completes once the endpoint has taken the change.
  boost::asio::awaitable<void> stop_taking_connections() const;

  // Closes every connection (code 0, "endpoint closed", unless it was closed with a code of
  // its own before), sends their close packets, waiting a bounded time for a full socket,
  // and releases the sockets. Completes when that is done; tasks of the endpoint have ended.
  boost::asio::awaitable<void> close();
  // Completes when the endpoint has closed. Fails with kind Cancelled when the wait was
  // cancelled before.
  boost::asio::awaitable<base::Result<void>> closed() const;
  bool is_closed() const;

private:
  friend Endpoint detail::endpoint_of(std::shared_ptr<detail::EndpointCore> core);
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::EndpointCore> core_;
};

} // namespace quorvel::transport
