#pragma once
// Join tickets of a network with signed rules, made on a device that keeps its rules.
//
//     Ticket    ---->   the control plane's own ticket: where it is reached (its addresses
//               <----   and relays); its key and trust part are dropped
//
// The ticket's key is the join key of a fresh secret (`ticket_join_key_text`), and its
// trust part pins the newest kept version, so that the joining device checks the rules it gets
// against it. The rules are not brought current here; a caller that needs the newest version
// brings them current first.

#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

namespace quorvel::mesh {

// The trust part of a ticket with `secret` that starts from `rules`' newest version: the
// network's id, that version's number and header hash, and no pass.
proto::TicketTrust ticket_trust(const Known& rules, const proto::Bytes32& secret);

// The parts of a ticket that the control plane gives (`Ticket`), asked within `limit`: its id,
// the addresses and relays it answered; no key and no trust part. Fails with
// `UNEXPECTED_ANSWER` for an answer other than `Ticket`, and the failures of the question.
boost::asio::awaitable<base::Result<proto::JoinTicket>>
ask_ticket_parts(RulesAsker asker, base::Clock::duration limit);

// A ticket of `asker`'s network for `secret`, asking the control plane within `limit`: its id,
// the addresses and relays it answered, the join key of the secret and the trust part of the
// rules the keeper holds when the answer comes. Fails with `RULES_NOT_SIGNED` (kind NotFound)
// when the keeper holds no rules, `UNEXPECTED_ANSWER` for an answer other than `Ticket`, and the
// failures of the question.
boost::asio::awaitable<base::Result<proto::JoinTicket>>
make_join_ticket(RulesAsker asker, proto::Bytes32 secret, base::Clock::duration limit);

} // namespace quorvel::mesh
