/*
 * Shows what this device knows of its network's signed rules, or forgets the saved rules on reset.
 * run_trust_command reads the trusted peers and the membership first, since every report needs the
 * peer count and the membership decides which report is given. For a device in a network it then
 * opens a keeper, whose state supplies the newest header, the fingerprint and the signers. Names
 * and problem texts are escaped before they are printed.
 */
#include "quorvel/agent/program/trust_command.h"

#include "quorvel/agent/membership/command_keeper.h"
#include "quorvel/agent/trust/trusted_peers.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/rules/check_code.h"
#include "quorvel/mesh/rules/keeper/rules_log.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/base/escaped_text.h"
#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;

// The names follow the order of the device list, not that of the signers. A signer with no entry
// among the devices is left out, so the text can name fewer devices than signed, or be empty.
std::string signer_names(const mesh::Known& known) {
  const std::vector<proto::EndpointId>& signers = known.newest().header.signers;
  std::string names;
  for (const mesh::Member& member : known.document.devices) {
    if (std::ranges::find(signers, member.id) != signers.end()) {
      names += names.empty() ? "" : ", ";
      names += base::escape_control_chars(member.name);
    }
  }
  return names;
}

} // namespace

base::Result<bool> forget_saved_rules_file(const fs::path& state_folder) {
  std::error_code code;
  // For a missing file, fs::remove returns false and leaves the code clear, so the caller gets
  // false and not an error.
  const bool removed = fs::remove(state_folder / mesh::RULES_LOG_FILE_NAME, code);
  if (code) {
    return base::error_from_code(code).context(DELETING_SAVED_RULES);
  }
  return removed;
}

base::Result<void> run_trust_command(const fs::path& state_folder, bool reset,
                                     const std::function<void(std::string_view)>& print) {
  auto peers = read_trusted_peers_file(state_folder);
  if (!peers) {
    return peers.error();
  }
  auto membership = mesh::load_control_toml(state_folder);
  if (!membership) {
    return membership.error();
  }
  // Built once here because the report without a network and the full one both end with it.
  const std::string local_line = fmt::format(TRUST_LOCAL_PEERS_LINE, peers->size());
  if (!*membership) {
    // A reset outside a network is an error, whereas one inside a network that finds no rules file
    // only prints a line and succeeds.
    if (reset) {
      return base::Error(std::string(TRUST_NOTHING_TO_FORGET), base::ErrorKind::NotFound);
    }
    print(TRUST_NO_NETWORK_LINE);
    print(local_line);
    return base::ok();
  }
  const mesh::Membership& network = **membership;
  if (reset) {
    auto forgotten = forget_saved_rules_file(state_folder);
    if (!forgotten) {
      return forgotten.error();
    }
    if (*forgotten) {
      print(fmt::format(TRUST_FORGOTTEN_LINE, base::escape_control_chars(network.network)));
      print(TRUST_COMPARE_LINE);
    } else {
      print(TRUST_NO_RULES_LINE);
    }
    return base::ok();
  }
  auto key = mesh::load_or_create_device_key(state_folder);
  if (!key) {
    return key.error();
  }
  auto control = mesh::parse_endpoint_id(network.control);
  if (!control) {
    return control.error();
  }
  std::shared_ptr<mesh::RulesKeeper> keeper =
      open_keeper_of_command(key->id(), *control, state_folder);
  print(fmt::format(TRUST_NETWORK_LINE, base::escape_control_chars(network.network),
                    base::escape_control_chars(network.name)));
  const std::shared_ptr<const mesh::KeeperState> state = keeper->state();
  // known can be unset although the keeper holds something; holds_anything tells that case from an
  // empty keeper, and each has its own line.
  if (state->known) {
    const mesh::Known& known = *state->known;
    const proto::Header& newest = known.newest().header;
    print(fmt::format(TRUST_SIGNED_LINE, newest.number));
    print(fmt::format(TRUST_FINGERPRINT_LINE,
                      mesh::format_check_code(mesh::signers_fingerprint(newest))));
    print(fmt::format(TRUST_SIGNED_BY_LINE, signer_names(known)));
    print(fmt::format(TRUST_RECOVERY_LINE, newest.recovery ? "yes" : "no"));
  } else {
    print(state->holds_anything() ? TRUST_NOT_HELD_LINE : TRUST_NOT_SIGNED_LINE);
  }
  // A problem is added to the report above and does not replace it, nor does it make the command
  // fail.
  if (auto problem = keeper->problem_text()) {
    print(fmt::format(TRUST_PROBLEM_LINE, base::escape_control_chars(*problem)));
  }
  print(local_line);
  return base::ok();
}

} // namespace quorvel::agent
