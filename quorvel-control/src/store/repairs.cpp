#include "store/repairs.h"

#include "store/addresses.h"
#include "store/rules_table.h"
#include "store/signed_state.h"
#include "store/transaction.h"

#include "quorvel/control/device_description.h"
#include "quorvel/control/settings.h"

#include <string>
#include <utility>
#include <vector>

namespace quorvel::control::detail {
namespace {

// Permissions that a rule allowing everything had before Screen existed, and with it.
constexpr std::uint8_t ALL_BEFORE_SCREEN = 15;
constexpr std::uint8_t ALL_WITH_SCREEN = 31;

StoreResult<void> put_marker(Connection& conn, std::string_view key) {
  StoreResult<std::int64_t> put = put_setting(conn, key, MARKER_VALUE);
  if (!put) {
    return std::move(put.error());
  }
  return {};
}

// Networks older than the marker get the rule from everyone to everyone allowing everything.
// A network whose rules are signed cannot be given it by the control plane, and must not make
// every opening fail: it only gets its marker.
StoreResult<void> add_first_rules(Connection& conn) {
  StoreResult<std::vector<std::string>> networks =
      conn.query("SELECT id FROM networks").all(read_text_column<0>);
  if (!networks) {
    return std::move(networks.error());
  }
  for (const std::string& network : *networks) {
    const std::string marker = std::string(FIRST_RULE_MARKER_PREFIX) + network;
    StoreResult<std::optional<std::string>> done = get_setting(conn, marker);
    if (!done) {
      return std::move(done.error());
    }
    if (done->has_value()) {
      continue;
    }
    StoreResult<void> repaired = with_deferred_transaction(conn, [&](Connection& tx) {
      StoreResult<bool> is_signed = has_signed_rules(tx, network);
      if (!is_signed) {
        return StoreResult<void>(std::move(is_signed.error()));
      }
      if (!*is_signed) {
        StoreResult<std::int64_t> added =
            insert_access_rule(tx, network, "*", "*", ALL_PERMISSIONS);
        if (!added) {
          return StoreResult<void>(std::move(added.error()));
        }
      }
      return put_marker(tx, marker);
    });
    if (!repaired) {
      return repaired;
    }
  }
  return {};
}

StoreResult<void> add_screen_permission(Connection& conn) {
  StoreResult<std::optional<std::string>> done = get_setting(conn, SCREEN_MARKER);
  if (!done) {
    return std::move(done.error());
  }
  if (done->has_value()) {
    return {};
  }
  return with_deferred_transaction(conn, [](Connection& tx) -> StoreResult<void> {
    StoreResult<void> updated =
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

StoreResult<void> clean_device_descriptions(Connection& conn) {
  StoreResult<std::vector<StoredDescription>> devices =
      conn.query("SELECT id, hostname, os, arch, version FROM devices")
          .all([](const Row& row) -> StoreResult<StoredDescription> {
            StoredDescription device;
            StoreResult<base::Bytes> id = row.bytes(0);
            if (!id) {
              return std::move(id.error());
            }
            device.id = std::move(*id);
            std::string* texts[] = {&device.info.hostname, &device.info.os, &device.info.arch,
                                    &device.info.version};
            for (int i = 0; i < 4; ++i) {
              StoreResult<std::string> text = row.text(i + 1);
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
    if (cleaned == device.info) {
      continue;
    }
    StoreResult<void> updated =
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

StoreResult<void> give_ranges_and_hosts(Connection& conn, const RandomSource& random) {
  return with_deferred_transaction(conn, [&](Connection& tx) -> StoreResult<void> {
    StoreResult<std::vector<std::string>> networks =
        tx.query("SELECT id FROM networks WHERE range_v4 IS NULL OR range_v6 IS NULL")
            .all(read_text_column<0>);
    if (!networks) {
      return std::move(networks.error());
    }
    for (const std::string& network : *networks) {
      if (StoreResult<void> drawn = draw_address_ranges(tx, network, random); !drawn) {
        return drawn;
      }
    }
    // Oldest device first, then by name: this order fixes which device gets which number.
    StoreResult<std::vector<DeviceWithoutHost>> devices =
        tx.query("SELECT d.network, d.id FROM devices d JOIN networks n ON n.id = d.network "
                 "WHERE d.host IS NULL ORDER BY d.created_ms, d.name")
            .all([](const Row& row) -> StoreResult<DeviceWithoutHost> {
              StoreResult<std::string> network = row.text(0);
              if (!network) {
                return std::move(network.error());
              }
              StoreResult<base::Bytes> id = row.bytes(1);
              if (!id) {
                return std::move(id.error());
              }
              return DeviceWithoutHost{std::move(*network), std::move(*id)};
            });
    if (!devices) {
      return std::move(devices.error());
    }
    for (const DeviceWithoutHost& device : *devices) {
      if (StoreResult<void> given = assign_host_number(tx, device.network, device.id); !given) {
        return given;
      }
    }
    return {};
  });
}

} // namespace

StoreResult<void> run_repairs(Connection& conn, const RandomSource& random) {
  if (StoreResult<void> done = add_first_rules(conn); !done) {
    return done;
  }
  if (StoreResult<void> done = add_screen_permission(conn); !done) {
    return done;
  }
  if (StoreResult<void> done = clean_device_descriptions(conn); !done) {
    return done;
  }
  return give_ranges_and_hosts(conn, random);
}

} // namespace quorvel::control::detail
