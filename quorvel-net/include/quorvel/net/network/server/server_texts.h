#pragma once
// The server's own words in its log and its failures.

// SERVER_LOG_TARGET, the log target of the run, the listener and the callers' connections.
#include "quorvel/net/network/owner/system_owner.h"

#include <string_view>

namespace quorvel::net {

inline constexpr std::string_view OPENING_PIPE = "opening {}";
inline constexpr std::string_view WAITING_FOR_CALLERS =
    "waiting for the agent and the network service";
// After the failure's own text.
inline constexpr std::string_view CALLER_NOT_THROUGH = "a caller did not get through: {}";
// With the fields `caller` and `uid`.
inline constexpr std::string_view CALLER_REFUSED = "a caller whose account may not call was closed";
// With the fields `caller` and `uid`.
inline constexpr std::string_view ACCOUNT_HOLDS_ENOUGH =
    "a caller whose account holds all the connections it may was closed";
// After the failure's own text.
inline constexpr std::string_view EARLIER_AUTHORITIES_LEFT =
    "could not remove the authorities that an earlier run added: ";
inline constexpr std::string_view MAKING_SERVICE_FOLDER =
    "making the folder for the network service's pipe";
// After the failure with its chain.
inline constexpr std::string_view LEFTOVERS_NOT_UNDONE =
    "could not undo everything an earlier run left behind: ";
inline constexpr std::string_view OWNER_ENDED =
    "something went wrong while changing the system's settings";
inline constexpr std::string_view OWNER_FAILED_IN_UNDO =
    "something went wrong while undoing the changes";
// The thread of the owner of the system's settings.
inline constexpr std::string_view OWNER_THREAD = "settings";

// Logged before the chain of why a caller's authorities could not be trusted.
inline constexpr std::string_view AUTHORITIES_NOT_TRUSTED =
    "the network's authorities are not trusted here: ";

} // namespace quorvel::net
