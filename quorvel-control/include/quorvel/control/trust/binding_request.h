#pragma once
// A device says which post-quantum key is its own, with a binding signed by both of its keys.
// The control plane keeps a device's first binding, and hands the bindings of members to the
// signers of the newest version, who put the keys into the next version.
//
//     whose     the caller's own (Forbidden ONLY_OWN_PQ_KEY), both signatures holding
//               (Invalid PQ_SIGNATURES_DO_NOT_FIT)
//     then      Unsigned without signed rules; Done and nothing kept when the rules record the
//               caller's key already; a member of the rules (Forbidden NOT_IN_THE_RULES) has
//               its binding kept: Done, logged BINDING_KEPT and announced when it is its first
//
// Every refusal leaves the store as it was.

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace quorvel::control {

// Forbidden.
inline constexpr std::string_view ONLY_OWN_PQ_KEY =
    "a device can only say which post-quantum key is its own";
inline constexpr std::string_view NOT_IN_THE_RULES = "this device is not in the network's rules";
// Invalid.
inline constexpr std::string_view PQ_SIGNATURES_DO_NOT_FIT =
    "the two signatures of this post-quantum key do not fit together";
// Logged with the fields device and network.
inline constexpr std::string_view BINDING_KEPT = "a device said which post-quantum key is its own";

// The parts of the running control plane that a device's binding request uses.
struct BindingRequestParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
};

// The answer to `request` from `caller` (see above); a refusal is a `proto::ControlError` as
// error reason, a store failure the storage error.
boost::asio::awaitable<base::Result<proto::TrustReply>>
answer_binding(BindingRequestParts parts, DeviceRow caller, proto::TrustRequest::Binding request);

} // namespace quorvel::control
