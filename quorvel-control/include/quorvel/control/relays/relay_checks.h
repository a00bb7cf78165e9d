#pragma once
// The relay lists that networks keep for themselves: their checks, the entries without their
// access keys, and how many direct addresses a ticket carries besides.

#include "quorvel/control/store/store.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

inline constexpr std::size_t MAX_NETWORK_RELAYS = 4;
inline constexpr std::size_t MAX_RELAY_ENTRY_BYTES = 256;

// Refusals of a network's own relays; "{}" as each says.
inline constexpr std::string_view TOO_MANY_NETWORK_RELAYS =
    "a network has at most {} relays of its own";
inline constexpr std::string_view RELAY_ENTRY_TOO_LONG = "that relay address is too long";
inline constexpr std::string_view RELAY_NEEDS_HTTPS = "relay {} needs an https:// address";
inline constexpr std::string_view RELAY_IS_THE_CONTROL_PLANES =
    "{} is one of the control plane's own relays; a network's own relays must be others";
inline constexpr std::string_view RELAY_KEY_DIFFERS =
    "another network uses {} with a different access key; use the relay's key, or another relay";
inline constexpr std::string_view CONTROL_STORAGE_ERROR = "control plane storage error";

// Direct addresses a ticket carries at most.
inline constexpr std::size_t MAX_TICKET_DIRECT_ADDRS = 4;

// The entries without what follows their first "#".
std::vector<std::string> strip_relay_url_keys(const std::vector<std::string>& entries);

// Whether `entries` may be the own relays of the network `network` (an id): none, or the
// refusal text.
std::optional<std::string> check_relay_urls(Store& store, std::string_view network,
                                            const std::vector<std::string>& entries);

} // namespace quorvel::control
