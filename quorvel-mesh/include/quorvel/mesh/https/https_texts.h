#pragma once
// What the app and the agent both say about HTTPS in a network.

#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view HTTPS_NEEDS_SIGNED_RULES =
    "HTTPS needs signed rules, so that only an admin's device can make a certificate: turn them "
    "on with `qv network trust on` or in the app";

} // namespace quorvel::mesh
