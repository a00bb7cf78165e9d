#pragma once
// Which destinations an exit leads to: addresses on the internet, not the reserved, local,
// special or documentation blocks.

#include "quorvel/base/ip_address.h"

#include <optional>
#include <string_view>

namespace quorvel::ip {

inline constexpr std::string_view EXIT_IN_A_LOCAL_NETWORK =
    "it is in a local network, which an exit does not lead to unless it is an approved subnet";
inline constexpr std::string_view EXIT_NOT_ON_THE_INTERNET = "it is not an address on the internet";

// Nothing for an address on the internet; otherwise why an exit does not lead there.
std::optional<std::string_view> exit_destination_problem(const base::IpAddress& address);

} // namespace quorvel::ip
