/*
 * Turns rows of the store's selects into protocol records. The readers that go by name share one
 * pattern: a `Columns` over the row hands out each value and remembers the first failure, so a
 * reader runs straight to its end, where `finish` chooses between record and error. Odd values
 * that should not spoil a row are clamped or dropped on the way. The exit-offer reader works
 * without `Columns` and returns at the first bad column itself.
 */
#include "store/row_readers.h"

#include "quorvel/base/hex.h"

#include <algorithm>
#include <limits>

namespace quorvel::control::detail {
namespace {

constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Reads columns by name until the first one fails; later reads give empty values and the
// row's result is that first failure.
class Columns {
public:
  // Keeps a reference, so the row must outlive this object.
  explicit Columns(const Row& row) : row_(row) {}

  // `read` is called with a row and a column index, as `&Row::integer` is. The value type of its
  // result decides what an empty value is: 0, an empty string or no value.
  template <class Read> auto get(std::string_view name, Read read) {
    using T = typename std::invoke_result_t<Read, const Row&, int>::value_type;
    // Once a column has failed no further one is looked up, so the first error cannot be
    // overwritten.
    if (failure_) {
      return T{};
    }
    auto value = row_.by_name(name, read);
    if (!value) {
      failure_ = std::move(value.error());
      return T{};
    }
    return std::move(*value);
  }
  // The record, or the first failure.
  template <class T> base::Result<T> finish(T value) {
    // Must follow the last `get`, since a failure noted after this check would be lost.
    if (failure_) {
      return std::move(*failure_);
    }
    return value;
  }

private:
  const Row& row_;
  std::optional<base::Error> failure_;
};

// A sum overflows only when both numbers have the same sign, so the sign of `b` alone tells which
// end was passed: I64_MAX + 1 gives I64_MAX.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? I64_MAX : I64_MIN;
  }
  return sum;
}

// The age limit of a person's device: counted from `renewed_ms`, else `created_ms`.
std::optional<std::uint64_t> read_expiry(Columns& columns, proto::DeviceKind kind) {
  // Machines have no age limit, and for them the age columns are not even read.
  if (kind != proto::DeviceKind::Client) {
    return std::nullopt;
  }
  const std::int64_t max_age = columns.get("max_device_age_secs", &Row::integer);
  // 0 is the column's default and means no limit. After an earlier failure `get` gives 0 as well,
  // so the reading stops here.
  if (max_age <= 0) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> renewed = columns.get("renewed_ms", &Row::optional_integer);
  // `created_ms` is read only when there is no renewal.
  const std::int64_t start = renewed ? *renewed : columns.get("created_ms", &Row::integer);
  // Seconds become milliseconds, 86400 giving 86400000. A limit above I64_MAX / 1000 would
  // overflow the multiplication, so it counts as the longest possible age.
  const std::int64_t age_ms = max_age > I64_MAX / 1000 ? I64_MAX : max_age * 1000;
  const std::int64_t expires = saturating_add(start, age_ms);
  // A negative sum becomes 0, a time long past. Cast directly, it would turn into a huge time that
  // is never reached: a start of -5000 with a limit of 2 seconds gives -3000, hence 0.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(expires, 0));
}

// 7 stays 7, while 4294967296 and -1 both give 4294967295.
std::uint32_t clamp_count(std::int64_t value) {
  // Negative counts, taken as unsigned, are above every 32-bit value too.
  return value < 0 || value > U32_MAX ? U32_MAX : static_cast<std::uint32_t>(value);
}

} // namespace

proto::DeviceKind device_kind_of_word(std::string_view word) {
  return word == "agent" ? proto::DeviceKind::Agent : proto::DeviceKind::Client;
}

// A failed column read arrives here as an empty word and so gives Member, never Admin.
proto::MemberRole member_role_of_word(std::string_view word) {
  return word == "admin" ? proto::MemberRole::Admin : proto::MemberRole::Member;
}

// The return after the switch serves values outside the enumeration and agrees with what
// `device_kind_of_word` makes of an unknown word.
std::string_view word_of(proto::DeviceKind kind) {
  switch (kind) {
  case proto::DeviceKind::Agent:
    return "agent";
  case proto::DeviceKind::Client:
    return "client";
  }
  return "client";
}

std::string_view word_of(proto::MemberRole role) {
  switch (role) {
  case proto::MemberRole::Admin:
    return "admin";
  case proto::MemberRole::Member:
    return "member";
  }
  return "member";
}

