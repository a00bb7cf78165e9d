#pragma once
// Sign-in with an e-mailed code. First the `EmailStart` conversation, which mails a code to the
// address (or prints it when the settings have no mail server) and answers `EmailSent`. The
// device then sends the code with `EmailFinish` on a new stream, which enrols it for the person
// whose address the code proved (and makes the person's network when they sign up):
//
//     address (Invalid "invalid email address ...") -> sign_ins token (Busy TOO_MANY_REQUESTS)
//       -> may the address sign in here -> emails token of the address (Busy TOO_MANY_CODES)
//       -> code -> mail or printed line -> EmailSent 600
//
//     joins token (Busy TOO_MANY_REQUESTS) -> the code (WrongCode NOT_THE_CODE, InvalidKey
//       CODE_NO_LONGER_WORKS) -> may the address sign in here -> enrol by e-mail -> activity
//       records -> announce -> relays -> Joined
//
// The `emails` limiter is keyed by the BLAKE3 hash of the address and always counted as a
// stranger, so every code also draws on the one bucket that all addresses share: a flood of
// codes to many addresses can keep others from getting one for a while. The store's work and
// the codes' table are never held while the mail is sent.

#include "quorvel/control/server/control_call.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/store/settings.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace quorvel::control {

inline constexpr std::string_view EMAIL_SIGN_IN_NOT_SET_UP =
    "signing in with an email address is not set up here";
// "{}" is the address.
inline constexpr std::string_view NO_ACCOUNT_YET =
    "{} has no account, and new accounts are not open to everyone yet";
inline constexpr std::string_view TOO_MANY_CODES =
    "too many codes were sent; wait a while, or use the last one";
inline constexpr std::string_view NO_CODE_MADE = "no code could be made";
inline constexpr std::string_view EMAIL_NOT_SENT = "the email could not be sent; try again later";
// The info event of a finished e-mail sign-in.
inline constexpr std::string_view SIGNED_IN_BY_EMAIL_LOG = "signed in by email";
// The records of a finished e-mail sign-in: "{}" the address, when the sign-up made the network
// (recorded with no device as its author); then the address, the device's name and, for a
// device that waits for an admin, IT_WAITS_FOR_APPROVAL (join_request.h).
inline constexpr std::string_view CREATED_NETWORK_BY_SIGNING_UP =
    "{} created this network by signing up";
inline constexpr std::string_view SIGNED_IN_WITH_EMAILED_CODE =
    "{} signed in on {} with an emailed code{}";
// Warnings; "{}" is the error with its causes.
inline constexpr std::string_view MAKING_A_CODE_FAILED = "making a sign-in code: {}";
inline constexpr std::string_view SENDING_A_CODE_FAILED = "sending a sign-in code: {}";

// The parts of the running control plane that the e-mail sign-ins use.
struct EmailSignInParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  std::shared_ptr<SignInServices> sign_in;
  Limits& limits;
  SetOnce<ControlIdentity>& identity;
};

// The e-mail sign-in settings when `email` (in its normal form) may sign in or sign up here:
// anyone when they are open, an address or domain they allow, or a person of a network with
// e-mail sign-in on. Refusals are `proto::ControlError`s: Invalid EMAIL_SIGN_IN_NOT_SET_UP,
// Forbidden NO_ACCOUNT_YET, and the storage refusal.
boost::asio::awaitable<base::Result<EmailConfig>>
find_email_network_for_address(EmailSignInParts parts, std::string email);

// The answer to `EmailStart` for the caller `peer`: EmailSent, or an error whose reason is the
// `proto::ControlError` to answer.
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_email_start(EmailSignInParts parts, crypto::EndpointId peer,
                   proto::ControlRequest::EmailStart start);

// Serves `EmailFinish` for the caller: Joined, or an error whose reason is the
// `proto::ControlError` to answer. A refused code enrols nothing.
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_email_finish(EmailSignInParts parts, crypto::EndpointId peer, proto::ControlRequest request);

// Serves `EmailStart`: one answer on the stream.
boost::asio::awaitable<base::Result<void>> converse_email_start(EmailSignInParts parts,
                                                                crypto::EndpointId peer,
                                                                proto::ControlRequest request,
                                                                ControlStream stream);

} // namespace quorvel::control
