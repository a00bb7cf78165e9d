// Making and revoking join keys.

#include "quorvel/control/people/store/join_keys.h"

#include "quorvel/control/people/store/people.h"

#include "store/row_readers.h"
#include "store/signed_state.h"
#include "store/sqlite_connection.h"
#include "store/transaction.h"
#include "store/typed_text.h"

#include "quorvel/base/saturating.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quorvel::control {
namespace {

using detail::Row;
using detail::SqliteConnection;

// What a new key takes over from the device that makes it. The user id is empty for a device that
// belongs to nobody.
struct Maker {
  std::optional<std::int64_t> user_id;
  std::int64_t age_start = 0;
};

// The age starts at the last renewal, or at creation for a device that was never renewed. Created
// at 1000 and renewed at 5000 gives 5000; without a renewal it gives 1000.
base::Result<Maker> read_maker(SqliteConnection& conn, const proto::EndpointId& id) {
  return conn
      .query("SELECT user_id, COALESCE(renewed_ms, created_ms) FROM devices WHERE id = ?1",
             id.bytes())
      .one([](const Row& row) -> base::Result<Maker> {
        base::Result<std::optional<std::int64_t>> user = row.optional_integer(0);
        if (!user) {
          return std::move(user.error());
        }
        base::Result<std::int64_t> start = row.integer(1);
        if (!start) {
          return std::move(start.error());
        }
        return Maker{*user, *start};
      });
}

} // namespace

// Settles the terms, the maker and the random digits before opening the transaction, so a refusal
// leaves the table untouched. The row holds only the hash, so the returned value is the one place
// where the key appears in plain text.
base::Result<MadeJoinKey> create_join_key(Store& store, std::string_view network,
                                          const JoinKeyTerms& terms, const proto::Device* maker,
                                          std::uint64_t now_ms, const RandomSource& random) {
  SqliteConnection& conn = store.connection();
  // A member's device may make keys for its own person's computers under signed rules too.
  const bool self_service = maker != nullptr && maker->role == proto::MemberRole::Member;
  if (!self_service) {
    if (base::Result<void> refused = detail::refuse_if_signed(conn, network); !refused) {
      return std::move(refused.error());
    }
  }
  std::optional<std::uint64_t> expires_ms;
  // Seconds become milliseconds with arithmetic that stops at the maximum instead of wrapping
  // round to an early date. The cap at I64_MAX is needed because SQLite stores signed 64-bit
  // integers. At a time of 1000000, a lifetime of 600 gives 1600000; a lifetime of 0 leaves the
  // value empty, which means no expiry.
  if (terms.expiry > 0) {
    expires_ms = std::min(base::saturating_add(now_ms, base::saturating_mul(terms.expiry, 1000)),
                          static_cast<std::uint64_t>(detail::I64_MAX));
  }

  // These starting values describe a machine key and stay as they are for one. Only the client
  // branch below changes them.
  proto::DeviceKind kind = proto::DeviceKind::Agent;
  proto::MemberRole role = proto::MemberRole::Member;
  std::optional<std::int64_t> person;
  if (!terms.client) {
    if (terms.person) {
      return StoreError::invalid(std::string(mesh::MACHINES_BELONG_TO_NOBODY)).to_error();
    }
  } else {
    kind = proto::DeviceKind::Client;
    if (terms.person) {
      base::Result<std::optional<UserRow>> found =
          find_user_by_email(store, network, *terms.person);
      if (!found) {
        return std::move(found.error());
      }
      if (!found->has_value()) {
        return StoreError::not_found(fmt::format(fmt::runtime(PERSON_TO_ADD_FIRST), *terms.person))
            .to_error();
      }
      person = (*found)->id;
      // The person's current role decides, so terms.member counts only for a client key that names
      // nobody.
      role = (*found)->user.role;
    } else {
      role = terms.member ? proto::MemberRole::Member : proto::MemberRole::Admin;
    }
  }
  // Tests the role worked out above and not the one in the terms. A key for an admin is therefore
  // held to single use and a limited lifetime even when terms.member is set.
  if (role == proto::MemberRole::Admin) {
    if (base::Result<void> checked = check_join_key_terms(terms.reusable, terms.expiry); !checked) {
      return std::move(checked.error());
    }
  }

  // Filled exactly when there is a maker. Self-service implies a maker, which is what allows the
  // insert below to dereference made_by in that case.
  std::optional<Maker> made_by;
  std::optional<std::string> maker_name;
  if (maker != nullptr) {
    base::Result<Maker> read = read_maker(conn, maker->id);
    if (!read) {
      return std::move(read.error());
    }
    made_by = *read;
    maker_name = maker->user ? fmt::format("{} ({})", maker->name, *maker->user) : maker->name;
  }
  base::Result<std::string> digits = random_hex(JOIN_KEY_RANDOM_BYTES, random);
  if (!digits) {
    return std::move(digits.error());
  }
  MadeJoinKey made{std::string(JOIN_KEY_PREFIX) + *digits, expires_ms};
  base::Result<void> stored =
      detail::with_deferred_transaction(conn, [&](SqliteConnection& tx) -> base::Result<void> {
        // Each new key also sweeps out expired and spent keys, in every network. A key without an
        // expiry is kept by the first test, because comparing NULL is not true in SQL. The tests
        // must agree with find_join_key_in_force, or a key that still works could be deleted.
        if (base::Result<void> cleared =
                tx.query("DELETE FROM join_keys WHERE expires_ms <= ?1 OR (reusable = 0 AND uses "
                         "> 0)",
                         now_ms)
                    .execute();
            !cleared) {
          return cleared;
        }
        // Only a self-service key gets renewed_ms, and it holds the maker's age start and not the
        // present time. For other keys the column stays NULL.
        return tx
            .query("INSERT INTO join_keys (hash, network, kind, role, reusable, expires_ms, "
                   "created_ms, user_id, created_by, created_by_user, created_by_name, "
                   "self_service, renewed_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                   "?11, ?12, ?13)",
                   join_key_hash(made.key), network, detail::word_of(kind), detail::word_of(role),
                   terms.reusable, expires_ms, now_ms, person,
                   maker != nullptr ? std::optional<base::ByteView>(maker->id.bytes())
                                    : std::nullopt,
                   made_by ? made_by->user_id : std::nullopt, maker_name, self_service,
                   self_service ? std::optional<std::int64_t>(made_by->age_start) : std::nullopt)
            .execute();
      });
  if (!stored) {
    return std::move(stored.error());
  }
  return made;
}

