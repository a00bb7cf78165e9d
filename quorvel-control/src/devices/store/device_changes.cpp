// Changes of devices: what they report of themselves, and what admins do to them without
// signed rules (approving, removing, tagging).

#include "quorvel/control/devices/store/devices.h"

#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/store/device_description.h"

#include "store/last_seen_behind.h"
#include "store/rules_table.h"
#include "store/signed_state.h"
#include "store/sqlite_connection.h"
#include "store/transaction.h"

#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_check.h"

#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace quorvel::control {
namespace {

using detail::SqliteConnection;

// Matches only selectors that name a device. A side given as a role or user is never a match, even
// if its text equals one of the names.
bool names_one_of(const proto::Selector& side, const std::set<std::string, std::less<>>& names) {
  const auto* device = std::get_if<proto::Selector::Device>(&side.value);
  return device != nullptr && names.contains(device->name);
}

// A rule is copied to `removed` only once its row is deleted. An error stops the loop with earlier
// rows already gone, so the caller needs a transaction to undo them.
template <class R>
base::Result<void> remove_rules_naming(SqliteConnection& conn, std::span<const R> rules,
                                       const std::set<std::string, std::less<>>& names,
                                       std::vector<R>& removed) {
  for (const R& rule : rules) {
    if (!names_one_of(rule.spec.from, names) && !names_one_of(rule.spec.to, names)) {
      continue;
    }
    if (base::Result<void> deleted = detail::delete_rule_row(conn, rule.id); !deleted) {
      return deleted;
    }
    removed.push_back(rule);
  }
  return {};
}

// The device as it reads after a change, by its id rather than by listing its network.
base::Result<proto::Device> read_back(Store& store, const proto::Device& device,
                                      std::uint64_t now_ms) {
  // Reads through the same store whose connection made the change, so inside the open transaction
  // it already sees the uncommitted values.
  base::Result<std::optional<DeviceRow>> row = get_device(store, device.id, now_ms);
  if (!row) {
    return std::move(row.error());
  }
  if (!row->has_value()) {
    return StoreError::not_found(MISSING_DEVICE, device.id.to_string()).to_error();
  }
  return std::move((*row)->device);
}

} // namespace

namespace detail {

// Opens no transaction of its own, and an error can leave part of the deletes done, so it has to
// run inside one. The caller supplies the rules, and only those are searched for the removed
// names.
base::Result<RemovedWith>
remove_devices_with_keys_and_rules(SqliteConnection& conn, std::span<const proto::Rule> rules,
                                   std::span<const proto::PortRule> port_rules,
                                   std::span<const proto::Device> devices) {
  RemovedWith with;
  std::set<std::string, std::less<>> names;
  for (const proto::Device& device : devices) {
    base::Result<std::int64_t> keys =
        conn.query("DELETE FROM join_keys WHERE created_by = ?1", device.id.bytes()).run();
    if (!keys) {
      return std::move(keys.error());
    }
    // Adds up over the devices: two devices that created 2 and 3 join keys give 5.
    with.join_keys += static_cast<std::uint64_t>(*keys);
    if (base::Result<void> deleted =
            conn.query("DELETE FROM devices WHERE id = ?1", device.id.bytes()).execute();
        !deleted) {
      return std::move(deleted.error());
    }
    names.insert(device.name);
  }
  // The rules wait until every name is collected. A rule between two removed devices is then
  // deleted and recorded once; going device by device over the same list would record it twice.
  if (base::Result<void> done = remove_rules_naming(conn, rules, names, with.rules); !done) {
    return std::move(done.error());
  }
  if (base::Result<void> done = remove_rules_naming(conn, port_rules, names, with.port_rules);
      !done) {
    return std::move(done.error());
  }
  return with;
}

// Loads both kinds of rule before the first delete, on the connection it is given, so within a
// transaction the listing and the deletes see the same state.
base::Result<RemovedWith> remove_network_devices(SqliteConnection& conn, std::string_view network,
                                                 std::span<const proto::Device> devices) {
  base::Result<std::vector<proto::Rule>> rules = list_rules(conn, network);
  if (!rules) {
    return std::move(rules.error());
  }
  base::Result<std::vector<proto::PortRule>> port_rules = list_port_rules(conn, network);
  if (!port_rules) {
    return std::move(port_rules.error());
  }
  return remove_devices_with_keys_and_rules(conn, *rules, *port_rules, devices);
}

} // namespace detail

// Works only on a device that is still pending; approving one a second time is an error, not a
// silent success.
base::Result<proto::Device> approve_device(Store& store, std::string_view network,
                                           std::string_view reference, std::uint64_t now_ms) {
  SqliteConnection& conn = store.connection();
  if (base::Result<void> refused = detail::refuse_if_signed(conn, network); !refused) {
    return std::move(refused.error());
  }
  base::Result<proto::Device> device = find_network_device(store, network, reference, now_ms);
  if (!device) {
    return device;
  }
  if (device->status != proto::DeviceStatus::Pending) {
    return StoreError::invalid(fmt::format(fmt::runtime(NOT_WAITING_FOR_APPROVAL), device->name))
        .to_error();
  }
  // The device is read back before the change commits, so a failed read leaves it waiting.
  return detail::with_deferred_transaction(
      conn, [&](SqliteConnection& tx) -> base::Result<proto::Device> {
        if (base::Result<void> approved =
                tx.query("UPDATE devices SET approved = 1 WHERE id = ?1", device->id.bytes())
                    .execute();
            !approved) {
          return std::move(approved.error());
        }
        return read_back(store, *device, now_ms);
      });
}

