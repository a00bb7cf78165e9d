#pragma once
// The agent's state files that concern its network, and leaving that network.
//
// A state folder is a member of a network while it holds a readable `control.toml`. Leaving
// removes it with the saved signed rules (the file and every keeper of the folder) and returns
// the process's post-quantum-only routing to undecided. The saved network map, 32 bytes of the
// network id and then the map record, is only read for the network it was saved for.

#include "quorvel/proto/codec.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view NETWORK_MAP_FILE = "network_map";
inline constexpr std::size_t NETWORK_ID_BYTES = 32;

using NetworkId = std::array<std::uint8_t, NETWORK_ID_BYTES>;

// Forgets the saved rules, clears the routing switch, then removes `control.toml`. Fails only
// when that file exists and cannot be removed (the system's error); the rules and the switch
// are forgotten by then.
base::Result<void> forget_membership(const std::filesystem::path& state_folder);

// Removes the signed-rules log of the folder and empties every keeper of this process whose
// folder names the same path, each waking its watchers once. Never fails. Blocks.
void forget_saved_rules(const std::filesystem::path& state_folder);

// The bytes of the map record saved for `network`: nothing when the file is missing,
// unreadable, shorter than the id, or saved for another network.
std::optional<base::Bytes> read_network_map_bytes(const std::filesystem::path& state_folder,
                                                  const NetworkId& network);

// The map record saved for `network`; nothing also when the record does not decode.
template <class Map>
std::optional<Map> read_network_map_file(const std::filesystem::path& state_folder,
                                         const NetworkId& network) {
  std::optional<base::Bytes> bytes = read_network_map_bytes(state_folder, network);
  if (!bytes) {
    return std::nullopt;
  }
  auto map = proto::decode<Map>(*bytes);
  if (!map) {
    return std::nullopt;
  }
  return std::move(*map);
}

// Removes the saved map; every failure, a missing file included, is ignored.
void remove_network_map_file(const std::filesystem::path& state_folder);

} // namespace quorvel::agent
