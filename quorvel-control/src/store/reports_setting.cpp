#include "quorvel/control/reports_setting.h"

#include "store/connection.h"

namespace quorvel::control {

StoreResult<proto::Reports> get_reports_setting(Store& store, std::string_view network) {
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
