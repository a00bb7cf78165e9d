#include "store/signed_state.h"

#include "quorvel/control/store.h"

#include <string>

namespace quorvel::control {

namespace detail {

StoreResult<bool> has_signed_rules(Connection& conn, std::string_view network) {
  return conn.query("SELECT 1 FROM trust WHERE network = ?1", network).exists();
}

StoreResult<void> refuse_if_signed(Connection& conn, std::string_view network) {
  StoreResult<bool> is_signed = has_signed_rules(conn, network);
  if (!is_signed) {
    return std::move(is_signed.error());
  }
  if (*is_signed) {
    return StoreError::invalid(std::string(SIGNED_RULES_REFUSAL)).to_error();
  }
  return {};
}

} // namespace detail

StoreResult<bool> has_signed_rules(Store& store, std::string_view network) {
  return detail::has_signed_rules(store.connection(), network);
}

} // namespace quorvel::control
