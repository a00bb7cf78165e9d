#pragma once
// The update client's steps bound to the app's node: the look and the download through the
// control plane's update service (mesh/update/update_service.h), the installer step through
// this computer's update helper (mesh/update/helper_install.h), else the direct road
// (updates/direct_install.h), and the answers to other
// devices' upgrade questions on the node:
//
//     incoming    a free slot of APP_UPGRADE_SLOTS now (else turned away, nothing logged), then
//                 the handshake within APP_UPGRADE_HANDSHAKE_LIMIT (else dropped quietly)
//     connection  a free slot again (else 429 "too many connections"), then within
//                 APP_UPGRADE_HANDLING_LIMIT (else 408 "idle"):
//                 the post-quantum proofs (else 4033 "no post-quantum proof", logged)
//     stream      one UpgradeRequest frame of at most UPGRADE_FRAME_LIMIT bytes
//                 <- UpgradeReply State: answer_upgrade_question

#include "quorvel/desktop/session/network_session.h"
#include "quorvel/desktop/updates/app_updater.h"
#include "quorvel/desktop/updates/direct_install.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/update/helper_install.h"
#include "quorvel/mesh/versions/version_client.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/clock.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

// Each connection to the update service and each of its answers gets this long.
inline constexpr std::chrono::seconds APP_UPDATE_SERVICE_LIMIT{30};
// How many connections are in a handshake or an exchange of an upgrade question at once.
inline constexpr std::size_t APP_UPGRADE_SLOTS = 16;
inline constexpr std::chrono::seconds APP_UPGRADE_HANDSHAKE_LIMIT{15};
// The whole handling of one upgrade question after the handshake, the post-quantum proofs
// included.
inline constexpr std::chrono::seconds APP_UPGRADE_HANDLING_LIMIT{15};
// What the questions still being answered get when the node is replaced or the task stops.
inline constexpr std::chrono::seconds APP_UPGRADE_ROUTER_GRACE{2};
inline constexpr std::string_view NO_CONTROL_PLANE = "this device belongs to no network";
// Logged; "{}" is the failure with its causes.
inline constexpr std::string_view RELEASE_NOTES_FAILED =
    "the release notes could not be fetched: {}";
inline constexpr std::string_view HELPER_DID_NOT_INSTALL =
    "the update helper of this computer did not take the installer";

// Where the steps run and what they are checked against.
struct AppUpdateLink {
  // The node the session works through now.
  std::shared_ptr<NodeSlot> node;
  // The control plane of this device's membership; none outside a network.
  std::function<std::optional<mesh::ControlPlaneAddress>()> control;
  crypto::Ed25519PublicKey release_key;
  mesh::HelperConnector connect_helper;
  // The network helper beside the app, for the direct road when no helper takes the
  // installer; none: there is no direct road.
  std::optional<std::filesystem::path> helper_program;
  std::string elevate = std::string(ELEVATE_PROGRAM);
  // Must outlive every step.
  base::Clock* clock = nullptr;
  // Where the installer is read.
  boost::asio::any_io_executor blocking;
  // This device's key, with which it proves its post-quantum key to the devices that ask about
  // its update; none: nobody's questions are served.
  std::shared_ptr<const mesh::DeviceKey> key;
};

// The look, the download, the installer step, and (with a node and a key) the answers to
// upgrade questions: the node's router hands each connection of proto::UPGRADE_PROTOCOL to
// `answer_upgrade_question`, on whatever node the slot holds (a rebind replaces it), until
// aborted or the node closed for good.
AppUpdateClient make_app_update_client(AppUpdateLink link);

// One upgrade question of `peer`: the app's version and status; an update request of an admin's
// device moves the status to Looking when it can (logged), one of another device is not taken
// (logged).
UpgradeReply answer_upgrade_question(const UpgradeRequest& request, const crypto::EndpointId& peer,
                                     const AdminSet& admins, AppUpdateStatus& status);

// This app's own update as the versions client answers for it without a connection: the app's
// version and build, the status of `status`, and an update request as an admin's device's.
std::shared_ptr<mesh::OwnUpdates> own_updates_of(std::shared_ptr<AppUpdateStatus> status);

} // namespace quorvel::desktop
