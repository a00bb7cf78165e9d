#pragma once
// Rows of the control plane's `settings` table: values for the whole control plane by key
// ("relays", "control_addrs", "email", "console") and the markers of one-off repairs.

#include "quorvel/control/store.h"
#include "quorvel/control/store_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::control {

// The value of `key`, or none when there is no row. Fails with `Db`.
StoreResult<std::optional<std::string>> get_setting(Store& store, std::string_view key);

// Writes `value` under `key`, replacing what was there; the number of changed rows. Fails with
// `Db`.
StoreResult<std::int64_t> put_setting(Store& store, std::string_view key, std::string_view value);

namespace detail {
class Connection;
StoreResult<std::optional<std::string>> get_setting(Connection& conn, std::string_view key);
StoreResult<std::int64_t> put_setting(Connection& conn, std::string_view key,
                                      std::string_view value);
} // namespace detail

} // namespace quorvel::control
