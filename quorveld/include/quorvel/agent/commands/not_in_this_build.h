#pragma once
// The one answer for a part of the agent that this build lacks, so that such a step fails
// clearly in one place and with one text.

#include <string_view>

namespace quorvel::agent {

// "{}" names the missing part.
inline constexpr std::string_view NOT_IN_THIS_BUILD = "{} is not available in this build yet";

} // namespace quorvel::agent
