#pragma once
// A control plane that never answers: the agent's link to it only retries.

#include <string_view>

namespace quorvel::agent::testing {

inline constexpr std::string_view ABSENT_CONTROL =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

} // namespace quorvel::agent::testing
