// The changes admins make to a network's people without signed rules.

#include "quorvel/control/people/store/people.h"

#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/people/store/join_keys.h"

#include "store/row_readers.h"
#include "store/signed_state.h"
#include "store/sqlite_connection.h"
#include "store/transaction.h"

#include "quorvel/base/saturating.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_document.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace quorvel::control {
namespace {

using detail::SqliteConnection;

// How long the join keys for a person who becomes an admin last at most.
constexpr std::uint64_t ADMIN_KEY_LIFETIME_MS = mesh::MAX_ADMIN_INVITE_SECS * 1000;

// Reads the person back after a change made on the same connection, so callers return what the row
// now holds.
base::Result<UserRow> person_with_id(SqliteConnection& conn, std::int64_t id) {
  base::Result<std::optional<detail::PersonRow>> found =
      conn.query(std::string(detail::PEOPLE_SELECT) + " WHERE u.id = ?1", id)
          .optional(detail::read_user_row);
  if (!found) {
    return std::move(found.error());
  }
  std::optional<detail::PersonRow>& person = *found;
  if (!person) {
    return StoreError::not_found(MISSING_PERSON).to_error();
  }
  return UserRow{person->id, std::move(person->user)};
}

// Turns the empty result of the lookup into a not-found error that names the address, for
// operations that need the person to exist.
base::Result<UserRow> existing_person(Store& store, std::string_view network,
                                      std::string_view email) {
  base::Result<std::optional<UserRow>> found = find_user_by_email(store, network, email);
  if (!found) {
    return std::move(found.error());
  }
  std::optional<UserRow>& person = *found;
  if (!person) {
    return StoreError::not_found(MISSING_PERSON, email).to_error();
  }
  return std::move(*person);
}

} // namespace

namespace detail {

// Makes two writes that belong together, the new person and the lifting of a block, so it expects
// to be called inside a transaction, as add_user does.
base::Result<UserRow> insert_user(SqliteConnection& conn, std::string_view network,
                                  std::string_view email, std::string_view name,
                                  proto::MemberRole role, std::uint64_t now_ms) {
  base::Result<std::string> address = mesh::parse_email_address(email);
  if (!address) {
    return StoreError::invalid(address.error().message()).to_error();
  }
  const std::string_view trimmed = proto::trim_white_space(name);
  // The limit counts bytes and not characters, so a name with accented letters in UTF-8 reaches it
  // with fewer letters.
  if (trimmed.size() > mesh::MAX_PERSON_NAME_BYTES) {
    return StoreError::invalid(std::string(mesh::NAME_TOO_LONG)).to_error();
  }
  base::Result<void> inserted =
      conn.query("INSERT INTO users (network, email, name, role, created_ms) VALUES (?1, ?2, ?3, "
                 "?4, ?5)",
                 network, *address, trimmed, word_of(role), now_ms)
          .execute();
  if (!inserted) {
    // A duplicate address is recognised by the table's unique constraint, which leaves no gap
    // between a check and the insert. Other database errors are passed on unchanged.
    const DbError* cause = database_cause_of(inserted.error());
    if (cause != nullptr && cause->extended_code == SQLITE_CONSTRAINT_UNIQUE) {
      return StoreError::invalid(fmt::format(fmt::runtime(mesh::ALREADY_IN_NETWORK), *address))
          .to_error();
    }
    return std::move(inserted.error());
  }
  // Read straight after the insert, because another insert on this connection would replace the
  // value.
  const std::int64_t id = conn.last_insert_rowid();
  // remove_user leaves a block on the address. Adding the person again has to lift it, or the
  // address would be listed as a member and as blocked at once. Deleting nothing is fine for
  // someone who was never blocked.
  if (base::Result<void> unblocked =
          conn.query("DELETE FROM blocked WHERE network = ?1 AND email = ?2", network, *address)
              .execute();
      !unblocked) {
    return std::move(unblocked.error());
  }
  return person_with_id(conn, id);
}

} // namespace detail

base::Result<UserRow> add_user(Store& store, std::string_view network, std::string_view email,
                               std::string_view name, proto::MemberRole role,
                               std::uint64_t now_ms) {
  SqliteConnection& conn = store.connection();
  if (base::Result<void> refused = detail::refuse_if_signed(conn, network); !refused) {
    return std::move(refused.error());
  }
  return detail::with_deferred_transaction(conn, [&](SqliteConnection& tx) {
    return detail::insert_user(tx, network, email, name, role, now_ms);
  });
}

