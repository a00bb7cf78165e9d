#include "quorvel/control/reports_setting.h"

#include "quorvel/control/signed_rules.h"

#include "store/connection.h"

namespace quorvel::control {

StoreResult<proto::Reports> get_reports_setting(Store& store, std::string_view network) {
  StoreResult<std::shared_ptr<const mesh::Known>> signed_rules = load_known_rules(store, network);
  if (!signed_rules) {
    return std::unexpected(std::move(signed_rules.error()));
  }
  if (*signed_rules != nullptr) {
    return (*signed_rules)->rules.reports;
  }
  return store.connection()
      .query("SELECT reports, reports_log FROM networks WHERE id = ?1", network)
      .one([](const detail::Row& row) -> StoreResult<proto::Reports> {
        StoreResult<bool> on = row.flag(0);
        if (!on) {
          return std::unexpected(std::move(on.error()));
        }
        StoreResult<bool> log = row.flag(1);
        if (!log) {
          return std::unexpected(std::move(log.error()));
        }
        return proto::Reports{*on, *log};
      });
}

} // namespace quorvel::control
