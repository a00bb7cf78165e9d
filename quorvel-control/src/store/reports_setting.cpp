#include "quorvel/control/reports_setting.h"

#include "quorvel/control/networks.h"

namespace quorvel::control {

StoreResult<proto::Reports> get_reports_setting(Store& store, std::string_view network) {
  StoreResult<NetworkSettings> settings = get_network_settings(store, network);
  if (!settings) {
    return std::unexpected(std::move(settings.error()));
  }
  return settings->reports;
}

} // namespace quorvel::control
