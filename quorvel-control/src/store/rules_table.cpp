/*
 * Inserts and deletes single rows of the `rules` table with bound values. An access rule goes
 * through the general insert with empty port text.
 */
#include "store/rules_table.h"

#include <string>

namespace quorvel::control::detail {

base::Result<std::int64_t> insert_rule_row(SqliteConnection& conn, std::string_view network,
                                           const RuleRow& row) {
  base::Result<void> inserted =
      conn.query("INSERT INTO rules (network, from_sel, to_sel, allow, ports) VALUES (?1, ?2, ?3, "
                 "?4, ?5)",
                 network, row.from_sel, row.to_sel, row.allow, row.ports)
          .execute();
  if (!inserted) {
    return std::move(inserted.error());
  }
  // SQLite keeps this number per connection, so it must be read before another insert runs on
  // `conn`.
  return conn.last_insert_rowid();
}

base::Result<std::int64_t> insert_access_rule(SqliteConnection& conn, std::string_view network,
                                              std::string_view from, std::string_view to,
                                              std::uint8_t allow) {
  return insert_rule_row(conn, network, RuleRow{std::string(from), std::string(to), "", allow});
}

// An id without a row matches nothing, which SQLite does not treat as an error.
base::Result<void> delete_rule_row(SqliteConnection& conn, std::uint64_t id) {
  return conn.query("DELETE FROM rules WHERE id = ?1", id).execute();
}

} // namespace quorvel::control::detail