base::Result<NetworkDevice> read_device_row(const Row& row, std::uint64_t now_ms) {
  Columns columns(row);
  NetworkDevice read;
  proto::Device& device = read.device;
  read.network = columns.get("network", &Row::text);
  const base::Bytes id = columns.get("id", &Row::bytes);
  // A wrong length leaves the default id in place, while a column that cannot be read as bytes
  // still fails the row through `columns`.
  if (base::Result<proto::EndpointId> read_id = proto::EndpointId::from_bytes(id)) {
    device.id = *read_id;
  }
  device.name = columns.get("name", &Row::text);
  device.kind = device_kind_of_word(columns.get("kind", &Row::text));

  // A person's device takes its person's role, unless the signed rules limit it to its own.
  const std::optional<std::string> user_role = columns.get("user_role", &Row::optional_text);
  // `limited` is read only for a device with a person. With `role` "member" and `user_role`
  // "admin", a `limited` of 0 gives Admin and 1 gives Member.
  const bool own_role = !user_role || columns.get("limited", &Row::integer) != 0;
  device.role = member_role_of_word(own_role ? columns.get("role", &Row::text) : *user_role);

  device.info.hostname = columns.get("hostname", &Row::text);
  device.info.os = columns.get("os", &Row::text);
  device.info.arch = columns.get("arch", &Row::text);
  device.info.version = columns.get("version", &Row::text);
  const std::optional<std::int64_t> last_seen = columns.get("last_seen_ms", &Row::optional_integer);
  // A negative time would turn into a huge one in the cast below.
  if (last_seen && *last_seen >= 0) {
    device.last_seen_ms = static_cast<std::uint64_t>(*last_seen);
  }
  device.user = columns.get("user_email", &Row::optional_text);
  // Needs `device.kind` from above, and the status below needs the expiry.
  device.expires_ms = read_expiry(columns, device.kind);

  // An expiry at the present millisecond has passed.
  if (columns.get("approved", &Row::integer) == 0) {
    // Approval is looked at before age, so an unapproved device past its age still shows as
    // Pending.
    device.status = proto::DeviceStatus::Pending;
  } else if (device.expires_ms && *device.expires_ms <= now_ms) {
    // With an expiry of 5000 the device is Active at 4999 and Expired at 5000.
    device.status = proto::DeviceStatus::Expired;
  } else {
    device.status = proto::DeviceStatus::Active;
  }
  return columns.finish(std::move(read));
}

base::Result<PersonRow> read_user_row(const Row& row) {
  Columns columns(row);
  PersonRow read;
  proto::User& user = read.user;
  read.id = columns.get("id", &Row::integer);
  user.email = columns.get("email", &Row::text);
  user.name = columns.get("name", &Row::text);
  user.role = member_role_of_word(columns.get("role", &Row::text));
  // The count is only shown; one that cannot be read shows as no devices.
  base::Result<std::int64_t> devices = row.by_name("devices", &Row::integer);
  // The count was read from the row directly, not through `columns`, which would have made its
  // failure the failure of the whole row.
  user.devices = devices ? clamp_count(*devices) : 0;
  const std::int64_t created = columns.get("created_ms", &Row::integer);
  user.created_ms = created < 1 ? 0 : static_cast<std::uint64_t>(created);
  return columns.finish(std::move(read));
}

base::Result<proto::JoinKeyInfo> read_join_key_row(const Row& row) {
  Columns columns(row);
  proto::JoinKeyInfo key;
  const base::Bytes hash = columns.get("hash", &Row::bytes);
  // `min` keeps a hash shorter than six bytes, such as the empty one after a failed read, from
  // being cut past its end. Bytes 10 21 32 43 54 65 76 give the id "102132435465".
  key.id = base::to_hex(base::ByteView(hash).first(std::min<std::size_t>(hash.size(), 6)));
  key.kind = device_kind_of_word(columns.get("kind", &Row::text));
  // A key for a person gives that person's role as it is now.
  const std::optional<std::string> user_role = columns.get("user_role", &Row::optional_text);
  // The key's own role counts only when no person is joined to it.
  key.role = member_role_of_word(user_role ? *user_role : columns.get("role", &Row::text));
  key.reusable = columns.get("reusable", &Row::flag);
  key.user = columns.get("user_email", &Row::optional_text);
  key.created_by = columns.get("created_by_name", &Row::optional_text).value_or("");
  const std::int64_t created = columns.get("created_ms", &Row::integer);
  key.created_ms = created < 1 ? 0 : static_cast<std::uint64_t>(created);
  const std::optional<std::int64_t> expires = columns.get("expires_ms", &Row::optional_integer);
  // An expiry of 0 is kept as a time, unlike a missing or negative one.
  if (expires && *expires >= 0) {
    key.expires_ms = static_cast<std::uint64_t>(*expires);
  }
  key.uses = clamp_count(columns.get("uses", &Row::integer));
  return columns.finish(std::move(key));
}

base::Result<proto::ExitOffer> read_exit_offer_row(const Row& row) {
  base::Result<std::array<std::uint8_t, 32>> machine = row.id32(0);
  if (!machine) {
    return std::move(machine.error());
  }
  base::Result<std::int64_t> since = row.integer(1);
  if (!since) {
    return std::move(since.error());
  }
  base::Result<bool> refused = row.flag(2);
  if (!refused) {
    return std::move(refused.error());
  }
  // A time below 1 becomes 0, so the cast never meets a negative number.
  return proto::ExitOffer{proto::EndpointId{*machine},
                          *since < 1 ? 0 : static_cast<std::uint64_t>(*since), *refused};
}

} // namespace quorvel::control::detail
