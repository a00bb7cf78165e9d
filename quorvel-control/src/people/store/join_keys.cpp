/*
 * Turns join keys into the hashes they are stored under, checks the limits on admin keys, and
 * reads keys back from the table. A key is looked up by its hash alone, so making a key and
 * checking one must both go through join_key_hash. The list applies its tests for expired and
 * spent keys in SQL, while find_join_key_in_force applies them in code after reading the row. The
 * two have to be changed together.
 */
#include "quorvel/control/people/store/join_keys.h"

#include "store/row_readers.h"
#include "store/sqlite_connection.h"

#include "quorvel/crypto/blake3.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include <limits>

namespace quorvel::control {
namespace {

using detail::Row;

// Reads columns by name, so it does not depend on the column order of SELECT *. After the first
// failure the remaining reads are skipped and that first error is returned.
base::Result<JoinKeyRow> read_key(const Row& row) {
  JoinKeyRow key;
  std::optional<base::Error> failure;
  auto get = [&](std::string_view name, auto read, auto& out) {
    if (failure) {
      return;
    }
    auto value = row.by_name(name, read);
    if (!value) {
      failure = std::move(value.error());
      return;
    }
    out = std::move(*value);
  };
  get("network", &Row::text, key.network);
  get("kind", &Row::text, key.kind);
  get("role", &Row::text, key.role);
  get("reusable", &Row::flag, key.reusable);
  get("expires_ms", &Row::optional_integer, key.expires_ms);
  get("uses", &Row::integer, key.uses);
  get("user_id", &Row::optional_integer, key.user_id);
  get("self_service", &Row::flag, key.self_service);
  get("renewed_ms", &Row::optional_integer, key.renewed_ms);
  if (failure) {
    return std::move(*failure);
  }
  return key;
}

} // namespace

// Trimming lets a key pasted with a trailing newline hash to the stored value. Letter case is
// kept, so it has to match.
JoinKeyHash join_key_hash(std::string_view key) {
  return crypto::blake3(base::as_bytes(proto::trim_white_space(key)));
}

// Allows lifetimes from 1 to MAX_ADMIN_INVITE_SECS, both included. The lower bound matters because
// 0 would otherwise mean a key that never expires.
base::Result<void> check_join_key_terms(bool reusable, std::uint64_t lifetime_secs) {
  if (reusable) {
    return StoreError::invalid(std::string(mesh::ADMIN_KEYS_NOT_REUSABLE)).to_error();
  }
  if (lifetime_secs < 1 || lifetime_secs > mesh::MAX_ADMIN_INVITE_SECS) {
    return StoreError::invalid(std::string(mesh::ADMIN_INVITES_LAST_A_WEEK)).to_error();
  }
  return {};
}

base::Result<std::vector<proto::JoinKeyInfo>> list_join_keys(Store& store, std::string_view network,
                                                             std::uint64_t now_ms) {
  return store.connection()
      .query(std::string(detail::JOIN_KEY_SELECT) +
                 " WHERE k.network = ?1 AND (k.expires_ms IS NULL OR k.expires_ms > ?2) AND "
                 "(k.reusable = 1 OR k.uses = 0) ORDER BY k.created_ms DESC, k.hash",
             network, now_ms)
      .all(detail::read_join_key_row);
}

// Gives false for a failed database read as well as for a key that is not in force.
bool is_join_key_usable(Store& store, std::string_view key, std::uint64_t now_ms) {
  return detail::find_join_key_in_force(store.connection(), join_key_hash(key), now_ms).has_value();
}

namespace detail {

// An unknown, an expired and a spent key all give the same InvalidKey error. A key with an expiry
// of 5000 works at 4999 and is refused at 5000. The lookup does not count as a use of the key.
base::Result<JoinKeyRow> find_join_key_in_force(SqliteConnection& conn, const JoinKeyHash& hash,
                                                std::uint64_t now_ms) {
  base::Result<std::optional<JoinKeyRow>> found =
      conn.query("SELECT * FROM join_keys WHERE hash = ?1", hash).optional(read_key);
  if (!found) {
    return std::move(found.error());
  }
  std::optional<JoinKeyRow>& row = *found;
  if (!row) {
    return StoreError(StoreError::InvalidKey{}).to_error();
  }
  JoinKeyRow& key = *row;
  // A present time that no signed 64-bit expiry can lie after counts as past every expiry.
  const bool expired = key.expires_ms && (now_ms > static_cast<std::uint64_t>(detail::I64_MAX) ||
                                          static_cast<std::int64_t>(now_ms) >= *key.expires_ms);
  const bool spent = !key.reusable && key.uses > 0;
  if (expired || spent) {
    return StoreError(StoreError::InvalidKey{}).to_error();
  }
  return std::move(key);
}

} // namespace detail

} // namespace quorvel::control
