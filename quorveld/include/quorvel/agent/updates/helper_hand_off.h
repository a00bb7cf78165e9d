#pragma once
// The agent's last step of an update: the downloaded installer goes to the privileged update
// helper, which runs it; the installer then replaces and restarts the agent. The agent never
// runs an installer itself, and only hands one to a helper that root serves.

#include "quorvel/agent/updates/update_settings.h"

#include "quorvel/mesh/update/helper_install.h"

#include "quorvel/base/clock.h"

#include <boost/asio/any_io_executor.hpp>

#include <string>
#include <string_view>

namespace quorvel::agent {

// "{}" names who must allow installing on this system.
inline constexpr std::string_view NO_RIGHT_TO_INSTALL =
    "Quorvel has no right to install something on this computer yet. Update it there once; {} "
    "has to allow that. After that it works from here.";

// NO_RIGHT_TO_INSTALL in this system's words.
std::string no_right_to_install_text();

// Hands installers to the helper that `connect` reaches, returning once the installer runs;
// a helper that does not take it gives `no_right_to_install_text()` (kind PermissionDenied),
// other failures are `mesh::ask_helper_to_install`'s. `clock` must outlive the routine; the
// installer is read on `blocking`.
InstallRoutine helper_hand_off(mesh::HelperConnector connect, base::Clock& clock,
                               boost::asio::any_io_executor blocking);

} // namespace quorvel::agent