// Changes the role and the join keys that depend on it in one transaction, so a new role does not
// take effect with the old keys left as they were.
base::Result<ChangedRole> set_user_role(Store& store, std::string_view network,
                                        std::string_view email, proto::MemberRole role,
                                        std::uint64_t now_ms) {
  SqliteConnection& conn = store.connection();
  if (base::Result<void> refused = detail::refuse_if_signed(conn, network); !refused) {
    return std::move(refused.error());
  }
  base::Result<UserRow> person = existing_person(store, network, email);
  if (!person) {
    return std::move(person.error());
  }
  const std::int64_t id = person->id;
  return detail::with_deferred_transaction(
      conn, [&](SqliteConnection& tx) -> base::Result<ChangedRole> {
        std::int64_t deleted = 0;
        if (base::Result<void> changed =
                tx.query("UPDATE users SET role = ?2 WHERE id = ?1", id, detail::word_of(role))
                    .execute();
            !changed) {
          return std::move(changed.error());
        }
        base::Result<void> keys;
        switch (role) {
        case proto::MemberRole::Member:
          // Stepping down takes away the keys this person made. The first test finds those
          // recorded under the person, even if the making device has since gone; the second finds
          // those made by devices that belong to the person now.
          keys =
              tx.query("DELETE FROM join_keys WHERE created_by_user = ?1\n"
                       "                 OR created_by IN (SELECT id FROM devices WHERE user_id = "
                       "?1)",
                       id)
                  .execute();
          // changes() reports on the latest statement, so it must be read before another one runs.
          deleted = tx.changes();
          break;
        case proto::MemberRole::Admin:
          // Becoming an admin puts the limit for admin keys on keys already made for this person.
          // With a limit at 9000, an empty expiry and one of 12000 both become 9000, while 5000
          // stays. COALESCE is needed because SQLite's two-argument MIN gives NULL when either
          // value is NULL.
          keys =
              tx.query("UPDATE join_keys SET expires_ms = MIN(COALESCE(expires_ms, ?2), ?2) WHERE "
                       "user_id = ?1",
                       id, base::saturating_add(now_ms, ADMIN_KEY_LIFETIME_MS))
                  .execute();
          // Without this test the second statement would overwrite the error of the first.
          if (keys) {
            // Admin keys must be single use, as check_join_key_terms demands, so reusable ones are
            // deleted and not just shortened. Only these deletions are counted.
            keys =
                tx.query("DELETE FROM join_keys WHERE user_id = ?1 AND reusable = 1", id).execute();
            deleted = tx.changes();
          }
          break;
        }
        if (!keys) {
          return std::move(keys.error());
        }
        // The person read before the transaction still has the old role, so the row is read again
        // for the result.
        base::Result<UserRow> changed = person_with_id(tx, id);
        if (!changed) {
          return std::move(changed.error());
        }
        return ChangedRole{std::move(*changed), static_cast<std::uint64_t>(deleted)};
      });
}

// The person and the device list are read before the deletion, since the result describes rows
// that no longer exist afterwards. Devices, keys, block and person then go through one
// transaction.
base::Result<RemovedUser> remove_user(Store& store, std::string_view network,
                                      std::string_view email, std::uint64_t now_ms) {
  SqliteConnection& conn = store.connection();
  if (base::Result<void> refused = detail::refuse_if_signed(conn, network); !refused) {
    return std::move(refused.error());
  }
  base::Result<UserRow> person = existing_person(store, network, email);
  if (!person) {
    return std::move(person.error());
  }
  base::Result<std::vector<proto::Device>> devices = list_devices(store, network, now_ms);
  if (!devices) {
    return std::move(devices.error());
  }
  // Keeps only the devices of this person. A device that belongs to nobody has an empty user,
  // which equals no address, so it drops off the list and stays in the network.
  std::erase_if(*devices,
                [&](const proto::Device& device) { return device.user != person->user.email; });
  const std::int64_t id = person->id;
  base::Result<RemovedWith> with = detail::with_deferred_transaction(
      conn, [&](SqliteConnection& tx) -> base::Result<RemovedWith> {
        base::Result<RemovedWith> removed = detail::remove_network_devices(tx, network, *devices);
        if (!removed) {
          return removed;
        }
        base::Result<std::int64_t> keys =
            tx.query("DELETE FROM join_keys WHERE ?1 IN (user_id, created_by_user)", id).run();
        if (!keys) {
          return std::move(keys.error());
        }
        // Adds to the count that came back from removing the devices, so the total covers both
        // steps.
        removed->join_keys += static_cast<std::uint64_t>(*keys);
        // The order matters: the block copies its values from the person's row, so it must be
        // written before that row is deleted. REPLACE lets the copy succeed when a conflicting
        // block is already there.
        for (const char* sql :
             {"INSERT OR REPLACE INTO blocked (network, email, issuer, subject)\n"
              "             SELECT network, email, issuer, subject FROM users WHERE id = ?1",
              "DELETE FROM users WHERE id = ?1"}) {
          if (base::Result<void> done = tx.query(sql, id).execute(); !done) {
            return std::move(done.error());
          }
        }
        return removed;
      });
  if (!with) {
    return std::move(with.error());
  }
  return RemovedUser{std::move(*person), std::move(*devices), std::move(*with)};
}

} // namespace quorvel::control
