/*
 * Binds an endpoint, then carries its operations from the caller's coroutine to the endpoint core,
 * which does its work on one strand. Dialling, accepting and waiting share a pattern: copy the
 * shared core pointer into the coroutine frame, start the operation on the strand, then turn its
 * error code into a `base::Result`. The three ways to connect end in one helper, which dials UDP
 * addresses and relays together and waits for the handshake. A reference object holds the
 * connection from the moment it is dialled or accepted, and passes on into the `Connection` that
 * the caller gets.
 */
#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/base/runtime.h"
#include "quorvel/crypto/x25519_of_ed25519.h"
#include "quorvel/transport/operations/as_tuple.h"

#include "endpoint/connection_core.h"
#include "endpoint/endpoint_core.h"
#include "handshake/tls_context.h"
#include "operations/parked_op.h"

#include <fmt/ranges.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using boost::system::error_code;
using detail::ConnectionCore;

// An empty list passes, as there is nothing in it to refuse. An endpoint bound with no protocols
// can still dial but answers no handshakes, while connect_ways refuses an empty list itself.
base::Result<void> check_protocols(const std::vector<std::string>& protocols) {
  for (const std::string& protocol : protocols) {
    // TLS writes the length of a protocol id in one byte, and an empty id is not allowed: 255
    // bytes pass, 0 and 256 fail.
    if (protocol.empty() || protocol.size() > 255) {
      return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                  "a protocol id is 1 to 255 bytes, not {}", protocol.size());
    }
  }
  return base::ok();
}

// Both limits are themselves allowed values.
base::Result<void> check_settings(const TransportSettings& settings) {
  if (settings.max_udp_payload < MIN_UDP_PAYLOAD || settings.max_udp_payload > MAX_UDP_PAYLOAD) {
    return base::Error::of_kind(base::ErrorKind::InvalidInput,
                                "the largest UDP payload is {} to {} bytes, not {}",
                                MIN_UDP_PAYLOAD, MAX_UDP_PAYLOAD, settings.max_udp_payload);
  }
  return base::ok();
}

// Waits on the strand until the handshake of `core` ended, and says how.
asio::awaitable<base::Result<void>> wait_established(std::shared_ptr<ConnectionCore> core) {
  // A named initiation: g++ 12 destroys a capturing lambda twice when it is a temporary of a
  // co_await expression.
  auto initiation = [core](auto handler) {
    // The inner lambda has its own copy of `core`, because the handshake wait may start on the
    // strand after the initiation object is gone.
    detail::start_on_strand(core->strand(), std::move(handler), [core](auto cancellable) {
      core->start_established(detail::DoneHandler(std::move(cancellable)));
    });
  };
  // With AS_TUPLE the error code comes back as a value instead of being thrown, so a failed
  // handshake and a cancelled wait both reach the checks below.
  auto [code] = co_await asio::async_initiate<decltype(AS_TUPLE), void(error_code)>(
      std::move(initiation), AS_TUPLE);
  if (!code) {
    co_return base::ok();
  }
  // Checked before the close reason: a cancelled wait says nothing about the connection, which may
  // still be in its handshake and have no reason yet. This does not end the attempt; the holder of
  // its reference does.
  if (code == asio::error::operation_aborted) {
    co_return base::Error("connecting was cancelled", base::ErrorKind::Cancelled);
  }
  auto reason = core->close_reason();
  if (!reason) {
    co_return base::Error("the handshake failed", base::ErrorKind::ConnectionRefused);
  }
  // The close itself goes with the error: a peer that turns a device away closes as soon as
  // the handshake is done, and that close can end the wait before it reports the handshake.
  const auto closed = [&reason](base::ErrorKind kind) {
    return base::Error(reason->to_string(), kind).with_reason(*reason);
  };
  // Timeouts and a closing endpoint keep kinds of their own, so that a caller can tell them from a
  // peer that refused. The other kinds are listed rather than caught by a default, so a compiler
  // can point out a new one that is not handled here.
  switch (reason->kind) {
  case CloseReason::Kind::IdleTimeout:
  case CloseReason::Kind::HandshakeTimeout:
    co_return closed(base::ErrorKind::TimedOut);
  case CloseReason::Kind::EndpointClosed:
    co_return closed(base::ErrorKind::Cancelled);
  case CloseReason::Kind::Local:
  case CloseReason::Kind::ByPeer:
  case CloseReason::Kind::PeerError:
  case CloseReason::Kind::LocalError:
    break;
  }
  co_return closed(base::ErrorKind::ConnectionRefused);
}

