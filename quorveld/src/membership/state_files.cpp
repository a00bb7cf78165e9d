#include "quorvel/agent/membership/state_files.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/relay_fallback.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"

#include <system_error>

namespace quorvel::agent {

base::Result<void> forget_membership(const std::filesystem::path& state_folder) {
  forget_saved_rules(state_folder);
  mesh::clear_pq_only_routing();
  return mesh::remove_membership_file(state_folder);
}

void forget_saved_rules(const std::filesystem::path& state_folder) {
  mesh::forget_saved_rules(state_folder);
}

std::optional<base::Bytes> read_network_map_bytes(const std::filesystem::path& state_folder,
                                                  const NetworkId& network) {
  auto content = sys::read_file(state_folder / NETWORK_MAP_FILE);
  if (!content || content->size() < NETWORK_ID_BYTES ||
      !std::equal(network.begin(), network.end(), content->begin())) {
    return std::nullopt;
  }
  return base::Bytes(content->begin() + NETWORK_ID_BYTES, content->end());
}

void remove_network_map_file(const std::filesystem::path& state_folder) {
  std::error_code ignored;
  std::filesystem::remove(state_folder / NETWORK_MAP_FILE, ignored);
}

} // namespace quorvel::agent
