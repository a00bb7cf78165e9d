#pragma once
// What a peer is told, and what the records keep, when work it started stops because the peer
// lost the permission that work needs.

#include "quorvel/proto/permissions.h"

#include <string>
#include <string_view>

namespace quorvel::agent {

// "{}" is the permission's word.
inline constexpr std::string_view LOST_PERMISSION =
    "stopped: this device lost the {} permission on this machine";

// LOST_PERMISSION naming `permission`.
std::string lost_permission_text(proto::Permission permission);

} // namespace quorvel::agent