// On the endpoint's strand: the connection, with its first packets scheduled. A coroutine
// of parameters, not lambda captures: g++ 12 can destroy a coroutine lambda's captures twice.
asio::awaitable<base::Result<std::shared_ptr<ConnectionCore>>>
dial_on_strand(std::shared_ptr<detail::EndpointCore> core, EndpointId peer,
               std::vector<sys::SocketAddress> addresses, std::vector<RelayUrl> relays,
               std::vector<std::string> protocols, ConnectionSettings settings) {
  // There is no suspension between this check and add_dialled, so a close on the same strand
  // cannot slip in between and miss the new connection when it goes through the list to close.
  if (core->is_closing()) {
    co_return base::Error("the endpoint is closed", base::ErrorKind::Cancelled);
  }
  std::vector<detail::Way> ways;
  // An address is skipped when no local socket has its family. With one IPv4 socket, two IPv4
  // addresses and one IPv6 address give two ways.
  for (const sys::SocketAddress& address : addresses) {
    if (detail::WaySender* sender = core->sender_for(address)) {
      ways.push_back(detail::Way{sender, address});
    }
  }
  for (const RelayUrl& relay : relays) {
    if (detail::WaySender* sender = core->relays().sender_for(relay)) {
      ways.push_back(detail::Way{sender, core->relays().stand_ins().address_of(peer)});
    }
  }
  // Skipped addresses alone are no error; dialling fails here when not one way is left.
  if (ways.empty()) {
    co_return base::Error(addresses.empty() && relays.empty()
                              ? "no address to reach it at"
                              : "no socket of the address family of its addresses",
                          base::ErrorKind::InvalidInput);
  }
  auto connection = ConnectionCore::dial(core, peer, std::move(ways), protocols, settings);
  if (connection) {
    // Puts the connection in the endpoint's own set, where closing the endpoint finds it. The
    // write list holds just a weak pointer, so being scheduled does not keep a connection alive.
    core->add_dialled(*connection);
    (*connection)->schedule_write();
  }
  co_return connection;
}

} // namespace

// Opens the sockets named in the config and hands them to the other overload. Settings are checked
// first, so that bad ones fail before a socket is opened.
base::Result<Endpoint> Endpoint::bind(asio::any_io_executor executor, SecretKey key,
                                      EndpointConfig config) {
  if (auto valid = check_settings(config.transport); !valid) {
    return std::move(valid.error()).context("binding endpoint");
  }
  asio::any_io_executor strand = base::task_executor(executor);
  sys::UdpSocketOptions socket_options;
  // Left unset, the option keeps the default of `UdpSocketOptions`.
  if (config.transport.socket_receive_buffer) {
    socket_options.receive_buffer_bytes = *config.transport.socket_receive_buffer;
  }
  std::vector<std::unique_ptr<PacketSocket>> sockets;
  for (const sys::SocketAddress& address : config.bind) {
    auto socket = bind_udp(strand, address, socket_options);
    if (!socket) {
      // One address that cannot be bound fails the whole call; the sockets opened before it are
      // released with the vector.
      return std::move(socket.error()).context("binding endpoint");
    }
    sockets.push_back(std::move(*socket));
  }
  return bind(strand, std::move(key), std::move(config), std::move(sockets));
}

