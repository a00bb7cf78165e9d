/*
 * Finds a network's reports setting, preferring its known signed rules over the networks table.
 */
#include "quorvel/control/networks/store/reports_setting.h"

#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/networks/store/signed_rules.h"

namespace quorvel::control {

base::Result<proto::Reports> get_reports_setting(Store& store, std::string_view network) {
  base::Result<std::shared_ptr<const mesh::Known>> known = load_known_rules(store, network);
  if (!known) {
    return std::move(known.error());
  }
  // A null pointer here is no failure: it means no rules are known, so the table's setting counts.
  if (*known) {
    return (*known)->document.reports;
  }
  base::Result<NetworkSettings> settings = get_network_settings(store, network);
  if (!settings) {
    return std::move(settings.error());
  }
  return settings->reports;
}

} // namespace quorvel::control
