#pragma once
// Who may do what with a network's signed rules: the access check that most trust requests
// share, and who counts as a rules admin or a signer of the newest version.
//
//     access       Active passes; Pending: PendingApproval WAITS_FOR_YES_TEXT with the name;
//                  Expired: passes only for a signer of the newest version that asked for
//                  renewal, else Expired ACCESS_EXPIRED_TEXT
//     rules admin  a person's device (Client); with an owner, the owner's e-mail finds a person
//                  in the directory whom the document gives the role Admin; without one, its
//                  own member entry in the document has the role Admin
//
// Everything here runs on the store's strand.

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/store/store.h"

#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/signed_rules.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <string_view>

namespace quorvel::control {

// The signed rules' own wording of a device that waits for approval; "{}" is its name.
inline constexpr std::string_view WAITS_FOR_YES_TEXT =
    "this device ({}) has no access until an admin says yes to it";

// Whether `id` is among the devices that signed the newest version of `known`.
bool is_newest_signer(const mesh::Known& known, const proto::EndpointId& id);

// Whether the newest version of `known` names `recovery_key` as the network's recovery key.
bool newest_recovery_is(const mesh::Known& known, const crypto::EndpointId& recovery_key);

// The access check (see above); the refusal is a `proto::ControlError` as error reason, a
// store failure the storage error.
base::Result<void> check_device_access(Store& store, const DeviceRow& row,
                                       const proto::SignedHeader& newest);

// An admin device whose access is active: only such a device turns signed rules on or gives
// lost ones back.
bool is_active_admin_device(const proto::Device& device);

bool device_is_rules_admin(const mesh::Known& known, const DeviceRow& row);

// The device passes the access check and `id` signed the newest version; a failing check
// counts as false.
bool is_active_newest_signer(Store& store, const DeviceRow& row, const crypto::EndpointId& id,
                             const mesh::Known& known);

} // namespace quorvel::control
