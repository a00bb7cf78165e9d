#pragma once
// An admin device's changes to single devices and to the access rules between devices:
// removing, approving and tagging a device, adding and removing a rule. Each needs an admin
// device, is carried out by one store call, and on success logs its event, records its
// activity in the caller's network and announces the network's change.
//
//     RemoveDevice   "removed device {name}{removal note}"              Removed
//     ApproveDevice  "approved device {name}[ of {owner}]"              Approved
//     SetTags        "tags of {name}: +add... -remove..."               Tagged
//     AddRule        "added rule #{id}: {rule}"                         RuleAdded
//     RemoveRule     "removed rule #{id}: {rule}"                       RuleRemoved
//
// The store finds a device by its name, or by its id in hex in any letter case.

#include "quorvel/control/devices/store/devices.h"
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

inline constexpr std::string_view ADMIN_CANNOT_REMOVE_ITSELF =
    "an admin device cannot remove itself";

inline constexpr std::string_view DEVICE_REMOVED_LOG = "device removed";
inline constexpr std::string_view DEVICE_APPROVED_LOG = "device approved";
inline constexpr std::string_view TAGS_CHANGED_LOG = "tags changed";
inline constexpr std::string_view RULE_ADDED_LOG = "access rule added";
inline constexpr std::string_view RULE_REMOVED_LOG = "access rule removed";

// Activity texts; the last "{}" of the first is the removal note (join_key_requests.h).
inline constexpr std::string_view DEVICE_REMOVED = "removed device {}{}";
inline constexpr std::string_view DEVICE_APPROVED = "approved device {}{}";
inline constexpr std::string_view DEVICE_APPROVED_OWNER = " of {}";
inline constexpr std::string_view TAGS_CHANGED = "tags of {}: {}";
inline constexpr std::string_view RULE_ADDED = "added rule #{}: {}";
inline constexpr std::string_view RULE_REMOVED = "removed rule #{}: {}";

// The parts of the running control plane that admins' changes to devices and rules use.
struct DeviceRequestParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  SetOnce<ControlIdentity>& identity;
};

// Refused ADMIN_CANNOT_REMOVE_ITSELF when the trimmed text is the caller's own name exactly or
// its id in hex.
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_remove_device(DeviceRequestParts parts, crypto::EndpointId peer,
                     proto::ControlRequest request);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_approve_device(DeviceRequestParts parts, crypto::EndpointId peer,
                      proto::ControlRequest request);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_set_tags(DeviceRequestParts parts, crypto::EndpointId peer, proto::ControlRequest request);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_add_rule(DeviceRequestParts parts, crypto::EndpointId peer, proto::ControlRequest request);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_remove_rule(DeviceRequestParts parts, crypto::EndpointId peer,
                   proto::ControlRequest request);

// The notes of what a removal of a device or a person took with it.
inline constexpr std::string_view REMOVED_RULES_NOTE = "; removed the rules that named it: {}";
inline constexpr std::string_view DELETED_KEYS_NOTE = "; deleted {} join key(s)";

// What follows an activity text after a removal: the rules it removed (access rules first,
// then rules for ports, as "#id (rule)"), then the number of join keys it deleted; empty when
// it removed neither.
std::string removal_note(const RemovedWith& removed);

} // namespace quorvel::control
