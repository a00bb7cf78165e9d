#pragma once
// The exit in use: chosen from the exits the rules allow, asked of the network helper with the
// kill switch, and shown to the service as the exit status.

#include "quorvel/network/engine/engine.h"

#include <string_view>

namespace quorvel::network {

inline constexpr std::string_view EXIT_CHANGED = "internet traffic leaves through another machine";
inline constexpr std::string_view NAMED_EXIT_NOT_ALLOWED =
    "no rule lets this device leave through {}, or an admin has not approved it; internet traffic "
    "stops until you choose another exit or turn it off";
inline constexpr std::string_view NO_EXIT_ALLOWED =
    "no exit can be used: an admin has to approve one and a rule has to name this device; "
    "internet traffic stops until then, or until you turn it off";
inline constexpr std::string_view EXIT_NOT_ANSWERING =
    "the exit does not answer now; internet traffic stops until it does";

void update_exit_status(Engine& engine);

} // namespace quorvel::network
