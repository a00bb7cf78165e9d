#pragma once
// Giving a control plane that lost a network's signed rules the whole chain back: an admin
// device hands in every version from the first on, which is verified as one chain and kept
// when the caller signs the newest of it, it carries the people directory and its document
// names this network. A network that still has signed rules is answered Behind with its
// newest number, and nothing changes.

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace quorvel::control {

// Invalid.
inline constexpr std::string_view NOT_THIS_NETWORKS_RULES =
    "these are not the rules of this network";

// Info event of the service's log target, with the fields "by", "network" and "version".
inline constexpr std::string_view SIGNED_RULES_BACK = "signed rules are back";
// Activity text; "{}" is the newest number given back.
inline constexpr std::string_view GAVE_UNKNOWN_VERSION =
    "gave the control plane version {} of the signed rules, which it did not know about";

// The parts of the running control plane that restores use.
struct RestoreRequestParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  SetOnce<ControlIdentity>& identity;
};

// The answer to a Restore of `bundle` by the device of `row`: Done or Behind; a refusal is a
// `proto::ControlError` as error reason: Forbidden `proto::ONLY_ADMIN_DEVICES`, Invalid (the
// chain's refusal, or NOT_THIS_NETWORKS_RULES), the storage error, or the store's refusal.
boost::asio::awaitable<base::Result<proto::TrustReply>>
answer_restore(RestoreRequestParts parts, DeviceRow row, proto::RulesVersions bundle);

} // namespace quorvel::control
