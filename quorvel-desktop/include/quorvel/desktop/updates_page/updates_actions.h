#pragma once
// The Updates page's three questions, each run once on the runtime with its inputs as values:
//
//     version query    the update plan of all devices, or of the listed ones
//     update devices   asks the listed devices to update themselves now
//     channel          sets the network's update channel, or only reads it, and gives the one
//                      in force

#include "quorvel/desktop/updates_page/updates_page.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view NO_VERSION_CLIENT = "this device is in no network";

boost::asio::awaitable<base::Result<mesh::UpdatePlan>>
run_version_query(UpdatesLinks links, std::optional<std::vector<std::string>> wanted);

boost::asio::awaitable<base::Result<mesh::UpdateOutcome>>
run_update_devices(UpdatesLinks links, std::vector<std::string> keys);

boost::asio::awaitable<base::Result<proto::UpdateChannel>>
run_update_channel_change(RulesAskerMaker asker, ChannelAsk ask);

} // namespace quorvel::desktop
