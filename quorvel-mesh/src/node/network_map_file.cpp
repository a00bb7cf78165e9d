/*
 * Stores a network's map record in one state file with the network id in front, so that a record
 * written for another network reads back as nothing.
 */
#include "quorvel/mesh/node/network_map_file.h"

#include "quorvel/sys/state_file.h"

#include <algorithm>
#include <system_error>

namespace quorvel::mesh {

std::optional<base::Bytes> network_map_record(base::ByteView content, const NetworkId& network) {
  // The length is checked first because `std::equal` reads as many bytes as the id has. Content of
  // exactly that length gives an empty record, not nullopt.
  if (content.size() < NETWORK_ID_BYTES ||
      !std::equal(network.begin(), network.end(), content.begin())) {
    return std::nullopt;
  }
  return base::Bytes(content.begin() + NETWORK_ID_BYTES, content.end());
}

std::optional<base::Bytes> read_network_map_bytes(const std::filesystem::path& state_folder,
                                                  const NetworkId& network) {
  auto content = sys::read_file(state_folder / NETWORK_MAP_FILE);
  // A file that cannot be read counts the same as one that holds no record for this network.
  if (!content) {
    return std::nullopt;
  }
  return network_map_record(*content, network);
}

base::Result<void> write_network_map_bytes(const std::filesystem::path& state_folder,
                                           const NetworkId& network, base::ByteView record) {
  base::Bytes content(network.begin(), network.end());
  content.insert(content.end(), record.begin(), record.end());
  return sys::write_state_file(state_folder / NETWORK_MAP_FILE, content, sys::FileSecrecy::Plain);
}

void remove_network_map_file(const std::filesystem::path& state_folder) {
  std::error_code ignored;
  std::filesystem::remove(state_folder / NETWORK_MAP_FILE, ignored);
}

} // namespace quorvel::mesh
