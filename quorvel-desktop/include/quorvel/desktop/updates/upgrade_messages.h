#pragma once
// The update questions that an admin's app asks another device of the network
// (proto/upgrade_messages.h), and what the app says and logs about them.

#include "quorvel/proto/upgrade_messages.h"

#include <string_view>

namespace quorvel::desktop {

using proto::UPGRADE_FRAME_LIMIT;

// Log lines of the answering side.
inline constexpr std::string_view UPGRADE_ASKED_BY_NON_ADMIN =
    "a device that is not an admin's asked about updates";
inline constexpr std::string_view UPGRADE_PEER_WITHOUT_PQ_PROOF =
    "refused a device that did not prove its post-quantum key: {}";
// "{}" is the failure with its causes.
inline constexpr std::string_view UPGRADE_QUESTION_FAILED = "a question about updates failed: {}";
inline constexpr std::string_view UPGRADE_ASKED_TO_UPDATE =
    "an admin's device asks this app to update itself";

using proto::UpdateStatus;
using proto::upgrade_version_text;
using proto::UpgradeReply;
using proto::UpgradeRequest;
using proto::UpgradeState;

} // namespace quorvel::desktop
