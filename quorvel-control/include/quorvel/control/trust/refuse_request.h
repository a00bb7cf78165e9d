#pragma once
// A device refuses a device that waits for a yes in a network whose rules are signed: a device
// never approved is deleted, one that asked to come back stays expired.
//
//     who      the caller passes the access check, then signs the newest version or is a
//              person's device (Client) of the waiting device's own person; else Forbidden
//              proto::ONLY_ADMIN_DEVICES
//     whom     a device that waits now, else NotFound NO_LONGER_WAITING
//     then     logged DEVICE_REFUSED, recorded as REFUSED_DEVICE, announced: Done
//
// Unsigned without signed rules. Every refusal leaves the store as it was.

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/signed_rules_messages.h"
#include "quorvel/proto/waiting_device.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::control {

// NotFound.
inline constexpr std::string_view NO_LONGER_WAITING = "this device does not wait any more";
// Logged with the fields by and device, the names of the caller and of the refused device.
inline constexpr std::string_view DEVICE_REFUSED = "device refused";
// Activity; "{}" are the refused device's name and its owner (`owner_suffix`), or nothing.
inline constexpr std::string_view REFUSED_DEVICE = "refused device {}{}";

// The parts of the running control plane that refusals of a version use.
struct RefuseRequestParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  SetOnce<ControlIdentity>& identity;
};

// The answer to `request` from `caller` (see above); a refusal is a `proto::ControlError` as
// error reason, a store failure the storage error.
boost::asio::awaitable<base::Result<proto::TrustReply>>
answer_refuse(RefuseRequestParts parts, DeviceRow caller, proto::TrustRequest::Refuse request);

// The entry of `id` among `waiting`, or none.
std::optional<proto::Waiting> find_waiting_device(std::span<const proto::Waiting> waiting,
                                                  const proto::EndpointId& id);

// The words that name a device's owner after its name: " of " and `email`.
std::string owner_suffix(std::string_view email);

} // namespace quorvel::control
