/*
 * Takes the device out of its network by forgetting the membership and then clearing the files and
 * authorities that were kept for it.
 */
#include "quorvel/agent/program/leave_command.h"

#include "quorvel/agent/control_link/control_peers_file.h"
#include "quorvel/agent/membership/state_files.h"
#include "quorvel/agent/offers/offer_files.h"
#include "quorvel/agent/ports/control_ports.h"
#include "quorvel/agent/program/agent_main.h"

#include "quorvel/mesh/node/network_map_file.h"
#include "quorvel/mesh/rules/keeper/https_authorities.h"

namespace quorvel::agent {

base::Result<void> run_leave_command(const std::filesystem::path& state_folder,
                                     const sys::AuthorityFolder& store,
                                     const std::function<void(std::string_view)>& print) {
  // This step comes first because it alone decides the outcome: if it fails, the error is returned
  // with the other files untouched. No result of the later steps is looked at, so a leftover file
  // does not turn leaving into a failure.
  if (auto forgotten = forget_membership(state_folder); !forgotten) {
    return forgotten;
  }
  remove_control_peers_file(state_folder);
  remove_control_ports_file(state_folder);
  mesh::remove_network_map_file(state_folder);
  remove_subnet_refused_file(state_folder);
  remove_exit_marker_files(state_folder);
  // Authorities still in the store stay recorded, so that leaving again takes them out.
  (void)mesh::untrust_network_authorities(state_folder, store);
  print(LEFT_NETWORK_TEXT);
  return base::ok();
}

} // namespace quorvel::agent
