#pragma once
// The update helper as the system service `quorvel-helper`: `quorvel_net helper run --service`
// as root. Installing it again reconfigures it; a running helper is not restarted, so the new
// unit takes effect at its next start.

#include "quorvel/net/install/setup/installer_host.h"

#include "quorvel/base/error.h"

#include <string>
#include <string_view>

namespace quorvel::net {

inline constexpr std::string_view HELPER_SERVICE_TITLE = "Quorvel updates";
inline constexpr std::string_view HELPER_SET_UP =
    "updates of Quorvel install without asking for an administrator";
inline constexpr std::string_view HELPER_NOT_SET_UP = "the helper is not set up";
inline constexpr std::string_view HELPER_REMOVED = "the helper is removed";
inline constexpr std::string_view STARTING_HELPER = "starting the helper";

sys::ServiceDefinition helper_service_definition(const std::filesystem::path& program);

base::Result<std::string> install_helper_service(const InstallerHost& host);
base::Result<std::string> uninstall_helper_service(const InstallerHost& host);

} // namespace quorvel::net
