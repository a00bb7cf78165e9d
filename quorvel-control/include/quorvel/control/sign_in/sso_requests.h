#pragma once
// An admin device reads its network's sign-in settings with `Sso` and changes them with
// `SetSso`; both answer `Sso` with the settings as stored and the network's sign-in ticket
// ("qvl-" and the network's id, carried as the key of a join ticket). The reply never carries
// the client secret, only whether one is stored.
//
//     Sso          admin -> settings and ticket
//     SetSso none  admin -> turned off ("turned sign-in off" recorded), announced
//     SetSso S     admin -> issuer trimmed of white space and trailing "/" -> the provider
//                  answers its discovery (plain http only when the stored settings allow it
//                  for the same issuer) -> stored, nothing announced
//
// What only the command line sets carries over from the stored settings when the issuer and
// the client id stay the same: the secret (unless the request gives one), the unverified
// e-mail permission and the allowed tenants. `allow_http` stays on only for the same issuer.

#include "quorvel/control/server/control_call.h"
#include "quorvel/control/server/control_server.h"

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

// "{}" is the discovery's error with its causes.
inline constexpr std::string_view PROVIDER_DOES_NOT_ANSWER =
    "the identity provider does not answer: {}";
// "{}" is the failure to make the ticket.
inline constexpr std::string_view READING_RELAYS = "reading relays: {}";

// The issuer as the settings keep it: without white space around it or "/" at its end.
std::string normalize_issuer(std::string_view issuer);

// The parts of the running control plane that the provider-settings requests use.
struct SsoRequestParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  std::shared_ptr<SignInServices> sign_in;
  SetOnce<ControlIdentity>& identity;
};

// The reply `Sso` for `network`: its settings without the secret and its sign-in ticket, or
// neither when sign-in is off. Refusals are errors whose reason is the `proto::ControlError`.
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_sign_in_settings(SsoRequestParts parts, std::string network);

// Whether the stored settings of `network` have exactly `issuer` and allow plain http for it.
boost::asio::awaitable<base::Result<bool>>
load_sso_settings(SsoRequestParts parts, std::string network, std::string issuer);

boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_sso(SsoRequestParts parts, crypto::EndpointId peer, proto::ControlRequest);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_set_sso(SsoRequestParts parts, crypto::EndpointId peer, proto::ControlRequest request);

} // namespace quorvel::control