// Takes sockets that are already open, so it repeats the settings check for callers that come here
// directly. Protocol ids are checked here for both overloads.
base::Result<Endpoint> Endpoint::bind(asio::any_io_executor executor, SecretKey key,
                                      EndpointConfig config,
                                      std::vector<std::unique_ptr<PacketSocket>> sockets) {
  if (auto valid = check_protocols(config.protocols); !valid) {
    return std::move(valid.error()).context("binding endpoint");
  }
  if (auto valid = check_settings(config.transport); !valid) {
    return std::move(valid.error()).context("binding endpoint");
  }
  if (sockets.empty()) {
    return base::Error("no socket to bind", base::ErrorKind::InvalidInput)
        .context("binding endpoint");
  }
  // The TLS context and the probe secret both read `key`, and the context reads `config` too, so
  // they must be made before the core takes these by move.
  auto tls = detail::TlsContext::create(key, config.protocols, config.groups);
  if (!tls) {
    return std::move(tls.error()).context("binding endpoint");
  }
  auto probe_secret = crypto::x25519_secret_of_ed25519(key.ed25519());
  if (!probe_secret) {
    return std::move(probe_secret.error()).context("binding endpoint");
  }
  // The sockets' strand when they were bound here: one strand, not one over another.
  asio::any_io_executor strand = base::task_executor(executor);
  // start() takes weak and shared pointers to the core, which work once a shared_ptr owns it. That
  // is why starting is a separate step and not part of the constructor.
  auto core = std::make_shared<detail::EndpointCore>(strand, std::move(key),
                                                     std::move(*probe_secret), std::move(config),
                                                     std::move(*tls), std::move(sockets));
  // On the strand like everything else of the endpoint: the caller may be on any thread, and
  // the tasks it spawns run on the strand at once.
  asio::post(strand, [core] { core->start(); });
  // start() may not have run yet when the caller gets the endpoint.
  return Endpoint(std::move(core));
}

const EndpointId& Endpoint::id() const {
  return core_->id();
}

std::vector<sys::SocketAddress> Endpoint::local_addresses() const {
  return core_->local_addresses();
}

namespace {

// Dials `peer` at its UDP addresses and through its relays at once.
asio::awaitable<base::Result<Connection>>
connect_ways(std::shared_ptr<detail::EndpointCore> core, EndpointId peer,
             std::vector<sys::SocketAddress> addresses, std::vector<RelayUrl> relays,
             std::vector<std::string> protocols, ConnectionSettings settings) {
  // Takes the error by value, so each failure below gets the same context with the peer's short
  // id.
  auto fail = [&](base::Error error) {
    return std::move(error).context("connecting to {}", peer.short_id());
  };
  // check_protocols lets an empty list through, but a dialler must offer at least one id.
  if (protocols.empty()) {
    co_return fail(base::Error("no protocol id to offer", base::ErrorKind::InvalidInput));
  }
  if (auto valid = check_protocols(protocols); !valid) {
    co_return fail(valid.error());
  }
  // Dialling only starts the attempt, so it is not cancelled: a cancellation handed on to a
  // task on another executor could run after the task had ended and its state was gone.
  auto dialled = co_await asio::co_spawn(
      core->strand(),
      dial_on_strand(core, peer, std::move(addresses), std::move(relays), protocols, settings),
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  // Nothing needs closing on this path: a failed dial returned no connection, so no reference was
  // made.
  if (!dialled) {
    co_return fail(dialled.error());
  }
  // From here on, leaving early (a failure or a cancellation) closes the attempt.
  auto ref = std::make_shared<detail::ConnectionRef>(*dialled);
  // A cancellation that came while dialling was only noted; awaiting again would throw it.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return fail(base::Error("connecting was cancelled", base::ErrorKind::Cancelled));
  }
  auto established = co_await wait_established(*dialled);
  if (!established) {
    co_return fail(established.error());
  }
  // The reference moves into the handle, so the connection now lasts as long as the caller's hold
  // on it and no longer ends with this frame.
  co_return Connection(std::move(ref));
}

} // namespace

asio::awaitable<base::Result<Connection>>
Endpoint::connect(EndpointId peer, std::vector<sys::SocketAddress> addresses,
                  std::vector<std::string> protocols, ConnectionSettings settings) {
  co_return co_await connect_ways(core_, peer, std::move(addresses), {}, std::move(protocols),
                                  settings);
}

