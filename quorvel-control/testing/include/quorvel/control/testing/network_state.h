#pragma once
// What an admin's device that turns a network's signed rules on learns of the network, read from
// a control plane's database beside it: the people, the devices that do not wait, the rules, the
// DNS and network settings, the ranges and each device's address. The first version drafted from
// it describes the tables as they stand.

#include "quorvel/mesh/rules/draft/rules_first_version.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace quorvel::control::testing {

// The network `name` of the store at `db` as the device `me` sees it at `now_ms`. Fails with the
// store's errors, or when there is no such network.
base::Result<mesh::NetworkState> network_state_in_store(const std::filesystem::path& db,
                                                        std::string_view name,
                                                        const crypto::EndpointId& me,
                                                        std::uint64_t now_ms);

} // namespace quorvel::control::testing
