#pragma once
// The name of the state folder's file of the control plane's last grants, which the control
// link writes and reads (control_link/control_peers_file.h). It is named here, below the link,
// because the Trust's start asks whether the file exists: while the network's rules are
// signed, a missing file means that this machine was removed.

#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view CONTROL_PEERS_FILE_NAME = "control_peers";

} // namespace quorvel::agent