// Splits a mixed set into UDP addresses and relays. An address of another type is dropped here,
// and a set with nothing else in it fails in dial_on_strand as having no address.
asio::awaitable<base::Result<Connection>> Endpoint::connect(EndpointId peer,
                                                            TransportAddresses addresses,
                                                            std::vector<std::string> protocols,
                                                            ConnectionSettings settings) {
  std::vector<sys::SocketAddress> direct;
  std::vector<RelayUrl> relays;
  for (const TransportAddress& address : addresses) {
    if (const auto* udp = std::get_if<sys::SocketAddress>(&address)) {
      direct.push_back(*udp);
    } else if (const auto* relay = std::get_if<RelayUrl>(&address)) {
      relays.push_back(*relay);
    }
  }
  co_return co_await connect_ways(core_, peer, std::move(direct), std::move(relays),
                                  std::move(protocols), settings);
}

// Asks the lookups one after another and dials with the union of their answers, so a slow lookup
// delays the dial even when an earlier one has already answered.
asio::awaitable<base::Result<Connection>> Endpoint::connect(EndpointId peer,
                                                            std::vector<std::string> protocols,
                                                            ConnectionSettings settings) {
  auto core = core_;
  TransportAddresses found;
  std::vector<std::string> failures;
  for (const std::shared_ptr<AddressLookup>& lookup : core->config().lookups) {
    auto answer = co_await lookup->resolve(peer);
    if (!answer) {
      // A failed lookup does not end the search. If the first fails and the second knows a relay,
      // the dial goes ahead and the failure is not reported.
      failures.push_back(fmt::format("{}: {}", lookup->describe(), answer.error()));
      continue;
    }
    found.merge(*answer);
  }
  // Custom addresses do not count, as the overload called below drops them. A set of nothing but
  // those ends here as NotFound instead of reaching the dial with no way to try.
  bool reachable = std::ranges::any_of(found, [](const TransportAddress& address) {
    return !std::holds_alternative<CustomAddress>(address);
  });
  if (!reachable) {
    base::Error error =
        failures.empty()
            ? base::Error("no lookup knows an address of it", base::ErrorKind::NotFound)
            : base::Error::of_kind(base::ErrorKind::NotFound,
                                   "no lookup knows an address of it ({})",
                                   fmt::join(failures, "; "));
    co_return std::move(error).context("connecting to {}", peer.short_id());
  }
  co_return co_await connect(peer, std::move(found), std::move(protocols), settings);
}

asio::awaitable<TransportAddresses> Endpoint::addresses() const {
  // The frame's own copy keeps the core alive if the Endpoint goes away while this coroutine is
  // suspended.
  auto core = core_;
  co_await asio::post(core->strand(), asio::use_awaitable);
  TransportAddresses current = core->own_addresses();
  co_return current;
}

asio::awaitable<HandshakeCounts> Endpoint::handshake_counts() const {
  auto core = core_;
  co_await asio::post(core->strand(), asio::use_awaitable);
  HandshakeCounts counts = core->handshake_counts();
  co_return counts;
}

// Compares before it waits: if the current set differs from `seen`, it is returned at once, so a
// change between two calls is not missed. With `seen` {A} and current {A, B} the answer is {A, B}
// right away; with {A} on both sides the call waits for the next change.
asio::awaitable<base::Result<TransportAddresses>>
Endpoint::addresses_changed(TransportAddresses seen) const {
  auto core = core_;
  // Named: see wait_established. The set is captured by pointer, as g++ 12 may destroy an
  // initiation's captures twice; it lives in this frame until the wait completes.
  auto initiation = [core, at = &seen](auto handler) {
    detail::start_on_strand(core->strand(), std::move(handler), [core, at](auto cancellable) {
      core->start_addresses_changed(*at, detail::AddressesHandler(std::move(cancellable)));
    });
  };
  auto got =
      co_await asio::async_initiate<decltype(AS_TUPLE), void(error_code, TransportAddresses)>(
          std::move(initiation), AS_TUPLE);
  // Not a structured binding: see accept.
  auto& code = std::get<0>(got);
  // Both outcomes have the kind Cancelled, and just the text tells them apart. A closed endpoint
  // still answers a caller whose set is out of date, and gives shut_down when the sets are equal.
  if (code) {
    co_return base::Error(code == asio::error::shut_down
                              ? "the endpoint is closed"
                              : "waiting for the endpoint's addresses was cancelled",
                          base::ErrorKind::Cancelled);
  }
  co_return std::move(std::get<1>(got));
}

