#pragma once
// The update questions that an admin's app asks another device of the network
// (proto/upgrade_messages.h), and what the app says and logs about them.

#include "quorvel/proto/upgrade_messages.h"

#include <string_view>

namespace quorvel::desktop {

using proto::UPGRADE_FRAME_LIMIT;

// What the asking app reports when the device closed the connection as unauthorized: the
// device does not count this one as an admin's.
inline constexpr std::string_view UPGRADE_NOT_ACCEPTED =
    "it does not take updates from this device";

// Log lines of the answering side.
inline constexpr std::string_view UPGRADE_ASKED_BY_NON_ADMIN =
    "a device that is not an admin's asked about updates";
inline constexpr std::string_view UPGRADE_PEER_WITHOUT_PQ_PROOF =
    "refused a device that did not prove its post-quantum key: {}";
inline constexpr std::string_view UPGRADE_ASKED_TO_UPDATE =
    "an admin's device asks this app to update itself";

using proto::UpdateStatus;
using proto::upgrade_version_text;
using proto::UpgradeReply;
using proto::UpgradeRequest;
using proto::UpgradeState;

} // namespace quorvel::desktop
