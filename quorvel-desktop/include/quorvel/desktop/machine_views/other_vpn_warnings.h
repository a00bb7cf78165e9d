#pragma once
// What another VPN does to a connection to a machine, as the notes of the machine's connection
// details say it: it carries this computer's or the machine's internet traffic, it holds the
// connection on a relay, or the direct way leaves this computer through it. One text per note.

#include "quorvel/mesh/agent_client/connection_check.h"

#include <string>
#include <vector>

namespace quorvel::desktop {

std::vector<std::string> describe_other_vpn_route(const mesh::ConnectionCheckReport& report);

} // namespace quorvel::desktop
