#include "quorvel/desktop/page_parts/admin_asker.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include <utility>

namespace quorvel::desktop {

namespace {

// The asker as a coroutine of its own, with its inputs as values: the maker that calls it may be
// gone before it ends.
boost::asio::awaitable<base::Result<mesh::RulesAsker>>
asker_of_membership(std::shared_ptr<NodeSlot> node, std::shared_ptr<const mesh::DeviceKey> key,
                    std::filesystem::path state_folder, boost::asio::thread_pool& keeper_files) {
  base::Result<std::optional<mesh::Membership>> membership = mesh::load_control_toml(state_folder);
  if (!membership) {
    co_return std::move(membership.error());
  }
  if (!*membership) {
    co_return base::Error(std::string(IN_NO_NETWORK), base::ErrorKind::NotFound);
  }
  base::Result<crypto::EndpointId> control = mesh::parse_endpoint_id((*membership)->control);
  if (!control) {
    co_return std::move(control.error());
  }
  const mesh::MeshNode current = node->get();
  auto opening =
      mesh::open_rules_keeper(current.endpoint.id(), *control, keeper_files, state_folder);
  std::shared_ptr<mesh::RulesKeeper> keeper = co_await std::move(opening);
  co_return mesh::RulesAsker{current, key,
                             mesh::ControlPlaneAddress{*control, (*membership)->control_addrs},
                             std::move(keeper)};
}

} // namespace

RulesAskerMaker membership_admin_asker(std::shared_ptr<NodeSlot> node,
                                       std::shared_ptr<const mesh::DeviceKey> key,
                                       std::filesystem::path state_folder,
                                       boost::asio::thread_pool& keeper_files) {
  return [node = std::move(node), key = std::move(key), state_folder = std::move(state_folder),
          &keeper_files] {
    return asker_of_membership(node, key, state_folder, keeper_files);
  };
}

} // namespace quorvel::desktop