// Searches the listed keys first, so an expired or spent key is reported as missing even while its
// row still exists.
base::Result<proto::JoinKeyInfo> revoke_join_key(Store& store, std::string_view network,
                                                 std::string_view id, std::uint64_t now_ms) {
  SqliteConnection& conn = store.connection();
  if (base::Result<void> refused = detail::refuse_if_signed(conn, network); !refused) {
    return std::move(refused.error());
  }
  // Listed ids are lower-case hex, so a typed " 0A1B " has to become "0a1b" before it can match.
  const std::string wanted = proto::to_lower_text(proto::trim_white_space(id));
  base::Result<std::vector<proto::JoinKeyInfo>> keys = list_join_keys(store, network, now_ms);
  if (!keys) {
    return std::move(keys.error());
  }
  // The iterator points into keys, so that vector must stay unchanged until the details are moved
  // out at the end.
  const auto found = std::find_if(keys->begin(), keys->end(),
                                  [&](const proto::JoinKeyInfo& key) { return key.id == wanted; });
  if (found == keys->end()) {
    return StoreError::not_found(MISSING_JOIN_KEY, wanted).to_error();
  }
  // Two keys whose hashes begin alike cannot be told apart by their id: revoking both would
  // take away a key the admin did not mean.
  if (std::count_if(found, keys->end(),
                    [&](const proto::JoinKeyInfo& key) { return key.id == wanted; }) > 1) {
    return StoreError::invalid(fmt::format(fmt::runtime(JOIN_KEY_ID_AMBIGUOUS), wanted)).to_error();
  }
  // hex() gives upper-case digits, hence the lower() to match the wanted id. The delete goes by
  // hash prefix and not by full hash, which is why an ambiguous id has to be turned away before
  // this point.
  if (base::Result<void> deleted =
          conn.query("DELETE FROM join_keys WHERE network = ?1 AND lower(hex(substr(hash, 1, "
                     "?2))) = ?3",
                     network, mesh::JOIN_KEY_ID_BYTES, wanted)
              .execute();
      !deleted) {
    return std::move(deleted.error());
  }
  // The row is gone by now, so the details read before the delete serve as the result.
  return std::move(*found);
}

} // namespace quorvel::control
