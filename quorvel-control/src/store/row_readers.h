#pragma once
// Rows of the store's selects as the records the control plane hands out.
//
// The device, person and join-key readers find their columns by name, so they read any select
// that has those columns; the others take columns by position. Every kind is strict (see
// `Row`); the few values that read without failing are named at each reader.

#include "store/sqlite_connection.h"

#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/network_messages.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace quorvel::control::detail {

// The largest value of an INTEGER column.
inline constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// The device select: every column of the device, its person's e-mail and role, its network's
// name and age limit. Every device query appends its condition.
inline constexpr std::string_view DEVICE_SELECT =
    "SELECT d.*, u.email AS user_email, u.role AS user_role, n.name AS network_name,\n"
    "     n.max_device_age_secs FROM devices d JOIN networks n ON n.id = d.network\n"
    "     LEFT JOIN users u ON u.id = d.user_id";
static_assert(DEVICE_SELECT.size() == 200);
// Every column of the person and the number of its devices.
inline constexpr std::string_view PEOPLE_SELECT =
    "SELECT u.*, (SELECT COUNT(*) FROM devices d WHERE d.user_id = u.id) AS devices FROM users u";
// Every column of the join key and its person's e-mail and role.
inline constexpr std::string_view JOIN_KEY_SELECT =
    "SELECT k.*, u.email AS user_email, u.role AS user_role FROM join_keys k LEFT JOIN users u "
    "ON u.id = k.user_id";

// Exactly "agent" is a machine and exactly "admin" an admin; every other word is the other.
proto::DeviceKind device_kind_of_word(std::string_view word);
proto::MemberRole member_role_of_word(std::string_view word);
std::string_view word_of(proto::DeviceKind kind);
std::string_view word_of(proto::MemberRole role);

struct NetworkDevice {
  std::string network;
  proto::Device device;
};

// One row of the device select. `now_ms` decides whether a device past its age is Expired.
// Reads without failing: an id of another length than 32 bytes (32 zero bytes), a negative
// last-seen time (none). Tags are left empty for the caller.
base::Result<NetworkDevice> read_device_row(const Row& row, std::uint64_t now_ms);

// One row of the people select, with the person's row id. Reads without failing: a device
// count that is no integer (0) or outside 32 bits (the 32-bit maximum), a creation time
// below 1 (0).
struct PersonRow {
  std::int64_t id = 0;
  proto::User user;
};
base::Result<PersonRow> read_user_row(const Row& row);

// One row of the join-key select. Its id is the first six bytes of the stored hash in hex.
// Reads without failing: negative times (0, or no expiry), use counts outside 32 bits (the
// 32-bit maximum), no maker's name (empty).
base::Result<proto::JoinKeyInfo> read_join_key_row(const Row& row);

// `device`, `since_ms`, `refused` by position; the device must be 32 bytes.
base::Result<proto::ExitOffer> read_exit_offer_row(const Row& row);

} // namespace quorvel::control::detail
