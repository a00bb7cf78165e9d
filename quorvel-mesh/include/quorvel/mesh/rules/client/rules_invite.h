#pragma once
// Making the join ticket with which a new machine, person or device joins a network.
//
// Without signed rules the control plane alone lets devices in, and the ticket carries its join
// key. With signed rules every device checks a join itself, so the ticket also carries proof
// that the rules let it in, made with a fresh ticket secret:
//
//     admin's device   writes an invitation for the secret's key into the next signed version
//                      and hands it in; when another admin's device got there first, it starts
//                      again on top of that version, at most `MAX_INVITE_ATTEMPTS` times
//     other device     asks the control plane for a join key and vouches for the secret's key
//                      with a pass of at most `MAX_TICKET_PASS_MS`
//
// A version the control plane kept stays kept when a later step fails; the next try makes a new
// invitation with a new secret.

#include "quorvel/mesh/rules/client/rules_control_client.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view OTHERS_KEEP_CHANGING_RULES =
    "others keep changing the rules; try again in a moment";
inline constexpr std::string_view RULES_NOT_SIGNED =
    "the rules of this network are not signed (see `qv network trust`)";

inline constexpr std::size_t MAX_INVITE_ATTEMPTS = 5;
// A pass lasts at most this long, and less when the join key ends sooner.
inline constexpr std::uint64_t MAX_TICKET_PASS_MS = 60ull * 60 * 1000;

// The network session a ticket is made in; everything is borrowed for the call.
struct InviteSession {
  // The keeper of the network's signed rules.
  RulesKeeper& keeper;
  // This device's keys; its id is the Ed25519 public key.
  const SigningKeys& keys;
  RulesControlClient& client;
  base::Clock& clock;
};

// A ticket with the terms of `request`, each request to the control plane bounded by
// `time_limit`; its end is the join key's, or the invitation's on an admin's device. Refusals:
// `proto::ONLY_ADMIN_DEVICES` when this device stops being an admin's device between attempts,
// `OTHERS_KEEP_CHANGING_RULES` after `MAX_INVITE_ATTEMPTS` versions that met a newer one,
// `RULES_NOT_SIGNED` when the keeper lost the rules at the end, and those of the draft steps,
// of sealing and of the client, unchanged.
boost::asio::awaitable<base::Result<IssuedTicket>>
create_invite_in_rules(InviteRequest request, std::chrono::milliseconds time_limit,
                       InviteSession session);

// The ticket for an invitation that this admin's device signed into the rules with `secret`,
// once the control plane took that version: the control plane's parts (bounded by
// `time_limit`) with the secret's join key and the proof from the rules `keeper` holds.
// Refusals: `RULES_NOT_SIGNED` when the keeper holds no rules, and those of the client.
boost::asio::awaitable<base::Result<proto::JoinTicket>>
ticket_for_signed_invite(const Bytes32& secret, std::chrono::milliseconds time_limit,
                         RulesControlClient& client, const RulesKeeper& keeper);

// `create_invite_in_rules` bound to one session's keeper, keys and client: what the app's
// features that make tickets are handed.
using CreateInvite = std::function<boost::asio::awaitable<base::Result<IssuedTicket>>(
    InviteRequest request, std::chrono::milliseconds time_limit)>;

} // namespace quorvel::mesh
