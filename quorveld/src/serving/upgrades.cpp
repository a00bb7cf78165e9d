#include "quorvel/agent/serving/upgrades.h"

#include "quorvel/base/log.h"

namespace quorvel::agent {

boost::asio::awaitable<base::Result<void>> Upgrades::accept(transport::Connection connection) {
  base::log::Logger("quorveld::upgrade")
      .with("peer", connection.remote_id().short_id())
      .warn("{}", UPGRADE_ANSWERS_NOT_IN_THIS_BUILD);
  co_return base::Error(std::string(UPGRADE_ANSWERS_NOT_IN_THIS_BUILD),
                        base::ErrorKind::Unsupported);
}

std::shared_ptr<Upgrades> build_upgrades_handler(mesh::MeshNode node,
                                                 mesh::ControlPlaneAddress control,
                                                 UpdateSettings settings) {
  auto status = std::make_shared<SharedUpdateStatus>();
  start_update_status(settings, *status);
  auto host = std::make_shared<const UpgradesHost>(
      UpgradesHost{std::move(control), std::move(node), std::move(status), std::move(settings)});
  return std::make_shared<Upgrades>(std::move(host));
}

} // namespace quorvel::agent
