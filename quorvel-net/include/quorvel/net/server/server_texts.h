#pragma once
// The server's own words in its log and its failures.

#include <string_view>

namespace quorvel::net {

// Log target of the run, the listener and the callers' connections.
inline constexpr std::string_view SERVER_LOG_TARGET = "quorvel_net::server";

inline constexpr std::string_view OPENING_PIPE = "opening {}";
inline constexpr std::string_view WAITING_FOR_CALLERS =
    "waiting for the agent and the network service";
// After the failure's own text.
inline constexpr std::string_view CALLER_NOT_THROUGH = "a caller did not get through: {}";
// With the fields `caller` and `uid`.
inline constexpr std::string_view CALLER_REFUSED = "a caller whose account may not call was closed";
// After the failure's own text.
inline constexpr std::string_view EARLIER_AUTHORITIES_LEFT =
    "could not remove the authorities that an earlier run added: ";
inline constexpr std::string_view MAKING_SERVICE_FOLDER =
    "making the folder for the network service's pipe";

} // namespace quorvel::net
