/*
 * Carries one verified version of the signed rules over into the ordinary tables for people,
 * devices, access rules, settings, DNS and join keys. Each step compares the new version with the
 * previous one, with the rows already stored, or with both, and changes the rows accordingly.
 * People are written first, because devices and join keys refer to their owners by the row ids of
 * users. Steps share the caller's transaction and end at the first error, so the caller must not
 * keep a half-applied version.
 */
#include "networks/store/signed_tables.h"

#include "store/addresses.h"
#include "store/row_readers.h"
#include "store/rules_table.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/store/rule_rows.h"
#include "quorvel/control/store/stored_values.h"

#include "quorvel/mesh/rules/people_lookup.h"
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/base/hex.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorvel::control::detail {
namespace {

using IdSet = std::unordered_set<proto::EndpointId>;

// Host numbers from this one up are given out by admins and never move the network's next one.
constexpr std::uint16_t FIRST_UNCOUNTED_HOST = 2047;

// The table knows two kinds here: a Machine becomes an Agent, and every other place, Service
// included, becomes a Client.
std::string_view kind_word(proto::Place place) {
  return word_of(place == proto::Place::Machine ? proto::DeviceKind::Agent
                                                : proto::DeviceKind::Client);
}

// The person with number `owner` by the address the directory gives, as a row id of `users`.
base::Result<std::optional<std::int64_t>> find_owner_user_id(SqliteConnection& tx,
                                                             std::string_view network,
                                                             std::span<const mesh::Entry> people,
                                                             std::optional<std::uint32_t> owner) {
  // No owner, a number the directory does not list and an address without a user row all give an
  // empty result and no error. The lookup reads users, so apply_people must have run for this
  // version.
  if (!owner) {
    return std::nullopt;
  }
  const auto entry = std::find_if(people.begin(), people.end(),
                                  [&](const mesh::Entry& e) { return e.number == *owner; });
  if (entry == people.end()) {
    return std::nullopt;
  }
  return tx.query("SELECT id FROM users WHERE network = ?1 AND email = ?2", network, entry->email)
      .optional(read_integer_column<0>);
}

// People whom the new directory no longer lists are blocked and go with their devices and the
// join keys made out to them; the new directory's people are written with their roles.
base::Result<void> apply_people(SqliteConnection& tx, std::string_view network,
                                const mesh::Known* previous, const mesh::Document& document,
                                std::span<const mesh::Entry> people) {
  // The addresses that may have to go. On the first version these are all the users in the table,
  // since there is no earlier directory to compare with; later only those of the previous
  // directory, so other rows in users are not removed here.
  std::vector<std::string> to_check;
  if (previous == nullptr) {
    base::Result<std::vector<std::string>> emails =
        tx.query("SELECT email FROM users WHERE network = ?1", network).all(read_text_column<0>);
    if (!emails) {
      return std::move(emails.error());
    }
    to_check = std::move(*emails);
  } else if (previous->directory) {
    for (const mesh::Entry& entry : previous->directory->people) {
      to_check.push_back(entry.email);
    }
  }
  for (const std::string& email : to_check) {
    const std::optional<mesh::Entry> kept = mesh::find_person_by_email(people, email);
    if (kept) {
      // A row kept under another spelling of the address takes the directory's, so that the
      // person is updated below rather than added a second time.
      if (kept->email != email) {
        // OR IGNORE covers the case where another row already has the directory's spelling: an
        // address is unique within a network, and the rename is then skipped instead of failing
        // the version.
        base::Result<void> renamed =
            tx.query("UPDATE OR IGNORE users SET email = ?3 WHERE network = ?1 AND email = ?2",
                     network, email, kept->email)
                .execute();
        if (!renamed) {
          return renamed;
        }
      }
      continue;
    }
    // The order matters. The block copies the issuer and subject out of the user row, and the next
    // two statements find the row's id by address, so the user row itself must go last.
    for (const char* statement : {
             "INSERT OR REPLACE INTO blocked (network, email, issuer, subject) SELECT network, "
             "email, issuer, subject FROM users WHERE network = ?1 AND email = ?2",
             "DELETE FROM join_keys WHERE user_id = (SELECT id FROM users WHERE network = ?1 AND "
             "email = ?2)",
             "DELETE FROM devices WHERE user_id = (SELECT id FROM users WHERE network = ?1 AND "
             "email = ?2)",
             "DELETE FROM users WHERE network = ?1 AND email = ?2",
         }) {
      if (base::Result<void> done = tx.query(statement, network, email).execute(); !done) {
        return done;
      }
    }
  }
  for (const mesh::Entry& entry : people) {
    const auto person =
        std::find_if(document.people.begin(), document.people.end(),
                     [&](const mesh::Person& p) { return p.number == entry.number; });
    // A directory entry without a matching person in the document is still written, with the role
    // Member.
    const proto::MemberRole role =
        person == document.people.end() ? proto::MemberRole::Member : person->role;
    // An existing row is updated in place and not replaced, so it keeps its id, to which devices
    // and join keys point, and its creation time.
    base::Result<void> written =
        tx.query("INSERT INTO users (network, email, name, role, created_ms) VALUES (?1, ?2, ?3, "
                 "?4, ?5) ON CONFLICT (network, email) DO UPDATE SET name = excluded.name, role = "
                 "excluded.role",
                 network, entry.email, entry.name, word_of(role), entry.created_ms)
            .execute();
    if (!written) {
      return written;
    }
    // Someone who was dropped by an earlier version and is listed again must not stay blocked.
    base::Result<void> unblocked =
        tx.query("DELETE FROM blocked WHERE network = ?1 AND email = ?2", network, entry.email)
            .execute();
    if (!unblocked) {
      return unblocked;
    }
  }
  return {};
}

// A device's row as it stood before this version changes it; later steps rely on the old name and
// host number found here.
struct TableDevice {
  proto::EndpointId id;
  bool approved = false;
  std::string name;
  std::optional<std::uint16_t> host;
};

base::Result<TableDevice> read_table_device(const Row& row) {
  TableDevice device;
  base::Result<std::array<std::uint8_t, 32>> id = row.id32(0);
  if (!id) {
    return std::move(id.error());
  }
  device.id = proto::EndpointId(*id);
  base::Result<bool> approved = row.flag(1);
  if (!approved) {
    return std::move(approved.error());
  }
  device.approved = *approved;
  base::Result<std::string> name = row.text(2);
  if (!name) {
    return std::move(name.error());
  }
  device.name = std::move(*name);
  // A null host means that no number was given out yet, which is different from a number that
  // cannot be read.
  if (!row.is_null(3)) {
    base::Result<std::uint16_t> host = row.port(3);
    if (!host) {
      return std::move(host.error());
    }
    device.host = *host;
  }
  return device;
}

// The devices that stay, as they were read and in that order, which fixes the order in which
// they are renamed and renumbered.
struct KeptDevices {
  std::vector<TableDevice> devices;
  // Maps an id to its position in the list above. Positions stay right while the list grows, where
  // pointers to its elements would not.
  std::unordered_map<proto::EndpointId, std::size_t> index;

  // Null means that the network had no row for this device. The pointer is good only as long as
  // the list is not changed.
  const TableDevice* find(const proto::EndpointId& id) const {
    const auto found = index.find(id);
    return found == index.end() ? nullptr : &devices[found->second];
  }
};

// Devices that are no members any more wait again, or go when they were members before or the
// version lists them as removed. Returns the devices that stay, as they were read.
base::Result<KeptDevices> sort_table_devices(SqliteConnection& tx, std::string_view network,
                                             const mesh::Known* previous,
                                             const mesh::Document& document, const IdSet& members) {
  // Taken from the previous document's own device list, without its claims, so membership by claim
  // alone does not lead to deletion below.
  IdSet previous_members;
  if (previous != nullptr) {
    for (const mesh::Member& member : previous->document.devices) {
      previous_members.insert(member.id);
    }
  }
  IdSet removed;
  for (const mesh::Removed& gone : document.removed) {
    removed.insert(gone.id);
  }
  base::Result<std::vector<TableDevice>> devices =
      tx.query("SELECT id, approved, name, host FROM devices WHERE network = ?1", network)
          .all(read_table_device);
  if (!devices) {
    return std::move(devices.error());
  }
  KeptDevices kept;
  for (TableDevice& device : *devices) {
    // Only approved devices that lost their membership are touched. One that the previous document
    // listed, or that the new one lists as removed, is deleted; one found in neither place goes
    // back to waiting. A device that is already waiting stays as it is.
    if (!members.contains(device.id) && device.approved) {
      if (previous_members.contains(device.id) || removed.contains(device.id)) {
        // Join keys are found by the device that made them, and they go together with it.
        for (const char* statement :
             {"DELETE FROM join_keys WHERE created_by = ?1", "DELETE FROM devices WHERE id = ?1"}) {
          if (base::Result<void> done = tx.query(statement, device.id.bytes()).execute(); !done) {
            return std::move(done.error());
          }
        }
        continue;
      }
      // Only the row changes: the copy handed on still says approved, because it records what was
      // read.
      base::Result<void> waits =
          tx.query("UPDATE devices SET approved = 0 WHERE id = ?1", device.id.bytes()).execute();
      if (!waits) {
        return std::move(waits.error());
      }
    }
    // The size before the push is the position the device is about to get, and its id must be read
    // before the device is moved away.
    kept.index.emplace(device.id, kept.devices.size());
    kept.devices.push_back(std::move(device));
  }
  return kept;
}

// Writes one member: its row when missing, then its name, role, owner, approval, host, renewal
// and tags. Returns false for a member whose id is a device of another network, of which
// nothing is written.
base::Result<bool> write_member(SqliteConnection& tx, std::string_view network,
                                const mesh::Member& member, const KeptDevices& kept,
                                std::span<const mesh::Entry> people, std::uint64_t now_ms) {
  // Every row of this network that belongs to a member survived the sorting, so null here means
  // that the network has no row for the member yet.
  const TableDevice* table = kept.find(member.id);
  std::optional<std::uint16_t> host = member.host;
  if (table == nullptr) {
    base::Result<bool> elsewhere = tx.query("SELECT 1 FROM devices WHERE id = ?1 AND network != ?2",
                                            member.id.bytes(), network)
                                       .exists();
    if (!elsewhere) {
      return std::move(elsewhere.error());
    }
    if (*elsewhere) {
      return false;
    }
    const std::string_view hostname =
        member.place == proto::Place::Service ? "device-network" : "device";
    // The id's text serves as the first name, so a member that the rules leave unnamed still has
    // one.
    base::Result<void> inserted =
        tx.query("INSERT OR IGNORE INTO devices (id, network, name, kind, role, hostname, os, "
                 "arch, version, created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', '', '', ?7)",
                 member.id.bytes(), network, member.id.to_string(), kind_word(member.place),
                 word_of(member.role), hostname, now_ms)
            .execute();
    if (!inserted) {
      return std::move(inserted.error());
    }
  } else if (!host) {
    // The update below writes the host in any case, so without this a member with no signed number
    // would lose the one it already has.
    host = table->host;
  }
  // An empty name in the rules means that none was set, so the stored name stays.
  if (!member.name.empty()) {
    base::Result<void> named =
        tx.query("UPDATE devices SET name = ?2 WHERE id = ?1 AND network = ?3", member.id.bytes(),
                 member.name, network)
            .execute();
    if (!named) {
      return std::move(named.error());
    }
  }
  base::Result<std::optional<std::int64_t>> owner =
      find_owner_user_id(tx, network, people, member.owner);
  if (!owner) {
    return std::move(owner.error());
  }
  // Limited holds for people's and service devices with the role Member; a Machine is never
  // limited, and neither is a device with another role.
  const bool limited =
      member.place != proto::Place::Machine && member.role == proto::MemberRole::Member;
  // The CASE sees the row before the update: a renewal asked for is settled once the member's
  // renewal is later than the one the device had.
  base::Result<void> updated =
      tx.query("UPDATE devices SET role = ?2, limited = ?3, user_id = ?4, approved = 1, host = "
               "?5, renewed_ms = ?6, again_ms = CASE WHEN COALESCE(renewed_ms, created_ms) < ?6 "
               "THEN NULL ELSE again_ms END WHERE id = ?1 AND network = ?7",
               member.id.bytes(), word_of(member.role), limited, *owner, host, member.renewed_ms,
               network)
          .execute();
  if (!updated) {
    return std::move(updated.error());
  }
  // Tags are replaced as a whole, so those dropped by the version disappear; a tag listed twice is
  // stored once.
  base::Result<void> cleared =
      tx.query("DELETE FROM device_tags WHERE device = ?1", member.id.bytes()).execute();
  if (!cleared) {
    return std::move(cleared.error());
  }
  for (const std::string& tag : member.tags) {
    base::Result<void> tagged =
        tx.query("INSERT OR IGNORE INTO device_tags (device, tag) VALUES (?1, ?2)",
                 member.id.bytes(), tag)
            .execute();
    if (!tagged) {
      return std::move(tagged.error());
    }
  }
  return true;
}

// Runs in a fixed order: sort out the devices that leave, free contested names, write the members,
// give the displaced devices new names, raise the next host number, and last renumber devices
// whose number a member has taken. Each step relies on the rows as the one before left them.
base::Result<void> apply_devices(SqliteConnection& tx, std::string_view network,
                                 const mesh::Known* previous, const mesh::Known& next,
                                 std::span<const mesh::Entry> people, std::uint64_t now_ms) {
  const std::vector<mesh::Member> members = mesh::sort_claims_into_members(next, now_ms);
  IdSet member_ids;
  std::unordered_map<std::string, proto::EndpointId> member_names;
  // Points into the members vector above, which must therefore not be changed while this map is in
  // use.
  std::unordered_map<proto::EndpointId, const mesh::Member*> by_id;
  for (const mesh::Member& member : members) {
    member_ids.insert(member.id);
    by_id.emplace(member.id, &member);
    if (!member.name.empty()) {
      // If two members carry the same name, the first one counts as its holder, since emplace does
      // not overwrite.
      member_names.emplace(member.name, member.id);
    }
  }

  base::Result<KeptDevices> kept =
      sort_table_devices(tx, network, previous, next.document, member_ids);
  if (!kept) {
    return std::move(kept.error());
  }

  // A device that holds a name a member takes gives it up first, so that names may move
  // between devices within one version although the table keeps names unique.
  std::vector<std::pair<proto::EndpointId, std::string>> renamed;
  for (const TableDevice& device : kept->devices) {
    const auto holder = member_names.find(device.name);
    // A device gives way only if its name is wanted by somebody else; a member that already has
    // its own name keeps it throughout.
    if (holder == member_names.end() || holder->second == device.id) {
      continue;
    }
    // The id's text is the stopgap name. Suppose A is alpha and B is beta, and the version swaps
    // them: both first take their ids as names, and then each gets its new one. Renaming A to beta
    // directly would collide with B's row.
    base::Result<void> freed = tx.query("UPDATE devices SET name = ?2 WHERE id = ?1",
                                        device.id.bytes(), device.id.to_string())
                                   .execute();
    if (!freed) {
      return std::move(freed.error());
    }
    // The copy still has the name from before the update, which the new name is built from later.
    renamed.emplace_back(device.id, device.name);
  }

  for (const mesh::Member& member : members) {
    // Only a failure ends the loop. A false result, for an id that belongs to another network, is
    // passed over and the other members are still written.
    base::Result<bool> written = write_member(tx, network, member, *kept, people, now_ms);
    if (!written) {
      return std::move(written.error());
    }
  }

  // Members that the version names received their names in write_member. The rest get a free one
  // based on their old name, which can be chosen only now that the members' names are in the
  // table.
  for (const auto& [id, old_name] : renamed) {
    const auto member = by_id.find(id);
    if (member != by_id.end() && !member->second->name.empty()) {
      continue;
    }
    base::Result<std::string> name = free_device_name(tx, network, old_name);
    if (!name) {
      return std::move(name.error());
    }
    base::Result<void> named =
        tx.query("UPDATE devices SET name = ?2 WHERE id = ?1", id.bytes(), *name).execute();
    if (!named) {
      return std::move(named.error());
    }
  }

  // The next host number moves past the members' before any device is given a new one, and a
  // number still held is never handed out, so no two devices of the network share one.
  std::unordered_set<std::uint16_t> member_hosts;
  std::optional<std::uint16_t> highest_counted;
  for (const mesh::Member& member : members) {
    if (!member.host) {
      continue;
    }
    member_hosts.insert(*member.host);
    // Numbers from the limit up are still recorded as taken but do not count here: hosts 5, 12 and
    // 2047 give a highest of 12, so the next number is at least 13.
    if (*member.host < FIRST_UNCOUNTED_HOST) {
      highest_counted = std::max(highest_counted.value_or(0), *member.host);
    }
  }
  // MAX keeps the counter from going back: with a highest of 12 and a next number already at 20,
  // it stays at 20. If no member has a counted number, the counter is left alone.
  if (highest_counted) {
    base::Result<void> raised =
        tx.query("UPDATE networks SET next_host = MAX(next_host, ?2) WHERE id = ?1", network,
                 std::int64_t{*highest_counted} + 1)
            .execute();
    if (!raised) {
      return raised;
    }
  }
  for (const TableDevice& device : kept->devices) {
    const auto member = by_id.find(device.id);
    const bool has_own_host = member != by_id.end() && member->second->host.has_value();
    // A device moves only if its number was not set by the version and a member now holds the same
    // one. If B is signed with 5 while A merely had 5 in the table, A gets a new number and B
    // keeps 5.
    if (has_own_host || !device.host || !member_hosts.contains(*device.host)) {
      continue;
    }
    if (base::Result<void> moved = assign_host_number(tx, network, device.id.bytes()); !moved) {
      return moved;
    }
  }
  return {};
}

// The id is kept apart from the row, so a stored rule can be compared with a wanted one by content
// alone.
struct TableRule {
  std::int64_t id = 0;
  RuleRow row;
};

base::Result<TableRule> read_table_rule(const Row& row) {
  TableRule rule;
  base::Result<std::int64_t> id = row.integer(0);
  if (!id) {
    return std::move(id.error());
  }
  rule.id = *id;
  // The indexes follow the column order of the query in apply_rules. Column 3 is missing here
  // because it is a number and is read separately below.
  const std::array<std::pair<int, std::string*>, 3> texts = {
      {{1, &rule.row.from_sel}, {2, &rule.row.to_sel}, {4, &rule.row.ports}}};
  for (auto [index, text] : texts) {
    base::Result<std::string> read = row.text(index);
    if (!read) {
      return std::move(read.error());
    }
    *text = std::move(*read);
  }
  base::Result<std::int64_t> allow = row.integer(3);
  if (!allow) {
    return std::move(allow.error());
  }
  // Checked before narrowing to eight bits, where 256 would silently become 0 and change what the
  // rule permits.
  if (*allow < 0 || *allow > 0xff) {
    return column_failure("allow: a permission set out of range").to_error();
  }
  rule.row.allow = static_cast<std::uint8_t>(*allow);
  return rule;
}

// Rules equal to one the document has stay with their ids; the others go; the document's rules
// left over are added in its order.
base::Result<void> apply_rules(SqliteConnection& tx, std::string_view network,
                               const mesh::Document& document, const mesh::Directory& directory) {
  // Starts as all the document's rules and shrinks with each match, until only those to be added
  // are left.
  std::vector<RuleRow> wanted = rule_rows_of_document(document, directory);
  base::Result<std::vector<TableRule>> stored =
      tx.query("SELECT id, from_sel, to_sel, allow, ports FROM rules WHERE network = ?1 ORDER BY "
               "id",
               network)
          .all(read_table_rule);
  if (!stored) {
    return std::move(stored.error());
  }
  for (const TableRule& rule : *stored) {
    const auto same = std::find(wanted.begin(), wanted.end(), rule.row);
    if (same != wanted.end()) {
      // Erasing the match lets one wanted rule keep only one stored row. If a rule is stored twice
      // and wanted once, the first row stays and the second is deleted.
      wanted.erase(same);
      continue;
    }
    if (base::Result<void> gone = tx.query("DELETE FROM rules WHERE id = ?1", rule.id).execute();
        !gone) {
      return gone;
    }
  }
  for (const RuleRow& row : wanted) {
    if (base::Result<std::int64_t> added = insert_rule_row(tx, network, row); !added) {
      return std::move(added.error());
    }
  }
  return {};
}

base::Result<void> apply_settings(SqliteConnection& tx, std::string_view network,
                                  const mesh::Document& document) {
  std::uint32_t v4 = 0;
  for (std::uint8_t octet : document.ranges.v4.octets) {
    v4 = (v4 << 8) | octet;
  }
  // Only the first six octets are stored. These 48 bits always fit the signed column as a positive
  // number.
  std::int64_t v6 = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    v6 = (v6 << 8) | document.ranges.v6.octets[i];
  }
  return tx
      .query("UPDATE networks SET approve_devices = ?2, max_device_age_secs = ?3, range_v4 = ?4, "
             "range_v6 = ?5 WHERE id = ?1",
             network, document.settings.approve_devices, document.settings.max_device_age_secs,
             std::int64_t{v4}, v6)
      .execute();
}

// The revision moves only when the stored text changes, so devices are not sent settings
// they already have.
base::Result<void> apply_dns(SqliteConnection& tx, std::string_view network,
                             const mesh::Known* previous, const mesh::Document& document) {
  // Equal settings need no encoding and no write. On a first version there is nothing to compare
  // with, so the condition in the statement below decides alone.
  if (previous != nullptr && previous->document.dns == document.dns) {
    return {};
  }
  base::Result<std::string> json = dns_settings_to_json(document.dns);
  if (!json) {
    return std::move(json.error());
  }
  // IS NOT also treats a null column as different from the new text, where a plain inequality
  // would match no row.
  return tx
      .query("UPDATE networks SET dns = ?2, dns_revision = dns_revision + 1 WHERE id = ?1 AND dns "
             "IS NOT ?2",
             network, *json)
      .execute();
}

// The document's invitations as join keys. Keys are stored under the digest of their text,
// which is what enrolment looks them up by. Before the first version every key of the network
// goes; after that only the keys of invitations that the new version dropped. A key already
// stored keeps its uses, kind and maker; one stored for another network is left alone.
base::Result<void> apply_signed_join_keys(SqliteConnection& tx, std::string_view network,
                                          const mesh::Known* previous,
                                          const mesh::Document& document,
                                          std::span<const mesh::Entry> people) {
  if (previous == nullptr) {
    base::Result<void> cleared =
        tx.query("DELETE FROM join_keys WHERE network = ?1", network).execute();
    if (!cleared) {
      return cleared;
    }
  } else {
    for (const mesh::Invite& old : previous->document.invites) {
      // Invitations are matched by gate, the value their keys are stored under; one whose other
      // fields changed still counts as the same and is updated further down.
      const bool still = std::any_of(document.invites.begin(), document.invites.end(),
                                     [&](const mesh::Invite& i) { return i.gate == old.gate; });
      if (still) {
        continue;
      }
      base::Result<void> gone =
          tx.query("DELETE FROM join_keys WHERE hash = ?1 AND network = ?2", old.gate, network)
              .execute();
      if (!gone) {
        return gone;
      }
    }
  }
  for (const mesh::Invite& invite : document.invites) {
    // Keys for machines always get the role Member, whatever role the invitation states.
    const bool machine = invite.kind == proto::DeviceKind::Agent;
    const proto::MemberRole role = machine ? proto::MemberRole::Member : invite.role;
    base::Result<std::optional<std::int64_t>> owner =
        find_owner_user_id(tx, network, people, invite.owner);
    if (!owner) {
      return std::move(owner.error());
    }
    // Both stay null if the device that made the invitation is not in the document's device list;
    // the key is written all the same.
    std::optional<std::int64_t> maker_user;
    std::optional<std::string> maker_name;
    const auto maker = std::find_if(document.devices.begin(), document.devices.end(),
                                    [&](const mesh::Member& m) { return m.id == invite.by; });
    if (maker != document.devices.end()) {
      base::Result<std::optional<std::int64_t>> user =
          find_owner_user_id(tx, network, people, maker->owner);
      if (!user) {
        return std::move(user.error());
      }
      maker_user = *user;
      maker_name = maker->name;
      // The test for an owner comes first, since reading the number of an absent owner is not
      // allowed. A maker with a listed owner is shown by its device name followed by the owner's
      // address in brackets; otherwise the device name stands alone.
      const auto entry = std::find_if(people.begin(), people.end(), [&](const mesh::Entry& e) {
        return maker->owner && e.number == *maker->owner;
      });
      if (entry != people.end()) {
        *maker_name += " (" + entry->email + ")";
      }
    }
    // For a key that is already stored, only the role and the expiry follow the invitation, and
    // only if the row belongs to this network.
    base::Result<void> written =
        tx.query("INSERT INTO join_keys (hash, network, kind, role, reusable, expires_ms, "
                 "created_ms, user_id, created_by, created_by_user, created_by_name) VALUES (?1, "
                 "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT (hash) DO UPDATE SET role "
                 "= excluded.role, expires_ms = excluded.expires_ms WHERE network = "
                 "excluded.network",
                 invite.gate, network, word_of(invite.kind), word_of(role), invite.reusable,
                 invite.until_ms, invite.made_ms, *owner, invite.by.bytes(), maker_user, maker_name)
            .execute();
    if (!written) {
      return written;
    }
  }
  return {};
}

} // namespace

