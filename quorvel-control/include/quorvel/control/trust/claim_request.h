#pragma once
// A device shows that it belongs to a network whose rules are signed, with a ticket, a pass or
// the yes of another device of the same person; the control plane checks the claim as every
// device will and keeps it with the newest version, so that every device receives it.
//
//     about itself       any enrolled device, waiting ones included
//     about another one  the caller passes the access check, its proof is its own yes
//                        (Forbidden SHOW_ONLY_OWN_TICKET), and the other device is of the same
//                        person in the same network (Forbidden ONLY_OWN_DEVICES_TEXT)
//     then               the place fits the device's kind (Invalid ENROLLED_AS_OTHER), the
//                        claim holds (Invalid with the model's refusal), and it stays once taken
//                        in (Invalid TICKET_USED_BY_OTHER); stored, logged SHOWED_IT_BELONGS,
//                        another's yes recorded as SAID_YES_TO_OWN_DEVICE, announced: Done
//
// Unsigned without signed rules. Every refusal leaves the store as it was.

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::control {

// Forbidden.
inline constexpr std::string_view SHOW_ONLY_OWN_TICKET = "a device can only show its own ticket";
inline constexpr std::string_view ONLY_OWN_DEVICES_TEXT =
    "you can only say yes to devices of your own";
// Invalid.
inline constexpr std::string_view ENROLLED_AS_OTHER = "this device is enrolled as something else";
inline constexpr std::string_view TICKET_USED_BY_OTHER =
    "its ticket was used by another device already";
// Logged with the fields by and device, the names of the caller and of the device shown.
inline constexpr std::string_view SHOWED_IT_BELONGS = "device showed that it belongs here";
// Activity of a device that said yes to another; "{}" is the other's name.
inline constexpr std::string_view SAID_YES_TO_OWN_DEVICE =
    "said yes to {}, another device of theirs";

// The parts of the running control plane that claims use.
struct ClaimRequestParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  SetOnce<ControlIdentity>& identity;
};

// The answer to `request` from `caller` (see above); a refusal is a `proto::ControlError` as
// error reason, a store failure the storage error.
boost::asio::awaitable<base::Result<proto::TrustReply>>
answer_claim(ClaimRequestParts parts, DeviceRow caller, proto::TrustRequest::Claim request);

// `row` when it is a device of `caller`'s network and both belong to the same person (the
// same owner's e-mail); none otherwise, also when either has no owner.
std::optional<DeviceRow> keep_if_same_owner(std::optional<DeviceRow> row, const DeviceRow& caller);

// Forbidden ONLY_OWN_DEVICES_TEXT.
proto::ControlError only_own_devices_error();

} // namespace quorvel::control