// Unlike the other changes here, this looks the device up before the signed check, because its
// status decides whether that check applies at all.
base::Result<RemovedDevice> remove_device(Store& store, std::string_view network,
                                          std::string_view reference, std::uint64_t now_ms) {
  SqliteConnection& conn = store.connection();
  base::Result<proto::Device> device = find_network_device(store, network, reference, now_ms);
  if (!device) {
    return std::move(device.error());
  }
  // Refusing a device that never got in is no change of the signed rules.
  if (device->status != proto::DeviceStatus::Pending) {
    if (base::Result<void> refused = detail::refuse_if_signed(conn, network); !refused) {
      return std::move(refused.error());
    }
  }
  // Join keys, device row and rules go together: if one delete fails, the transaction undoes the
  // ones before it.
  base::Result<RemovedWith> with =
      detail::with_deferred_transaction(conn, [&](SqliteConnection& tx) {
        // The one-element span points at the local `device`, which outlives the transaction.
        return detail::remove_network_devices(tx, network, std::span(&*device, 1));
      });
  if (!with) {
    return std::move(with.error());
  }
  // `device` was read before the delete, so the caller gets its last state along with the rules
  // and the key count that went with it.
  return RemovedDevice{std::move(*device), std::move(*with)};
}

// The whole change applies or none of it: a failed statement or too many tags at the end undoes
// the tags already written.
base::Result<proto::Device> set_device_tags(Store& store, std::string_view network,
                                            std::string_view name,
                                            std::span<const std::string> added,
                                            std::span<const std::string> removed,
                                            std::uint64_t now_ms) {
  SqliteConnection& conn = store.connection();
  if (base::Result<void> refused = detail::refuse_if_signed(conn, network); !refused) {
    return std::move(refused.error());
  }
  // Checks both lists before the device lookup and the first write, so a malformed tag is refused
  // even when it is only to be removed.
  for (std::span<const std::string> tags : {added, removed}) {
    for (const std::string& tag : tags) {
      if (!mesh::is_tag(tag)) {
        return StoreError::invalid(fmt::format(fmt::runtime(mesh::INVALID_TAG), tag)).to_error();
      }
    }
  }
  base::Result<proto::Device> device = find_network_device(store, network, name, now_ms);
  if (!device) {
    return device;
  }
  return detail::with_deferred_transaction(
      conn, [&](SqliteConnection& tx) -> base::Result<proto::Device> {
        // Removals run before additions, so a tag given in both lists ends up on the device.
        for (const std::string& tag : removed) {
          if (base::Result<void> done =
                  tx.query("DELETE FROM device_tags WHERE device = ?1 AND tag = ?2",
                           device->id.bytes(), tag)
                      .execute();
              !done) {
            return std::move(done.error());
          }
        }
        for (const std::string& tag : added) {
          // OR IGNORE lets a tag the device already has, or one repeated in `added`, pass without
          // an error where the table keeps such pairs unique.
          if (base::Result<void> done =
                  tx.query("INSERT OR IGNORE INTO device_tags (device, tag) VALUES (?1, ?2)",
                           device->id.bytes(), tag)
                      .execute();
              !done) {
            return std::move(done.error());
          }
        }
        // Counting after both loops applies the limit to the result. A device at the limit can
        // swap one tag for another, while adding one more without a removal is refused and rolled
        // back.
        base::Result<std::int64_t> count = count_device_tags(store, device->id);
        if (!count) {
          return std::move(count.error());
        }
        if (*count > static_cast<std::int64_t>(mesh::MAX_TAGS_PER_DEVICE)) {
          return StoreError::invalid(std::string(mesh::TOO_MANY_TAGS)).to_error();
        }
        return read_back(store, *device, now_ms);
      });
}

// The description is shortened before it is stored, so the row holds the cleaned values and not
// the raw report. The id is bound first as ?1, though it stands last in the statement.
base::Result<void> update_device_hello(Store& store, const proto::EndpointId& id,
                                       const proto::DeviceInfo& info) {
  const proto::DeviceInfo cleaned = truncate_device_description(info);
  return store.connection()
      .query("UPDATE devices SET hostname = ?2, os = ?3, arch = ?4, version = ?5 WHERE id = ?1",
             id.bytes(), cleaned.hostname, cleaned.os, cleaned.arch, cleaned.version)
      .execute();
}

// Times are kept in the store's `last_seen_behind` and written in batches, so a successful return
// doesn't mean that this time has reached the database.
base::Result<void> set_device_last_seen(Store& store, const proto::EndpointId& id,
                                        std::uint64_t now_ms) {
  // `keep` has to run before the early return: it records the time even when no write follows, and
  // its answer says whether a write is due.
  const bool due = store.last_seen_behind().keep(id, now_ms);
  // Inside another operation's transaction the times wait for the next call.
  if (!due || store.connection().in_transaction()) {
    return {};
  }
  return store.last_seen_behind().write(store.connection());
}

// Writes without asking whether a write is due and without the transaction test in
// `set_device_last_seen`. Called inside an open transaction, the times would be committed or
// rolled back with it.
base::Result<void> write_last_seen_behind(Store& store) {
  return store.last_seen_behind().write(store.connection());
}

} // namespace quorvel::control