// Takes the connection that has queued longest, or waits for the next one. Taking one from the
// queue also lets the core start clients it had held back, so an application that stops accepting
// holds up new handshakes.
asio::awaitable<base::Result<Incoming>> Endpoint::accept() {
  auto core = core_;
  // Named: see wait_established.
  auto initiation = [core](auto handler) {
    detail::start_on_strand(core->strand(), std::move(handler), [core](auto cancellable) {
      core->start_accept(detail::IncomingHandler(std::move(cancellable)));
    });
  };
  auto got = co_await asio::async_initiate<decltype(AS_TUPLE),
                                           void(error_code, std::shared_ptr<ConnectionCore>)>(
      std::move(initiation), AS_TUPLE);
  // Not a structured binding: g++ 12 destroys a bound tuple of a co_await twice.
  auto& code = std::get<0>(got);
  auto& connection = std::get<1>(got);
  // Checked before the connection is used, since the pointer is null when there is an error. The
  // code is shut_down after stop_taking_connections too, once the queue is empty.
  if (code) {
    co_return base::Error(code == asio::error::shut_down ? "the endpoint is closed"
                                                         : "accepting was cancelled",
                          base::ErrorKind::Cancelled);
  }
  co_return Incoming(std::make_shared<detail::ConnectionRef>(std::move(connection)));
}

// May be called more than once: the first call sends the close packets, closes the sockets and
// waits for the endpoint's tasks to end, and a later one waits until that is done.
asio::awaitable<void> Endpoint::close() {
  auto core = core_;
  co_await asio::co_spawn(core->strand(), core->close(), detail::to_its_end_on_strand());
}

// Waits for a close without starting one, and returns at once if the endpoint has already closed.
asio::awaitable<base::Result<void>> Endpoint::closed() const {
  auto core = core_;
  // Named: see wait_established.
  auto initiation = [core](auto handler) {
    detail::start_on_strand(core->strand(), std::move(handler), [core](auto cancellable) {
      core->start_closed(detail::DoneHandler(std::move(cancellable)));
    });
  };
  auto [code] = co_await asio::async_initiate<decltype(AS_TUPLE), void(error_code)>(
      std::move(initiation), AS_TUPLE);
  // The close itself completes the wait with no error, so a code here means that the wait was
  // cancelled.
  if (code) {
    co_return base::Error("waiting for the endpoint to close was cancelled",
                          base::ErrorKind::Cancelled);
  }
  co_return base::ok();
}

// Has the interfaces listed again, asks for a new net report and makes the connections probe
// again. It returns once these are prompted, not when their results are in. On a closing endpoint
// it does nothing.
asio::awaitable<void> Endpoint::network_changed() const {
  auto core = core_;
  co_await asio::co_spawn(core->strand(), core->network_changed(), detail::to_its_end_on_strand());
}

namespace {
// A function with a parameter rather than a coroutine lambda, for the reason given at
// dial_on_strand.
asio::awaitable<void> stop_taking_on_strand(std::shared_ptr<detail::EndpointCore> core) {
  core->stop_taking_connections();
  co_return;
}
} // namespace

// Refuses the connections still queued and ends waiting accepts. Those already accepted go on, and
// dialling still works. A second call changes nothing.
asio::awaitable<void> Endpoint::stop_taking_connections() const {
  auto core = core_;
  co_await asio::co_spawn(core->strand(), stop_taking_on_strand(core),
                          detail::to_its_end_on_strand());
}

bool Endpoint::is_closed() const {
  return core_->is_closed();
}

// The reference points into the connection, so it must not be used after the last holder of that
// connection is gone.
const std::string& Incoming::protocol() const {
  return ref_->core().protocol();
}

const sys::SocketAddress& Incoming::remote_address() const {
  return ref_->core().first_remote();
}

asio::awaitable<base::Result<Connection>> Incoming::established() {
  // A second holder, so the connection stays open during the wait even if this Incoming is
  // destroyed. The Connection returned below shares the same reference.
  auto ref = ref_;
  auto done = co_await wait_established(ref->shared_core());
  if (!done) {
    co_return std::move(done.error())
        .context("accepting a connection from {}", ref->core().first_remote().to_string());
  }
  co_return Connection(ref);
}

} // namespace quorvel::transport
