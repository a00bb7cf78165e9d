#include "quorvel/control/settings.h"

#include "store/connection.h"

namespace quorvel::control {

namespace detail {

StoreResult<std::optional<std::string>> get_setting(Connection& conn, std::string_view key) {
  return conn.query("SELECT value FROM settings WHERE key = ?1", key).optional(read_text_column<0>);
}

StoreResult<std::int64_t> put_setting(Connection& conn, std::string_view key,
                                      std::string_view value) {
  return conn
      .query("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET "
             "value = excluded.value",
             key, value)
      .run();
}

} // namespace detail

StoreResult<std::optional<std::string>> get_setting(Store& store, std::string_view key) {
  return detail::get_setting(store.connection(), key);
}

StoreResult<std::int64_t> put_setting(Store& store, std::string_view key, std::string_view value) {
  return detail::put_setting(store.connection(), key, value);
}

} // namespace quorvel::control
