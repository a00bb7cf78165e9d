#pragma once
// Sign-in to a network with its OpenID Connect identity provider, on the control stream: the
// steps that the device-code sign-in (`Login`) and the browser sign-in (`LoginBrowser`) share
// at their start and at their end, and the two conversations.
//
//     start   enrolled? -> sign_ins token (Busy) -> a stranger's waiting permit (Busy)
//             -> "qvl-" ticket (InvalidKey) -> network and its settings -> HTTP client
//             -> discovery (Invalid, logged "sign-in: ...")
//     Login         device code -> LoginPrompt -> poll, or the device's side ends first
//     LoginBrowser  authorization address -> LoginOpen -> the browser's return within 900 s
//                   -> the code's exchange
//     finish  the settings unchanged? -> which person -> enrol -> activity -> announce -> Joined
//
// The device keeps its side of the stream open while it waits: ending it, resetting it or
// losing the connection means it stopped waiting, which ends the polling at once.
//
// A failure before the device was prompted is Invalid and logged at warn level; one after it
// is Forbidden and logged at info level, each with the error's text and its causes. A
// stranger's waiting permit, the browser sign-in's state, nonce and verifier and the polling
// live as long as the conversation.

#include "quorvel/control/server/control_call.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/server/rate_limits.h"
#include "quorvel/control/sign_in/oidc/oidc_provider.h"
#include "quorvel/control/sign_in/oidc/sign_in.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/device.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::control {

inline constexpr std::string_view NOT_A_SIGN_IN_TICKET = "not a sign-in ticket";
inline constexpr std::string_view UNKNOWN_NETWORK = "unknown network";
// "{}" is the network's name.
inline constexpr std::string_view SIGN_IN_NOT_SET_UP =
    "sign-in is not set up for {}; ask for an invite";
inline constexpr std::string_view SIGN_IN_SETTINGS_CHANGED =
    "the network's sign-in settings changed; start again";
// "{}" the network's name and the store's reason.
inline constexpr std::string_view CANNOT_SIGN_IN_TO =
    "you cannot sign in to {}: {}; ask an admin for an invite";
inline constexpr std::string_view DEVICE_STOPPED_WAITING = "the device stopped waiting";
inline constexpr std::string_view NOBODY_FINISHED_IN_BROWSER =
    "nobody finished signing in in the browser";

// The how-texts of the activity records.
inline constexpr std::string_view WITH_SSO = "with SSO";
inline constexpr std::string_view WITH_SSO_IN_BROWSER = "with SSO in the browser";

// Activity records: the store's reason; the person's address, the device's name, the how-text,
// then the two endings when they apply.
inline constexpr std::string_view SIGN_IN_REFUSED_ACTIVITY = "sign-in refused: {}";
inline constexpr std::string_view SIGNED_IN_ACTIVITY = "{} signed in on {} {}{}{}";
inline constexpr std::string_view NEW_MEMBER_FROM_DOMAIN = " (new member from an allowed domain)";

// Log events; "{}" is the error with its causes. Field `network`.
inline constexpr std::string_view SIGN_IN_FAILED_LOG = "sign-in: {}";
inline constexpr std::string_view SIGN_IN_DID_NOT_COMPLETE_LOG = "sign-in did not complete: {}";
// Fields `email`, `device`, `network`.
inline constexpr std::string_view SIGNED_IN_LOG = "signed in";

// How long the browser sign-in's LoginOpen says it waits.
inline constexpr std::uint64_t LOGIN_OPEN_EXPIRES_SECS = 900;
// How long a conversation waits for the device to take its last answer.
inline constexpr std::chrono::seconds LAST_ANSWER_WAIT{5};

// What the start of a sign-in hands to the rest of it; owned by the conversation.
struct SignInStart {
  std::string network;
  std::string network_name;
  // The network's settings as read at the start.
  SsoConfig config;
  Provider provider;
  std::shared_ptr<const OidcHttpClient> client;
  // A stranger's hold on one of the waiting permits; none for an enrolled device.
  std::optional<Permits::Permit> slot;
};

// The refusal of a failure while a sign-in starts: Invalid with the error's text and causes,
// after a warning SIGN_IN_FAILED_LOG naming `network`.
proto::ControlError sign_in_error_to_control_error(const base::Error& error,
                                                   std::string_view network);

// The parts of the running control plane that the sign-ins with an identity provider use.
struct NetworkSignInParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  std::shared_ptr<SignInServices> sign_in;
  Limits& limits;
  SetOnce<ControlIdentity>& identity;
};

// Starts a sign-in of `caller` with the sign-in ticket `ticket` ("qvl-" and the network's id,
// white space around it allowed). Refusals are errors whose reason is the
// `proto::ControlError`: Busy TOO_MANY_REQUESTS, InvalidKey NOT_A_SIGN_IN_TICKET or
// UNKNOWN_NETWORK, Invalid SIGN_IN_NOT_SET_UP, the store's refusal, and what
// `sign_in_error_to_control_error` makes of the HTTP client's or the discovery's failure.
boost::asio::awaitable<base::Result<SignInStart>>
start_network_sign_in(NetworkSignInParts parts, crypto::EndpointId caller, std::string ticket);

// Enrols (or admits again) `caller` as the device of the person that `identity` is, after the
// provider vouched for them; `how` goes into the activity record. The reply is `Joined`;
// refusals are errors whose reason is the `proto::ControlError`: Forbidden
// SIGN_IN_SETTINGS_CHANGED when the issuer or client id changed since the start, Forbidden
// CANNOT_SIGN_IN_TO when the store does not let the person in (recorded as
// SIGN_IN_REFUSED_ACTIVITY), and the store's refusals.
boost::asio::awaitable<base::Result<proto::ControlReply>>
finish_sign_in(NetworkSignInParts parts, const SignInStart& start, crypto::EndpointId caller,
               proto::DeviceInfo info, SignInIdentity identity, std::string_view how);

// Serves `Login`: LoginPrompt, then Joined or Error on the same stream.
boost::asio::awaitable<base::Result<void>> converse_login(NetworkSignInParts parts,
                                                          crypto::EndpointId peer,
                                                          proto::ControlRequest request,
                                                          ControlStream stream);

// Serves `LoginBrowser`: LoginOpen, the device's browser return, then Joined or Error.
boost::asio::awaitable<base::Result<void>> converse_login_browser(NetworkSignInParts parts,
                                                                  crypto::EndpointId peer,
                                                                  proto::ControlRequest request,
                                                                  ControlStream stream);

} // namespace quorvel::control
