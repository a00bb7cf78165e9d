/*
 * The setting in a network's signed rules wins. Only a network without known signed rules falls
 * back to its stored settings. If either load fails, its error is returned and the other source is
 * not tried.
 */
#include "quorvel/control/reports_setting.h"

#include "quorvel/control/networks.h"
#include "quorvel/control/signed_rules.h"

namespace quorvel::control {

StoreResult<proto::Reports> get_reports_setting(Store& store, std::string_view network) {
  StoreResult<std::shared_ptr<const mesh::Known>> known = load_known_rules(store, network);
  if (!known) {
    return std::move(known.error());
  }
  if (*known) {
    return (*known)->document.reports;
  }
  StoreResult<NetworkSettings> settings = get_network_settings(store, network);
  if (!settings) {
    return std::move(settings.error());
  }
  return settings->reports;
}

} // namespace quorvel::control
