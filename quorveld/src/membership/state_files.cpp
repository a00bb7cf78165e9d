/*
 * Clears what a device keeps about the network it belonged to.
 */
#include "quorvel/agent/membership/state_files.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/relay_fallback.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"

namespace quorvel::agent {

base::Result<void> forget_membership(const std::filesystem::path& state_folder) {
  forget_saved_rules(state_folder);
  mesh::clear_pq_only_routing();
  // Removed last, and the only step whose failure reaches the caller.
  return mesh::remove_membership_file(state_folder);
}

void forget_saved_rules(const std::filesystem::path& state_folder) {
  // The `mesh::` qualifier matters: without it this function would call itself.
  mesh::forget_saved_rules(state_folder);
}

} // namespace quorvel::agent
