#pragma once
// Taking a membership out of the state folder: when this computer leaves its network, when an
// admin removed it, and before a join moves a new membership into place. The settings markers,
// `exit` and `exit-on` stay; the device key goes last, so that a clean-up that stops half-way
// still holds the key of the membership it was taking out.

#include "quorvel/network/service/service_state.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

namespace quorvel::network {

// Where a join into another network prepares its membership.
inline constexpr std::string_view JOINING_FOLDER = "joining";
inline constexpr std::string_view NETWORK_DNS_FILE = "network_dns";
inline constexpr std::string_view BLOCK_LISTS_FOLDER = "block-lists";

inline constexpr std::string_view DELETING_THE_KEY = "deleting the key";
inline constexpr std::string_view DELETING_UNFINISHED_JOIN = "deleting an unfinished membership";

// In this order: the marker `trust-https` deleted and the setting published off; the
// membership dropped from memory; the saved rules forgotten (every keeper of the folder
// emptied); the post-quantum-only switch undecided; `control.toml`; the network map, the DNS
// settings and the block lists (failures ignored); `device.key`. Stops at the first failure of
// the marker, of `control.toml` (its error as it is) or of the key (DELETING_THE_KEY around it).
// With the service's lock held.
boost::asio::awaitable<base::Result<void>> forget_membership(ServiceState& state);

// Removes `joining` with everything in it; a missing folder is no error. Fails with
// DELETING_UNFINISHED_JOIN around the system's error.
base::Result<void> remove_unfinished_join(const std::filesystem::path& state_dir);

} // namespace quorvel::network
