/*
 * Answers whether a network's rules are signed by looking for its row in `trust`, and turns a yes
 * into a refusal.
 */
#include "store/signed_state.h"

#include "quorvel/control/store/store.h"

#include <string>

namespace quorvel::control {

namespace detail {

base::Result<bool> has_signed_rules(SqliteConnection& conn, std::string_view network) {
  return conn.query("SELECT 1 FROM trust WHERE network = ?1", network).exists();
}

base::Result<void> refuse_if_signed(SqliteConnection& conn, std::string_view network) {
  base::Result<bool> is_signed = has_signed_rules(conn, network);
  // A failed lookup is returned as an error, never read as unsigned, so a caller that stops on
  // errors makes no change.
  if (!is_signed) {
    return std::move(is_signed.error());
  }
  if (*is_signed) {
    return StoreError::invalid(std::string(SIGNED_RULES_REFUSAL)).to_error();
  }
  return {};
}

} // namespace detail

base::Result<bool> has_signed_rules(Store& store, std::string_view network) {
  return detail::has_signed_rules(store.connection(), network);
}

} // namespace quorvel::control
