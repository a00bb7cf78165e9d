#pragma once
// People of a network as the store hands them out.

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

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
base::Result<std::vector<UserRow>> list_users(Store& store, std::string_view network);

// The person with the address `email` (trimmed and lower-cased first), or none.
base::Result<std::optional<UserRow>> find_user_by_email(Store& store, std::string_view network,
                                                        std::string_view email);

// Adds the person with the address `email` in its normal form (`mesh::parse_email_address`),
// `name` trimmed and `role`, and lifts an earlier removal of the address; the person as
// stored. Refusals (`Invalid`): signed rules, the address parser's text, `mesh::NAME_TOO_LONG`,
// `mesh::ALREADY_IN_NETWORK` with the normal address. All of it commits or none.
base::Result<UserRow> add_user(Store& store, std::string_view network, std::string_view email,
                               std::string_view name, proto::MemberRole role, std::uint64_t now_ms);

struct ChangedRole {
  // The person as stored afterwards.
  UserRow person;
  // How many join keys the change deleted.
  std::uint64_t deleted_keys = 0;

  friend bool operator==(const ChangedRole&, const ChangedRole&) = default;
};

// Changes the role of the person with the address `email`. A new member loses the join keys
// that they or their devices made; a new admin's keys last at most 7 days from `now_ms` and
// the reusable ones are deleted. Refuses signed rules; `NotFound` "person EMAIL" (as given).
base::Result<ChangedRole> set_user_role(Store& store, std::string_view network,
                                        std::string_view email, proto::MemberRole role,
                                        std::uint64_t now_ms);

struct RemovedUser {
  UserRow user;
  std::vector<proto::Device> devices;
  RemovedWith with;

  friend bool operator==(const RemovedUser&, const RemovedUser&) = default;
};

// Removes the person with the address `email`, their devices with what went with them, the
// join keys made for or by them, and blocks the address (with the person's sign-in issuer and
// subject) until the person is added again; one transaction. Refuses signed rules;
// `NotFound` "person EMAIL" (as given).
base::Result<RemovedUser> remove_user(Store& store, std::string_view network,
                                      std::string_view email, std::uint64_t now_ms);

namespace detail {
class SqliteConnection;
// `add_user` without the signed-rules check, inside the caller's transaction.
base::Result<UserRow> insert_user(SqliteConnection& conn, std::string_view network,
                                  std::string_view email, std::string_view name,
                                  proto::MemberRole role, std::uint64_t now_ms);
} // namespace detail

// Whether two e-mail addresses are the same, byte for byte with ASCII letters of either case.
bool same_email(std::string_view a, std::string_view b);

} // namespace quorvel::control
