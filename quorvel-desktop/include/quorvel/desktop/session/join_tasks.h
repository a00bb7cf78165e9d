#pragma once
// The session tasks that make this computer a device of a network with a ticket: a fresh node
// through the ticket's relays, the join with the control plane, and then the session.

#include "quorvel/desktop/session/network_session.h"

#include "quorvel/proto/signed_rules.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view EMAIL_TICKET_TEXT =
    "this is a ticket for signing in with an email address: use `qv signin <email> --service "
    "<ticket>`";
inline constexpr std::string_view EMAIL_SIGN_IN_KEY = "qvm-email";
inline constexpr std::string_view PEOPLE_SIGN_IN_PREFIX = "qvl-";
inline constexpr std::string_view NO_BROWSER_SIGN_IN_TEXT =
    "the control plane cannot sign people in through the browser; sign in with a code";
inline constexpr std::string_view OPENING_STREAM_TEXT = "opening stream";
inline constexpr std::string_view TIMED_OUT_WAITING_TEXT =
    "timed out waiting for the control plane";
inline constexpr std::string_view SIGN_IN_PAGE_HAS_NO_STATE_TEXT = "the sign-in page has no state";
inline constexpr std::string_view NOBODY_FINISHED_IN_BROWSER_TEXT =
    "nobody finished signing in in the browser";
inline constexpr std::string_view WAITING_FOR_SIGN_IN_TEXT = "waiting for sign-in";
inline constexpr std::string_view READING_SIGN_IN_PROMPT_TEXT = "reading the sign-in prompt";
inline constexpr std::string_view SIGN_IN_CODE_EXPIRED_TEXT = "the sign-in code expired";
// "{}" is the failure with its causes.
inline constexpr std::string_view OPENING_BROWSER_FORMAT = "opening the browser: {}";
// How much longer than the control plane's expiry the person and the control plane may take.
inline constexpr std::chrono::seconds SIGN_IN_GRACE{30};

// The limit to reach the control plane and for each of its answers; a control plane that takes
// the question and never answers fails with "the control plane does not answer".
inline constexpr std::chrono::seconds JOIN_ANSWER_LIMIT{20};

// The limit of the request that asks the control plane to send the code, which waits for the
// mail server, and of the one that hands the typed code in.
inline constexpr std::chrono::seconds EMAIL_START_LIMIT{45};
inline constexpr std::chrono::seconds EMAIL_FINISH_LIMIT{20};

// The task body of a join with `target`: rebinds the node through the ticket's relays, joins
// with its key (trimmed), or, for a people sign-in key ("qvl-"), signs in through the browser
// (a loopback return) and, when the control plane cannot do that, with a device code; then
// enters the session. Every outcome goes into the session's state;
// the key itself is never shown or logged.
boost::asio::awaitable<void> join_with_ticket(SessionContext session, proto::JoinTicket target);

// Asks the service's control plane to send a sign-in code to `email` (trimmed) through a fresh
// node: EmailCode for `email` as typed when it was sent, else JoinFailed.
boost::asio::awaitable<void> start_email_sign_in(SessionContext session, proto::JoinTicket service,
                                                 std::string email);

// Hands the typed `code` (trimmed) in on `node` and enters the network the answer names. A
// wrong code, and a failure that is no refusal of the control plane, go back to EmailCode with
// the failure's text, so that the person can type it again; other refusals end in JoinFailed.
boost::asio::awaitable<void> finish_email_sign_in(SessionContext session, mesh::MeshNode node,
                                                  proto::JoinTicket service, std::string code,
                                                  std::string email);

} // namespace quorvel::desktop
