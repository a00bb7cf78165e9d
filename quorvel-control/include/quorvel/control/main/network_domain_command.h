#pragma once
// `network domain NETWORK [TO]`: prints the network's domain, or gives it the label TO. Names
// under the old domain move to the new one, and the old domain keeps working for 30 days, so
// that devices that have not heard of the change yet still reach their machines.

#include "quorvel/control/main/command_line.h"
#include "quorvel/control/main/control_main.h"

#include "quorvel/base/error.h"

#include <string_view>

namespace quorvel::control {

// With the network's name. A network whose rules are signed is renamed by its admins' devices.
inline constexpr std::string_view RULES_SIGNED_NO_RENAME =
    "the rules of {} are signed, so only its admins rename it: in the app, or with `qv dns "
    "domain rename`";
inline constexpr std::string_view ALREADY_HAS_DOMAIN = "{} already has this domain";
// With one change text of the DNS settings.
inline constexpr std::string_view DOMAIN_CHANGE_ACTIVITY = "{} (with quorvel-control)";
// With the name, the new label, the private word, the old label, the private word.
inline constexpr std::string_view NETWORK_DOMAIN_RENAMED =
    "{} is {}.{} now; {}.{} keeps working for 30 days";
inline constexpr std::string_view NETWORK_DOMAIN_RENAMED_2 =
    "a running server tells devices with its next change of the network, or at once after a "
    "restart";

// Carries out `command`, a `NetworkDomain`, on the store at `context.db_path`, printing on
// standard output. Fails with the store's errors (the network not found among them), the
// refusal of the new label or of the settings it leads to, and `RULES_SIGNED_NO_RENAME`. The
// settings stay renamed when writing the activity records fails.
base::Result<void> run_network_domain_command(const ControlContext& context,
                                              const NetworkDomain& domain);

} // namespace quorvel::control