// Must be called inside a transaction, since an error in a later step leaves the changes of the
// earlier ones in place. A null previous marks the network's first signed version.
base::Result<void> apply_signed_rules_to_tables(SqliteConnection& tx, std::string_view network,
                                                const mesh::Known* previous,
                                                const mesh::Known& next, std::uint64_t now_ms) {
  // Without the directory no address can be tied to a person, so the version is refused before the
  // first write.
  if (!next.directory) {
    return signed_rules_unreadable(THE_LIST_OF_PEOPLE).to_error();
  }
  const mesh::Document& document = next.document;
  const std::span<const mesh::Entry> people = next.directory->people;
  if (base::Result<void> done = apply_people(tx, network, previous, document, people); !done) {
    return done;
  }
  if (base::Result<void> done = apply_devices(tx, network, previous, next, people, now_ms); !done) {
    return done;
  }
  if (base::Result<void> done = apply_rules(tx, network, document, *next.directory); !done) {
    return done;
  }
  if (base::Result<void> done = apply_settings(tx, network, document); !done) {
    return done;
  }
  if (base::Result<void> done = apply_dns(tx, network, previous, document); !done) {
    return done;
  }
  // Runs last, once users and devices are settled. A key that went with its maker or owner in an
  // earlier step is written again here if the document still has its invitation.
  return apply_signed_join_keys(tx, network, previous, document, people);
}

} // namespace quorvel::control::detail
