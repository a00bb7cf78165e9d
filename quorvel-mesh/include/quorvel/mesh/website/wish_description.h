#pragma once
// What the admin reads of a wish from the website before answering it: its plan on the newest
// rules (wish_plan.h), and, under each change that asks computers to update, what the update
// would do on each of them. Nothing is sent to the website and nothing changes; every failure
// becomes part of what is shown.

#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/versions/update_plan.h"
#include "quorvel/mesh/versions/version_client.h"
#include "quorvel/mesh/website/wish_plan.h"

#include "quorvel/proto/console_messages.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// The time within which the rules are brought current for a description.
inline constexpr std::chrono::seconds WISH_DESCRIPTION_LIMIT{20};

// A computer's line: its name, version and the newest version for its platform, then how it
// stands.
inline constexpr std::string_view COMPUTER_HAS = "{} has {}";
inline constexpr std::string_view NEWEST_IS = ", the newest is {}";
inline constexpr std::string_view NOTHING_TO_UPDATE = " It has nothing to update.";
inline constexpr std::string_view OFFLINE_UPDATES_LATER =
    " It is offline and updates when it is back.";
inline constexpr std::string_view NEWEST_NOT_KNOWN = "The newest release is not known now.";
inline constexpr std::string_view VERSIONS_NOT_ASKED =
    "The computers could not be asked about their versions.";
// A debug log event; "{}" is the failure with its causes.
inline constexpr std::string_view ASKING_VERSIONS = "asking the computers about their versions: {}";

// The lines that say, computer by computer, what updating the devices (ids as 64 lower-case hex
// digits) would do.
using DescribeComputerUpdates =
    std::function<boost::asio::awaitable<base::Result<std::vector<std::string>>>(
        std::vector<std::string> devices)>;

// One line per computer of `plan`, in its order, then `NEWEST_NOT_KNOWN` when a release lookup
// failed.
std::vector<std::string> describe_planned_updates(const UpdatePlan& plan);

// `plan_device_updates` of the devices through `client`, described.
DescribeComputerUpdates planned_updates_through(std::shared_ptr<const VersionClient> client);

// `preview_wish` of `wish`, then for each `Update` change in order the lines of
// `describe_updates` appended to its view (or `VERSIONS_NOT_ASKED` when asking fails). A preview
// that fails gives a plan with only the problem `CANNOT_READ_RULES`; a plan with a problem asks
// no computer.
boost::asio::awaitable<WishPlan> describe_website_wish(RulesAsker asker, proto::AskedWish wish,
                                                       DescribeComputerUpdates describe_updates);

} // namespace quorvel::mesh
