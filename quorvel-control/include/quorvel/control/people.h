#pragma once
// People of a network as the store hands them out.

#include "quorvel/control/store.h"
#include "quorvel/control/store_error.h"

#include "quorvel/proto/control_reply.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::control {

// A person with the row id that devices and join keys refer to.
struct UserRow {
  std::int64_t id = 0;
  proto::User user;

  friend bool operator==(const UserRow&, const UserRow&) = default;
};

// The network's people by e-mail address.
StoreResult<std::vector<UserRow>> list_users(Store& store, std::string_view network);

// The person with the address `email` (trimmed and lower-cased first), or none.
StoreResult<std::optional<UserRow>> find_user_by_email(Store& store, std::string_view network,
                                                       std::string_view email);

} // namespace quorvel::control
