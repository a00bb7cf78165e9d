#pragma once
// The handler of the update protocol on a machine in a network: admins' devices ask it how
// the machine's update stands and to update now. It holds what the update work needs; the
// questions themselves are not answered in this build yet, and each connection is refused
// with UPGRADE_ANSWERS_NOT_IN_THIS_BUILD in the log.

#include "quorvel/agent/serving/update_settings.h"
#include "quorvel/agent/serving/update_status.h"

#include "quorvel/mesh/mesh_node.h"

#include "quorvel/transport/router.h"

#include "quorvel/crypto/endpoint_id.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view UPGRADE_ANSWERS_NOT_IN_THIS_BUILD =
    "answering update questions is not available in this build yet";
// How many update questions are served at once.
inline constexpr std::size_t UPGRADE_PLACES = 16;

// What the handler and the update task share for one pass.
struct UpgradesHost {
  mesh::ControlPlaneAddress control;
  mesh::MeshNode node;
  std::shared_ptr<SharedUpdateStatus> status;
  UpdateSettings settings;
};

class Upgrades final : public transport::ProtocolHandler {
public:
  explicit Upgrades(std::shared_ptr<const UpgradesHost> host) : host_(std::move(host)) {}

  boost::asio::awaitable<base::Result<void>> accept(transport::Connection connection) override;

  const UpgradesHost& host() const { return *host_; }

private:
  std::shared_ptr<const UpgradesHost> host_;
};

// Clears leftover downloads, sets the status the pass starts with (start_update_status) and
// builds the handler. Blocks on the file system.
std::shared_ptr<Upgrades> build_upgrades_handler(mesh::MeshNode node,
                                                 mesh::ControlPlaneAddress control,
                                                 UpdateSettings settings);

} // namespace quorvel::agent
