/*
 * Reads a network's people, as a list in address order or one by address, and compares two
 * addresses without regard to letter case.
 */
#include "quorvel/control/people/store/people.h"

#include "store/row_readers.h"
#include "store/sqlite_connection.h"
#include "store/typed_text.h"

#include "quorvel/base/ascii_text.h"

#include <algorithm>
#include <string>

namespace quorvel::control {
namespace {

base::Result<UserRow> read_person(const detail::Row& row) {
  base::Result<detail::PersonRow> read = detail::read_user_row(row);
  if (!read) {
    return std::move(read.error());
  }
  return UserRow{read->id, std::move(read->user)};
}

} // namespace

base::Result<std::vector<UserRow>> list_users(Store& store, std::string_view network) {
  return store.connection()
      .query(std::string(detail::PEOPLE_SELECT) + " WHERE u.network = ?1 ORDER BY u.email", network)
      .all(read_person);
}

// An unknown address gives an empty optional and not an error, so each caller decides whether that
// is a failure.
base::Result<std::optional<UserRow>> find_user_by_email(Store& store, std::string_view network,
                                                        std::string_view email) {
  // Addresses are stored in the normal form of typed addresses: trimmed and lower-cased.
  return store.connection()
      .query(std::string(detail::PEOPLE_SELECT) + " WHERE u.network = ?1 AND u.email = ?2", network,
             detail::email_lookup_form(email))
      .optional(read_person);
}

// Does not trim, so typed text must be trimmed first, as is_own_email does. Case is ignored for
// ASCII letters only.
bool same_email(std::string_view a, std::string_view b) {
  return base::ascii_equal_ignoring_case(a, b);
}

} // namespace quorvel::control
