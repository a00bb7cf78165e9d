#pragma once
// The network map a device saved in its state folder: 32 bytes of its control plane's id, then
// the map record. It is read only for the control plane it was saved for, so that a map of an
// earlier network never shows as this one's.

#include "quorvel/proto/codec.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::mesh {

inline constexpr std::string_view NETWORK_MAP_FILE = "network_map";
inline constexpr std::size_t NETWORK_ID_BYTES = 32;

using NetworkId = std::array<std::uint8_t, NETWORK_ID_BYTES>;

// The map record in a file's `content`: nothing when it is shorter than the id or saved for
// another network.
std::optional<base::Bytes> network_map_record(base::ByteView content, const NetworkId& network);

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

// Saves the map record `record` for `network`, replacing the file whole, so that a crash
// leaves the old file or the new one. Fails in context "writing <path>".
base::Result<void> write_network_map_bytes(const std::filesystem::path& state_folder,
                                           const NetworkId& network, base::ByteView record);

// Saves `map` for `network` as above; fails also when it does not encode.
template <class Map>
base::Result<void> write_network_map_file(const std::filesystem::path& state_folder,
                                          const NetworkId& network, const Map& map) {
  base::Result<base::Bytes> record = proto::encode(map);
  if (!record) {
    return std::move(record.error());
  }
  return write_network_map_bytes(state_folder, network, *record);
}

// Removes the saved map; every failure, a missing file included, is ignored.
void remove_network_map_file(const std::filesystem::path& state_folder);

} // namespace quorvel::mesh
