#include "quorvel/desktop/updates/app_update_client.h"

#include "quorvel/desktop/session/device_description.h"

#include "quorvel/mesh/update/update_service.h"

#include "quorvel/base/log.h"

#include <utility>

namespace quorvel::desktop {

namespace {

const base::log::Logger& upgrade_logger() {
  static const base::log::Logger logger{"quorvel::updates"};
  return logger;
}

base::Result<mesh::ControlPlaneAddress> control_of(const AppUpdateLink& link) {
  if (std::optional<mesh::ControlPlaneAddress> control =
          link.control ? link.control() : std::nullopt) {
    return *control;
  }
  return base::Error(std::string(NO_CONTROL_PLANE), base::ErrorKind::NotFound);
}

} // namespace

AppUpdateClient make_app_update_client(AppUpdateLink link) {
  auto shared = std::make_shared<const AppUpdateLink>(std::move(link));
  AppUpdateClient client;
  client.check =
      [shared](crypto::EndpointId,
               InstallerIdentity identity) -> boost::asio::awaitable<base::Result<UpdateLook>> {
    base::Result<mesh::ControlPlaneAddress> control = control_of(*shared);
    if (!control) {
      co_return std::move(control.error());
    }
    base::Result<std::optional<proto::SignedRelease>> offered =
        co_await mesh::check_offered_update(shared->node->get(), *control, identity.target,
                                            shared->release_key, APP_UPDATE_SERVICE_LIMIT);
    if (!offered) {
      co_return std::move(offered.error());
    }
    UpdateLook look;
    look.offer = std::move(*offered);
    look.notes_build = look.offer ? look.offer->release.build : APP_BUILD;
    co_return look;
  };
  client.download = [shared](std::shared_ptr<std::atomic<std::uint64_t>> received,
                             crypto::EndpointId, proto::SignedRelease offer,
                             std::filesystem::path installer)
      -> boost::asio::awaitable<base::Result<std::filesystem::path>> {
    base::Result<mesh::ControlPlaneAddress> control = control_of(*shared);
    if (!control) {
      co_return std::move(control.error());
    }
    base::Result<void> downloaded = co_await mesh::download_release(
        shared->node->get(), *control, std::move(offer), installer, APP_UPDATE_SERVICE_LIMIT,
        [received](std::uint64_t bytes, std::uint64_t) { received->store(bytes); });
    if (!downloaded) {
      co_return std::move(downloaded.error());
    }
    co_return installer;
  };
  client.install =
      [shared](std::filesystem::path installer, proto::SignedRelease offer,
               std::vector<std::string>,
               std::shared_ptr<AppUpdateStatus>) -> boost::asio::awaitable<base::Result<void>> {
    // The helper runs the installer for this computer; the package opens the app again.
    mesh::HelperHandOff hand_off{shared->connect_helper, std::move(offer),
                                 std::move(installer),   true,
                                 shared->clock,          shared->blocking};
    base::Result<mesh::HelperInstall> handed =
        co_await mesh::ask_helper_to_install(std::move(hand_off));
    if (!handed) {
      co_return std::move(handed.error());
    }
    if (*handed == mesh::HelperInstall::NotInstalledByHelper) {
      co_return base::Error(std::string(HELPER_DID_NOT_INSTALL), base::ErrorKind::PermissionDenied);
    }
    co_return base::ok();
  };
  return client;
}

UpgradeReply answer_upgrade_question(const UpgradeRequest& request, const crypto::EndpointId& peer,
                                     const AdminSet& admins, AppUpdateStatus& status) {
  if (std::holds_alternative<UpgradeRequest::Update>(request.value)) {
    if (!admins.contains(peer)) {
      upgrade_logger().with("peer", peer).info(UPGRADE_ASKED_BY_NON_ADMIN);
    } else if (status.ask_to_update()) {
      upgrade_logger().with("peer", peer).info(UPGRADE_ASKED_TO_UPDATE);
    }
  }
  return UpgradeReply{UpgradeState{std::string(APP_VERSION), APP_BUILD, status.get()}};
}

} // namespace quorvel::desktop
