#pragma once
// The update client's steps bound to the app's node: the look and the download through the
// control plane's update service (mesh/update/update_service.h), the installer step through
// this computer's update helper (mesh/update/helper_install.h), and the answer to one upgrade
// question of another device.

#include "quorvel/desktop/session/network_session.h"
#include "quorvel/desktop/updates/app_updater.h"

#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/update/helper_install.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/clock.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::desktop {

// Each connection to the update service and each of its answers gets this long.
inline constexpr std::chrono::seconds APP_UPDATE_SERVICE_LIMIT{30};
inline constexpr std::string_view NO_CONTROL_PLANE = "this device belongs to no network";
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
  // Must outlive every step.
  base::Clock* clock = nullptr;
  // Where the installer is read.
  boost::asio::any_io_executor blocking;
};

// The look, the download and the installer step; `serve_upgrade_questions` stays empty for the
// App's own accept loop, which answers each question with `answer_upgrade_question`.
AppUpdateClient make_app_update_client(AppUpdateLink link);

// One upgrade question of `peer`: the app's version and status; an update request of an admin's
// device moves the status to Looking when it can (logged), one of another device is not taken
// (logged).
UpgradeReply answer_upgrade_question(const UpgradeRequest& request, const crypto::EndpointId& peer,
                                     const AdminSet& admins, AppUpdateStatus& status);

} // namespace quorvel::desktop
