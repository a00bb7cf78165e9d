#pragma once
// Names and texts of the relay program that more than one part of it uses.

#include <string_view>

namespace quorvel::relay {

inline constexpr std::string_view RELAY_PROGRAM = "quorvel-relay";
inline constexpr std::string_view RELAY_VERSION = "0.5.0-beta (build 314)";
// The target of the program's own log events.
inline constexpr std::string_view RELAY_LOG_TARGET = "quorvel_relay";

} // namespace quorvel::relay
