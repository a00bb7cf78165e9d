#pragma once
// Telling the service manager how a service is doing: systemd's notification datagrams to the
// socket named by $NOTIFY_SOCKET (a path, or an abstract name after "@"), each a few
// "KEY=value" lines such as "READY=1\nSTATUS=Running".

#include "quorvel/base/error.h"

#include <string_view>

namespace quorvel::sys {

inline constexpr std::string_view NOTIFY_SOCKET_VARIABLE = "NOTIFY_SOCKET";
inline constexpr std::string_view NO_SERVICE_MANAGER =
    "NOTIFY_SOCKET is not set: the service manager did not start this program";

// Sends `state` to the service manager. Fails (kind NotFound) with `NO_SERVICE_MANAGER` when
// the variable is not set, else with the system's error of sending.
base::Result<void> notify_service_manager(std::string_view state);

} // namespace quorvel::sys
