/*
 * Brings stored rows up to date in four steps that `run_repairs` calls one after another, stopping
 * at the first failure. Every step can run again at each opening: the two that change rules
 * recognise finished work by a marker in the settings, the other two by the rows themselves. Where
 * a step has a marker, it is written in the same transaction as the change it stands for.
 */
#include "store/repairs.h"

#include "store/addresses.h"
#include "store/rules_table.h"
#include "store/signed_state.h"
#include "store/transaction.h"

#include "quorvel/control/store/device_description.h"
#include "quorvel/control/store/settings.h"

#include <string>
#include <utility>
#include <vector>

namespace quorvel::control::detail {
namespace {

// Permissions that a rule allowing everything had before Screen existed, and with it.
constexpr std::uint8_t ALL_BEFORE_SCREEN = 15;
// Equal to 15 with the bit of value 16 added.
constexpr std::uint8_t ALL_WITH_SCREEN = 31;

// Drops the number that `put_setting` returns and passes on only success or failure, so that it
// can end a transaction's function.
base::Result<void> put_marker(SqliteConnection& conn, std::string_view key) {
  base::Result<std::int64_t> put = put_setting(conn, key, MARKER_VALUE);
  if (!put) {
    return std::move(put.error());
  }
  return {};
}

// Networks older than the marker get the rule from everyone to everyone allowing everything.
// A network whose rules are signed cannot be given it by the control plane, and must not make
// every opening fail: it only gets its marker.
base::Result<void> add_first_rules(SqliteConnection& conn) {
  base::Result<std::vector<std::string>> networks =
      conn.query("SELECT id FROM networks").all(read_text_column<0>);
  if (!networks) {
    return std::move(networks.error());
  }
  for (const std::string& network : *networks) {
    // One marker per network, such as "rules_init:" followed by its id, so a run that fails
    // halfway resumes with the networks still unmarked.
    const std::string marker = std::string(FIRST_RULE_MARKER_PREFIX) + network;
    base::Result<std::optional<std::string>> done = get_setting(conn, marker);
    if (!done) {
      return std::move(done.error());
    }
    // The marker's presence alone counts; its value is not compared.
    if (done->has_value()) {
      continue;
    }
    // Rule and marker are committed together. If the rule could be stored without its marker, the
    // next opening would insert it a second time.
    base::Result<void> repaired = with_deferred_transaction(conn, [&](SqliteConnection& tx) {
      base::Result<bool> is_signed = has_signed_rules(tx, network);
      if (!is_signed) {
        return base::Result<void>(std::move(is_signed.error()));
      }
      if (!*is_signed) {
        base::Result<std::int64_t> added =
            insert_access_rule(tx, network, "*", "*", ALL_PERMISSIONS);
        if (!added) {
          return base::Result<void>(std::move(added.error()));
        }
      }
      // Reached for signed networks too, so they are not examined again at later openings.
      return put_marker(tx, marker);
    });
    if (!repaired) {
      return repaired;
    }
  }
  return {};
}

// Raises only rules that hold exactly 15, which becomes 31; a rule with a narrower set, such as 7,
// is left as it is.
base::Result<void> add_screen_permission(SqliteConnection& conn) {
  base::Result<std::optional<std::string>> done = get_setting(conn, SCREEN_MARKER);
  if (!done) {
    return std::move(done.error());
  }
  // Needed because the rows cannot show whether the work was done: without the marker, a rule set
  // to 15 on purpose after the repair would be raised to 31 at the next opening.
  if (done->has_value()) {
    return {};
  }
  return with_deferred_transaction(conn, [](SqliteConnection& tx) -> base::Result<void> {
    base::Result<void> updated =
        tx.query("UPDATE rules SET allow = ?1 WHERE allow = ?2", ALL_WITH_SCREEN, ALL_BEFORE_SCREEN)
            .execute();
    if (!updated) {
      return updated;
    }
    return put_marker(tx, SCREEN_MARKER);
  });
}

struct StoredDescription {
  base::Bytes id;
  proto::DeviceInfo info;
};

// Works without a marker by cleaning every description and comparing the result with what is
// stored. Rows are updated one by one and not in a shared transaction, so a failure leaves the
// earlier ones cleaned and the next opening continues with the rest.
base::Result<void> clean_device_descriptions(SqliteConnection& conn) {
  base::Result<std::vector<StoredDescription>> devices =
      conn.query("SELECT id, hostname, os, arch, version FROM devices")
          .all([](const Row& row) -> base::Result<StoredDescription> {
            StoredDescription device;
            base::Result<base::Bytes> id = row.bytes(0);
            if (!id) {
              return std::move(id.error());
            }
            device.id = std::move(*id);
            // The order has to match the columns of the SELECT after the id: entry 0 is column 1,
            // the hostname, and entry 3 is column 4, the version.
            std::string* texts[] = {&device.info.hostname, &device.info.os, &device.info.arch,
                                    &device.info.version};
            for (int i = 0; i < 4; ++i) {
              base::Result<std::string> text = row.text(i + 1);
              if (!text) {
                return std::move(text.error());
              }
              *texts[i] = std::move(*text);
            }
            return device;
          });
  if (!devices) {
    return std::move(devices.error());
  }
  for (const StoredDescription& device : *devices) {
    const proto::DeviceInfo cleaned = truncate_device_description(device.info);
    // Spares the write for rows that are already in order, which after the first run is the usual
    // case.
    if (cleaned == device.info) {
      continue;
    }
    base::Result<void> updated =
        conn.query("UPDATE devices SET hostname = ?2, os = ?3, arch = ?4, version = ?5 WHERE id "
                   "= ?1",
                   device.id, cleaned.hostname, cleaned.os, cleaned.arch, cleaned.version)
            .execute();
    if (!updated) {
      return updated;
    }
  }
  return {};
}

struct DeviceWithoutHost {
  std::string network;
  base::Bytes id;
};

// Ranges and host numbers are given in a single transaction, so a failure at any device takes back
// the ranges drawn before it. The queries pick only rows with a NULL, which makes a second run
// find nothing.
base::Result<void> give_ranges_and_hosts(SqliteConnection& conn, const RandomSource& random) {
  return with_deferred_transaction(conn, [&](SqliteConnection& tx) -> base::Result<void> {
    base::Result<std::vector<std::string>> networks =
        tx.query("SELECT id FROM networks WHERE range_v4 IS NULL OR range_v6 IS NULL")
            .all(read_text_column<0>);
    if (!networks) {
      return std::move(networks.error());
    }
    // A network is listed when either of its two ranges is missing, not just when both are.
    for (const std::string& network : *networks) {
      if (base::Result<void> drawn = draw_address_ranges(tx, network, random); !drawn) {
        return drawn;
      }
    }
    // Oldest device first, then by name: this order fixes which device gets which number.
    base::Result<std::vector<DeviceWithoutHost>> devices =
        tx.query("SELECT d.network, d.id FROM devices d JOIN networks n ON n.id = d.network "
                 "WHERE d.host IS NULL ORDER BY d.created_ms, d.name")
            .all([](const Row& row) -> base::Result<DeviceWithoutHost> {
              base::Result<std::string> network = row.text(0);
              if (!network) {
                return std::move(network.error());
              }
              base::Result<base::Bytes> id = row.bytes(1);
              if (!id) {
                return std::move(id.error());
              }
              return DeviceWithoutHost{std::move(*network), std::move(*id)};
            });
    if (!devices) {
      return std::move(devices.error());
    }
    // Follows the order of the query, since each number is given by a separate call. The join
    // leaves out devices whose network has no row.
    for (const DeviceWithoutHost& device : *devices) {
      if (base::Result<void> given = assign_host_number(tx, device.network, device.id); !given) {
        return given;
      }
    }
    return {};
  });
}

} // namespace

base::Result<void> run_repairs(SqliteConnection& conn, const RandomSource& random) {
  if (base::Result<void> done = add_first_rules(conn); !done) {
    return done;
  }
  if (base::Result<void> done = add_screen_permission(conn); !done) {
    return done;
  }
  if (base::Result<void> done = clean_device_descriptions(conn); !done) {
    return done;
  }
  return give_ranges_and_hosts(conn, random);
}

} // namespace quorvel::control::detail
