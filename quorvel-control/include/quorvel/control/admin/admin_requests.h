#pragma once
// The administrative requests of the control protocol that read or note something without a
// family of their own: who am I, the access rules, the activity, people and join keys, the
// state of the signed rules and the notes of an admin's app.
//
// Each is an answer handler of the control routes (control_routes.h): the caller's check
// first (device_checks.h), then the kind's own checks, then one store call on the store's
// owner; a store failure is answered as the store's refusal or as a storage error.
//
//     Whoami       enrolled   Me
//     ListDevices  approved, machines refused   Devices (the caller's view of its network)
//     ListRules    approved, machines refused   Rules (the rules between devices, by id)
//     QueryAudit   admin      Audit (the page of the network's activity)
//     ListUsers    admin      Users (by e-mail)
//     ListKeys     admin      Keys (the keys still in force, newest first)
//     SignedRules  enrolled   SignedRules (the newest signed version, if any)
//     Note         admin      Noted, after the note's activity record

#include "quorvel/control/server/control_call.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace quorvel::control {

inline constexpr std::string_view AGENTS_CANNOT_LIST_NETWORK = "agents cannot list the network";
inline constexpr std::string_view MACHINES_CANNOT_READ_RULES =
    "machines cannot read the access rules";
inline constexpr std::string_view NOTED_LOG = "noted";

// The parts of the running control plane that the administrative reads use.
struct AdminRequestParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  SetOnce<ControlIdentity>& identity;
};

boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_whoami(AdminRequestParts parts, crypto::EndpointId peer, proto::ControlRequest);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_list_devices(AdminRequestParts parts, crypto::EndpointId peer, proto::ControlRequest);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_list_rules(AdminRequestParts parts, crypto::EndpointId peer, proto::ControlRequest);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_query_audit(AdminRequestParts parts, crypto::EndpointId peer, proto::ControlRequest request);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_list_users(AdminRequestParts parts, crypto::EndpointId peer, proto::ControlRequest);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_list_keys(AdminRequestParts parts, crypto::EndpointId peer, proto::ControlRequest);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_signed_rules(AdminRequestParts parts, crypto::EndpointId peer, proto::ControlRequest);
// A note that names a device of another network (or none) is refused NotFound
// `proto::NO_SUCH_DEVICE`.
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_note(AdminRequestParts parts, crypto::EndpointId peer, proto::ControlRequest request);

} // namespace quorvel::control
