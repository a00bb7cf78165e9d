#pragma once
// Join keys as the store keeps them: never the key text, only its BLAKE3 hash, under which
// enrolment finds the key again.

#include "quorvel/control/store/random_hex.h"
#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

using JoinKeyHash = std::array<std::uint8_t, 32>;

// The BLAKE3 hash of the key text without white space at either end.
JoinKeyHash join_key_hash(std::string_view key);

// The terms of a key that makes admins: single-use, and a lifetime from 1 s to 7 days
// (`lifetime_secs` 0 is no expiry, refused too), as for invitations that make admins. `Invalid`
// `mesh::ADMIN_KEYS_NOT_REUSABLE` or `mesh::ADMIN_INVITES_LAST_A_WEEK`.
base::Result<void> check_join_key_terms(bool reusable, std::uint64_t lifetime_secs);

// What a new join key is for.
struct JoinKeyTerms {
  // The person whose computer the key enrols, by e-mail; only for a person's computer.
  std::optional<std::string> person;
  // Lifetime in seconds; 0: the key never expires.
  std::uint64_t expiry = 0;
  // A person's computer; else a machine.
  bool client = false;
  // For a person's computer without a person: the role it gets is member, else admin.
  bool member = true;
  bool reusable = false;
};

// The text of a key: "qvk-" and 48 lower-case hex digits. Shown once to its maker, never
// stored.
inline constexpr std::string_view JOIN_KEY_PREFIX = "qvk-";
inline constexpr std::size_t JOIN_KEY_RANDOM_BYTES = 24;
// Filled with the address as the caller gave it.
inline constexpr std::string_view PERSON_TO_ADD_FIRST = "person {} (add them with `qv user add`)";

struct MadeJoinKey {
  std::string key;
  std::optional<std::uint64_t> expires_ms;
};

// Makes a key of the network on `terms`, by `maker` (none from the command line), and removes
// the keys of every network that are spent or expired. A machine key is for no person and makes
// a member; a key for a person gives the person's own role. Refusals, before anything is
// written: signed rules, unless a member's device makes the key (a key for its person's own
// computers, which carries the maker's age); `Invalid` `mesh::MACHINES_BELONG_TO_NOBODY`;
// `NotFound` `PERSON_TO_ADD_FIRST`; for keys that make admins the refusals of
// `check_join_key_terms`; "no randomness: ..." when `random` fails.
base::Result<MadeJoinKey> create_join_key(Store& store, std::string_view network,
                                          const JoinKeyTerms& terms, const proto::Device* maker,
                                          std::uint64_t now_ms,
                                          const RandomSource& random = system_random());

// Filled with the id.
inline constexpr std::string_view JOIN_KEY_ID_AMBIGUOUS =
    "more than one join key has the id {}, so none was revoked";

// Revokes the network's key with that id (12 hex digits, trimmed, in either case) among the
// keys still in force at `now_ms`; the key as it was listed. Refuses signed rules; `NotFound`
// "join key ID"; `Invalid` JOIN_KEY_ID_AMBIGUOUS when more than one key in force has that id.
base::Result<proto::JoinKeyInfo> revoke_join_key(Store& store, std::string_view network,
                                                 std::string_view id, std::uint64_t now_ms);

// A join key row as enrolment reads it.
struct JoinKeyRow {
  std::string network;
  std::string kind;
  std::string role;
  bool reusable = false;
  std::optional<std::int64_t> expires_ms;
  std::int64_t uses = 0;
  std::optional<std::int64_t> user_id;
  bool self_service = false;
  std::optional<std::int64_t> renewed_ms;

  friend bool operator==(const JoinKeyRow&, const JoinKeyRow&) = default;
};

// The network's keys still in force at `now_ms` (unexpired, and reusable or unused), newest
// first.
base::Result<std::vector<proto::JoinKeyInfo>> list_join_keys(Store& store, std::string_view network,
                                                             std::uint64_t now_ms);

// Whether the key `key` (trimmed) exists, is unspent and has not expired at `now_ms`. A database
// failure answers false.
bool is_join_key_usable(Store& store, std::string_view key, std::uint64_t now_ms);

namespace detail {
class SqliteConnection;
// The key with that hash, refused with `InvalidKey` when there is none, when it is spent (not
// reusable and used) or when it has expired at `now_ms` (an expiry at the present millisecond
// has passed).
base::Result<JoinKeyRow> find_join_key_in_force(SqliteConnection& conn, const JoinKeyHash& hash,
                                                std::uint64_t now_ms);
} // namespace detail

} // namespace quorvel::control
