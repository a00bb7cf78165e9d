#pragma once
// Where a node's work runs and which services it uses: handed to the bind of a node and to
// the tasks the node starts, so that a test runs a node on its own io_context, manual clock
// and local relays.

#include "quorvel/transport/lookup/public_services.h"
#include "quorvel/transport/relay/relay_tls.h"

#include "quorvel/base/clock.h"

#include <boost/asio/any_io_executor.hpp>

namespace quorvel::mesh {

struct NodeRuntime {
  // The program's io_context: the node's tasks run here, and its endpoint unless `endpoint`
  // names another loop.
  boost::asio::any_io_executor executor;
  // The program's blocking pool: host lookups and other blocking work of the node.
  boost::asio::any_io_executor blocking;
  // The node's own timers (relay fallback, discovery switch, halves, proof deadline); it must
  // outlive the node. The endpoint's QUIC timers stay on the system clock.
  base::Clock* clock = &base::SystemClock::instance();
  // The default public relays and address service of the public preset; empty by default,
  // since no public service exists for this system.
  transport::PublicServices public_services;
  // The roots that relay clients trust; empty: the system's.
  transport::RelayTrust relay_trust;
  // Where the node's endpoint runs, when not on `executor`: a program that carries the private
  // network's packets runs it on a loop of its own, so that the packets' QUIC work (the
  // connections' state, encryption, the UDP sockets) and the rest share no thread.
  boost::asio::any_io_executor endpoint;
};

} // namespace quorvel::mesh
