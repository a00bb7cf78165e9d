/*
 * Shows or renames the private domain of a network. run_network_domain_command looks up the
 * network, its name and its stored DNS settings; without a new label it prints the current domain,
 * otherwise it passes them to rename_domain. The rename and its activity entries are handed over
 * in one commit_recorded_here call, and the confirmation is printed after that succeeds.
 */
#include "quorvel/control/main/network_domain_command.h"

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/networks/store/dns_changes.h"
#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/networks/store/signed_rules.h"
#include "quorvel/control/server/recorded_changes.h"
#include "quorvel/control/store/store.h"

#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/proto/dns_settings.h"
#include "quorvel/proto/private_tld.h"

#include "quorvel/sys/terminal.h"

#include "quorvel/base/clock.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace quorvel::control {
namespace {

base::Result<void> print_line(std::string_view line) {
  return sys::write_text(sys::STANDARD_OUTPUT, fmt::format("{}\n", line));
}

base::Result<void> rename_domain(Store& store, const mesh::SigningKeys& signer,
                                 const std::string& network, const std::string& name,
                                 const proto::DnsSettings& stored, const std::string& label,
                                 const std::string& to) {
  // A network with signed rules is refused before the new label is even looked at; a null result
  // means there are none.
  auto known = load_known_rules(store, network);
  if (!known) {
    return known.error();
  }
  if (*known != nullptr) {
    return base::Error(fmt::format(fmt::runtime(RULES_SIGNED_NO_RENAME), name),
                       base::ErrorKind::InvalidInput);
  }
  // The normalised label serves just the comparison with the current one; rename_dns_domain gets
  // the text as given.
  auto wanted = proto::normalize_domain_label(to);
  if (!wanted) {
    return wanted.error();
  }
  // Asking for the domain it has is no change, not a mistake.
  if (*wanted == label) {
    return print_line(fmt::format(fmt::runtime(ALREADY_HAS_DOMAIN), name));
  }
  // One timestamp serves both the rename and the recorded change.
  const std::uint64_t now_ms = base::unix_time_ms();
  auto renamed = proto::rename_dns_domain(stored, label, to, now_ms);
  if (!renamed) {
    return renamed.error();
  }
  // A second way to be unchanged: a rename that yields no described change writes nothing and
  // notes no activity.
  const std::vector<std::string> changes = describe_dns_settings_change(stored, *renamed);
  if (changes.empty()) {
    return print_line(fmt::format(fmt::runtime(ALREADY_HAS_DOMAIN), name));
  }
  // Inside, store is the parameter given by commit_recorded_here and hides the outer one. Entries
  // are noted after the write has worked, one per described change.
  auto rename = [&](Store& store, ControlActivities& noted) -> base::Result<void> {
    if (auto written = set_dns_settings(store, network, *renamed); !written) {
      return written;
    }
    for (const std::string& change : changes) {
      noted.push_back({std::string(network), std::nullopt,
                       fmt::format(fmt::runtime(DOMAIN_CHANGE_ACTIVITY), change)});
    }
    return {};
  };
  if (auto written = commit_recorded_here(store, now_ms, signer, rename); !written) {
    return written.error();
  }
  return sys::write_text(
      sys::STANDARD_OUTPUT,
      fmt::format("{}\n{}\n",
                  fmt::format(fmt::runtime(NETWORK_DOMAIN_RENAMED), name, *renamed->domain,
                              proto::PRIVATE_TLD, label, proto::PRIVATE_TLD),
                  NETWORK_DOMAIN_RENAMED_2));
}

} // namespace

base::Result<void> run_network_domain_command(const ControlContext& context,
                                              const NetworkDomain& domain) {
  auto opened = open_store(context.db_path);
  if (!opened) {
    return opened.error();
  }
  Store& store = *opened;
  auto network = find_network_by_name(store, domain.network);
  if (!network) {
    return network.error();
  }
  auto name = get_network_name(store, *network);
  if (!name) {
    return name.error();
  }
  auto stored = get_dns_settings(store, *network);
  if (!stored) {
    return stored.error();
  }
  // Worked out from the settings and the network's name together, and passed on as the label to
  // rename from.
  const std::string label = current_domain_label(stored->settings, *name);
  if (!domain.to) {
    return print_line(fmt::format("{}.{}", label, proto::PRIVATE_TLD));
  }
  // The keys are derived only for a rename, so showing the domain works without them.
  auto signer = mesh::device_signing_keys(context.device_key);
  if (!signer) {
    return signer.error();
  }
  return rename_domain(store, *signer, *network, *name, stored->settings, label, *domain.to);
}

} // namespace quorvel::control
