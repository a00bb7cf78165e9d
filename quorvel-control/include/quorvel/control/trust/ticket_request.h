#pragma once
// A signer of the newest version of a network's signed rules asks for the relay part of a join
// ticket for the network, to make tickets for new devices itself.

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

namespace quorvel::control {

// The parts of the running control plane that ticket requests use.
struct TicketRequestParts {
  ServedStore store;
  SetOnce<ControlIdentity>& identity;
};

// Ticket, with the network's relays and no key, for a caller that passes the access check and
// signs the newest version; anyone else, also in a network without signed rules, is refused
// Forbidden proto::ONLY_ADMIN_DEVICES. A refusal is a `proto::ControlError` as error reason,
// a store failure the storage error.
boost::asio::awaitable<base::Result<proto::TrustReply>> answer_ticket(TicketRequestParts parts,
                                                                      DeviceRow caller);

} // namespace quorvel::control
