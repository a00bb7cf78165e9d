#pragma once
// What this computer's agent program says when the app runs one of its commands: the state of
// its service in the answer to `service status`, and the one-line reason in what a failed
// command wrote to its error output.

#include "quorvel/base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view AGENT_GAVE_NO_STATUS = "quorveld gave no status";
inline constexpr std::string_view AGENT_GAVE_NO_REASON = "no reason given";

enum class ServiceState : std::uint8_t { NotInstalled = 0, Installed = 1, Running = 2 };

// The state in the first line of `output`, after its first ": ": "not installed…" is
// NotInstalled, a first word (up to ",", " " or "(") of "running" or "active" is Running, any
// other word Installed, in any case. Fails with AGENT_GAVE_NO_STATUS when there is no such
// line or nothing after the separator.
base::Result<ServiceState> parse_service_status(std::string_view output);

// The reason in a command's error output: the first line that begins with "Error:", without
// that prefix, and each later line that is not empty or "Caused by:" after ": ", a cause's
// number ("0: ") left out; else the last line that is not empty; else AGENT_GAVE_NO_REASON.
std::string agent_failure_reason(std::string_view errors);

} // namespace quorvel::desktop
