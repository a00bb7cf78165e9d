#pragma once
// How a page's admin action or fetch learns who asks: the node in use when it starts, this
// device's key, the control plane of the membership and the network's keeper of signed rules.
// Read afresh for each action, so a rebound node or a changed relay is taken as it is then.

#include "quorvel/desktop/app_state/page_context.h"
#include "quorvel/desktop/session/network_session.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view IN_NO_NETWORK = "this device belongs to no network";

// Fails with `IN_NO_NETWORK` while the state folder holds no membership.
RulesAskerMaker membership_admin_asker(std::shared_ptr<NodeSlot> node,
                                       std::shared_ptr<const mesh::DeviceKey> key,
                                       std::filesystem::path state_folder,
                                       boost::asio::thread_pool& keeper_files);

} // namespace quorvel::desktop
