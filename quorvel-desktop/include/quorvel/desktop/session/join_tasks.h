#pragma once
// The session tasks that make this computer a device of a network with a ticket: a fresh node
// through the ticket's relays, the join with the control plane, and then the session.

#include "quorvel/desktop/session/network_session.h"

#include "quorvel/proto/signed_rules.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view EMAIL_TICKET_TEXT =
    "this is a ticket for signing in with an email address: use `qv signin <email> --service "
    "<ticket>`";
inline constexpr std::string_view EMAIL_SIGN_IN_KEY = "qvm-email";
inline constexpr std::string_view PEOPLE_SIGN_IN_PREFIX = "qvl-";
inline constexpr std::string_view SIGN_IN_NOT_IN_BUILD_TEXT =
    "signing in with the network's identity provider is not in this build yet";

// The limit to reach the control plane and for each of its answers; a control plane that takes
// the question and never answers fails with "the control plane does not answer".
inline constexpr std::chrono::seconds JOIN_ANSWER_LIMIT{20};

// The task body of a join with `target`: rebinds the node through the ticket's relays, joins
// with its key (trimmed) and enters the session. Every outcome goes into the session's state;
// the key itself is never shown or logged.
boost::asio::awaitable<void> join_with_ticket(SessionContext session, proto::JoinTicket target);

} // namespace quorvel::desktop
