#include "store/rules_table.h"

namespace quorvel::control::detail {

StoreResult<std::int64_t> insert_access_rule(Connection& conn, std::string_view network,
                                             std::string_view from, std::string_view to,
                                             std::uint8_t allow) {
  StoreResult<void> inserted =
      conn.query("INSERT INTO rules (network, from_sel, to_sel, allow) VALUES (?1, ?2, ?3, ?4)",
                 network, from, to, allow)
          .execute();
  if (!inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  return conn.last_insert_rowid();
}

} // namespace quorvel::control::detail
