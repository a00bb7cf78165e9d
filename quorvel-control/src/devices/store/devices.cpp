/*
 * Reads a network's devices, names, tags and ages from the SQL tables, and works out names and
 * port reach from device lists already in hand. A full device read goes in steps: a statement
 * built on the shared select, a row reader that turns the row into a device, a separate read for
 * the tags, and last the last-seen time the store has not written yet, which replaces the one from
 * the row. A failed step returns its error in place of a partial result. The current time comes in
 * from the caller; no function here reads a clock.
 */
#include "quorvel/control/devices/store/devices.h"

#include "store/last_seen_behind.h"
#include "store/row_readers.h"
#include "store/sqlite_connection.h"
#include "store/typed_text.h"

#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/port_ranges.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::control {
namespace {

using detail::Row;
using detail::SqliteConnection;

// Bounds the name that default_device_name builds. A counter that free_device_name appends comes
// on top, so a stored name can be a few bytes longer than this.
constexpr std::size_t MAX_DEFAULT_NAME_BYTES = 48;
constexpr std::string_view DEFAULT_NAME = "device";

// The condition follows the select directly, so it must start with a space and can use the
// select's alias `d`. Values are bound as parameters such as ?1 and do not become part of the
// text.
std::string device_query(std::string_view condition) {
  return std::string(detail::DEVICE_SELECT) + std::string(condition);
}

// Adds each device's tags, failing on the first device whose tags cannot be read.
base::Result<void> add_tags(SqliteConnection& conn, proto::Device& device) {
  base::Result<std::vector<std::string>> tags = detail::list_device_tags(conn, device.id);
  if (!tags) {
    return std::move(tags.error());
  }
  device.tags = std::move(*tags);
  return {};
}

// The tags of every device of `network` in one read, by device id; a device without tags has
// no entry. Read one device at a time, a network of many devices costs a statement each.
using NetworkTags = std::map<proto::EndpointId::Array, std::vector<std::string>>;

// The join limits the tags to devices of this network, since the tag table itself is filtered by
// device and not by network. Sorting by device and then by tag gives the same tag order as
// list_device_tags.
base::Result<NetworkTags> list_network_tags(SqliteConnection& conn, std::string_view network) {
  using Tagged = std::pair<proto::EndpointId::Array, std::string>;
  base::Result<std::vector<Tagged>> read =
      conn.query("SELECT t.device, t.tag FROM device_tags t JOIN devices d ON d.id = t.device "
                 "WHERE d.network = ?1 ORDER BY t.device, t.tag",
                 network)
          .all([](const Row& row) -> base::Result<Tagged> {
            base::Result<proto::EndpointId::Array> device = row.id32(0);
            if (!device) {
              return std::move(device.error());
            }
            base::Result<std::string> tag = row.text(1);
            if (!tag) {
              return std::move(tag.error());
            }
            return Tagged{*device, std::move(*tag)};
          });
  if (!read) {
    return std::move(read.error());
  }
  NetworkTags tags;
  // Rows arrive sorted, so pushing them back one by one keeps each device's tags in order. The
  // tags [(A, "db"), (A, "web"), (B, "db")] become A: db, web and B: db.
  for (auto& [device, tag] : *read) {
    tags[device].push_back(std::move(tag));
  }
  return tags;
}

// The device's tags out of `tags`, which read them for its network.
std::vector<std::string> take_tags(NetworkTags& tags, const proto::EndpointId& device) {
  // Moves the tags out of the map rather than copying them, so a device must be looked up once per
  // read. A device that is missing from the map had no tag rows and gets an empty list.
  auto found = tags.find(device.bytes());
  return found == tags.end() ? std::vector<std::string>() : std::move(found->second);
}

// The last-seen time the store keeps for the device and has not written yet.
void show_kept_last_seen(Store& store, proto::Device& device) {
  // Has to run after the row is read, because the value in the row may be older than the kept one.
  // Without a kept time the device keeps what the row said.
  if (const std::optional<std::uint64_t> kept = store.last_seen_behind().kept(device.id)) {
    device.last_seen_ms = *kept;
  }
}

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

namespace detail {

base::Result<std::vector<std::string>> list_device_tags(SqliteConnection& conn,
                                                        const proto::EndpointId& id) {
  return conn.query("SELECT tag FROM device_tags WHERE device = ?1 ORDER BY tag", id.bytes())
      .all(read_text_column<0>);
}

// Tries the base itself, then base-2, base-3 and so on until one is free: with "laptop" and
// "laptop-2" taken the result is "laptop-3". A name that a rule of the network uses as its source
// or target also counts as taken, so a new device does not slip under a rule written for that
// name. Nothing is reserved here; the name is free at the time of the read.
base::Result<std::string> free_device_name(SqliteConnection& conn, std::string_view network,
                                           std::string_view base) {
  std::string candidate(base);
  for (std::uint64_t counter = 2;; ++counter) {
    base::Result<bool> taken =
        conn.query("SELECT 1 FROM devices WHERE network = ?1 AND name = ?2 UNION ALL SELECT 1 "
                   "FROM rules WHERE network = ?1 AND (from_sel = ?2 OR to_sel = ?2)",
                   network, candidate)
            .exists();
    if (!taken) {
      return std::move(taken.error());
    }
    if (!*taken) {
      return candidate;
    }
    // Built from `base` and not from the last candidate, otherwise the suffixes would pile up as
    // "laptop-2-3".
    candidate = fmt::format("{}-{}", base, counter);
  }
}

} // namespace detail

// An unknown id is an empty optional and not an error. The tags are read by a statement of their
// own once the row is there, and a failure to read them fails the whole call instead of returning
// a device that seems to have no tags.
base::Result<std::optional<DeviceRow>> get_device(Store& store, const proto::EndpointId& id,
                                                  std::uint64_t now_ms) {
  SqliteConnection& conn = store.connection();
  base::Result<std::optional<DeviceRow>> found =
      conn.query(device_query(" WHERE d.id = ?1"), id.bytes())
          .optional([now_ms](const Row& row) -> base::Result<DeviceRow> {
            base::Result<detail::NetworkDevice> read = detail::read_device_row(row, now_ms);
            if (!read) {
              return std::move(read.error());
            }
            base::Result<std::string> network_name = row.by_name("network_name", &Row::text);
            if (!network_name) {
              return std::move(network_name.error());
            }
            return DeviceRow{std::move(read->device), std::move(read->network),
                             std::move(*network_name)};
          });
  // Covers both a failed read and a missing row; past this point the row can be dereferenced.
  if (!found || !found->has_value()) {
    return found;
  }
  if (base::Result<void> tagged = add_tags(conn, (*found)->device); !tagged) {
    return std::move(tagged.error());
  }
  show_kept_last_seen(store, (*found)->device);
  return found;
}

// Sets no order in its statement, so callers must not rely on one; list_devices sorts by kind and
// name. Two statements serve the whole network, however many devices it has.
base::Result<std::vector<DeviceRow>> get_network_device_rows(Store& store, std::string_view network,
                                                             std::uint64_t now_ms) {
  SqliteConnection& conn = store.connection();
  base::Result<std::vector<DeviceRow>> rows =
      conn.query(device_query(" WHERE d.network = ?1"), network)
          .all([now_ms](const Row& row) -> base::Result<DeviceRow> {
            base::Result<detail::NetworkDevice> read = detail::read_device_row(row, now_ms);
            if (!read) {
              return std::move(read.error());
            }
            base::Result<std::string> network_name = row.by_name("network_name", &Row::text);
            if (!network_name) {
              return std::move(network_name.error());
            }
            return DeviceRow{std::move(read->device), std::move(read->network),
                             std::move(*network_name)};
          });
  if (!rows) {
    return rows;
  }
  base::Result<NetworkTags> tags = list_network_tags(conn, network);
  if (!tags) {
    return std::move(tags.error());
  }
  for (DeviceRow& row : *rows) {
    row.device.tags = take_tags(*tags, row.device.id);
    show_kept_last_seen(store, row.device);
  }
  return rows;
}

// Sorted by kind and then name. find_network_device depends on this order when more than one
// device fits its text, because the first fit wins.
base::Result<std::vector<proto::Device>> list_devices(Store& store, std::string_view network,
                                                      std::uint64_t now_ms) {
  SqliteConnection& conn = store.connection();
  base::Result<std::vector<proto::Device>> devices =
      conn.query(device_query(" WHERE d.network = ?1 ORDER BY d.kind, d.name"), network)
          .all([now_ms](const Row& row) -> base::Result<proto::Device> {
            base::Result<detail::NetworkDevice> read = detail::read_device_row(row, now_ms);
            if (!read) {
              return std::move(read.error());
            }
            return std::move(read->device);
          });
  if (!devices) {
    return devices;
  }
  base::Result<NetworkTags> tags = list_network_tags(conn, network);
  if (!tags) {
    return std::move(tags.error());
  }
  for (proto::Device& device : *devices) {
    device.tags = take_tags(*tags, device.id);
    show_kept_last_seen(store, device);
  }
  return devices;
}

// Takes the number out of a version that ends in "(build N)": "1.4.0 (build 57)" and "1.4.0 (build
// +57)" both give 57. Text after the closing bracket, a missing number, a zero, or a number over
// 64 bits gives nothing.
std::optional<std::uint64_t> build_number_of_version(std::string_view version) {
  constexpr std::string_view BUILD = "(build ";
  const std::size_t at = version.find(BUILD);
  if (at == std::string_view::npos || !version.ends_with(')')) {
    return std::nullopt;
  }
  // The version ends with ')' and the searched text holds none, so at least that bracket is left
  // after the cut and remove_suffix has a character to remove.
  std::string_view digits = version.substr(at + BUILD.size());
  digits.remove_suffix(1);
  // One plus sign is dropped by hand because from_chars does not accept it. A second one stays and
  // fails the digit check below.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The end check refuses trailing text: in "57 beta" parsing stops after 57, short of the end.
  // The empty check comes before front(), which must not be called on an empty view.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9' || error != std::errc{} ||
      end != digits.data() + digits.size() || number == 0) {
    return std::nullopt;
  }
  return number;
}

// Despite its name it returns just the devices whose build number can be read and is at most
// LAST_BUILD_WITHOUT_OWN_RELAYS. A device with an unreadable version is left out, not reported as
// an error, while a failed column read ends the call.
base::Result<std::vector<std::string>> list_device_names(Store& store, std::string_view network) {
  std::vector<std::string> names;
  base::Result<void> read =
      store.connection()
          .query("SELECT name, version FROM devices WHERE network = ?1 ORDER BY kind, name",
                 network)
          .step_rows([&](const Row& row) -> base::Result<bool> {
            base::Result<std::string> name = row.text(0);
            if (!name) {
              return std::move(name.error());
            }
            base::Result<std::string> version = row.text(1);
            if (!version) {
              return std::move(version.error());
            }
            const std::optional<std::uint64_t> build = build_number_of_version(*version);
            if (build && *build <= LAST_BUILD_WITHOUT_OWN_RELAYS) {
              names.push_back(std::move(*name));
            }
            return true;
          });
  if (!read) {
    return std::move(read.error());
  }
  return names;
}

// Selects devices that are not approved as well as approved ones that asked again, oldest creation
// first. The tags are not filled in here, and list_waiting_devices still drops the rows whose
// device is active.
base::Result<std::vector<WaitingDeviceRow>>
list_waiting_device_rows(Store& store, std::string_view network, std::uint64_t now_ms) {
  return store.connection()
      .query(device_query(" WHERE d.network = ?1 AND (d.approved = 0 OR d.again_ms IS NOT NULL) "
                          "ORDER BY d.created_ms"),
             network)
      .all([&store, now_ms](const Row& row) -> base::Result<WaitingDeviceRow> {
        base::Result<detail::NetworkDevice> read = detail::read_device_row(row, now_ms);
        if (!read) {
          return std::move(read.error());
        }
        // Must come before the device is moved into the result on the next line.
        show_kept_last_seen(store, read->device);
        WaitingDeviceRow waiting{std::move(read->device), std::nullopt, std::nullopt, 0};
        base::Result<int> host_column = row.index_of("host");
        if (!host_column) {
          return std::move(host_column.error());
        }
        // A null host stays an empty optional. Reading the column as a port is left to rows that
        // have a value, so that a device without one does not fail the list.
        if (!row.is_null(*host_column)) {
          base::Result<std::uint16_t> host = row.port(*host_column);
          if (!host) {
            return std::move(host.error());
          }
          waiting.host = *host;
        }
        base::Result<std::optional<std::int64_t>> again =
            row.by_name("again_ms", &Row::optional_integer);
        if (!again) {
          return std::move(again.error());
        }
        waiting.again_ms = *again;
        base::Result<std::int64_t> created = row.by_name("created_ms", &Row::integer);
        if (!created) {
          return std::move(created.error());
        }
        waiting.created_ms = *created;
        return waiting;
      });
}

base::Result<std::vector<std::string>> list_device_tags(Store& store, const proto::EndpointId& id) {
  return detail::list_device_tags(store.connection(), id);
}

// A count yields one row even for an unknown id, so such a device gives 0 and not a missing-row
// error.
base::Result<std::int64_t> count_device_tags(Store& store, const proto::EndpointId& id) {
  return store.connection()
      .query("SELECT COUNT(*) FROM device_tags WHERE device = ?1", id.bytes())
      .one(detail::read_integer_column<0>);
}

// The age runs from the last renewal, or from creation when the device was never renewed.
base::Result<std::int64_t> get_device_age_start_ms(Store& store, const proto::EndpointId& id) {
  base::Result<std::int64_t> start =
      store.connection()
          .query("SELECT COALESCE(renewed_ms, created_ms) FROM devices WHERE id = ?1", id.bytes())
          .one(detail::read_integer_column<0>);
  // A negative time in the table is raised to 0, so callers that convert to an unsigned time do
  // not get a huge number.
  if (start && *start < 0) {
    return 0;
  }
  return start;
}

base::Result<std::int64_t> get_max_device_age_secs(Store& store, std::string_view network) {
  return store.connection()
      .query("SELECT max_device_age_secs FROM networks WHERE id = ?1", network)
      .one(detail::read_integer_column<0>);
}

// Finds the next moment at which a client device of the network reaches its maximum age, counted
// from renewal or else creation. Created at 1,000,000 ms and never renewed, with a maximum of 3600
// s, a device expires at 4,600,000 ms. Devices already at or past their expiry are left out, so
// the result is later than now_ms, and a maximum of 0 means no expiry at all.
base::Result<std::optional<std::uint64_t>>
next_device_expiry_ms(Store& store, std::string_view network, std::uint64_t now_ms) {
  base::Result<std::optional<std::int64_t>> next =
      store.connection()
          .query("SELECT MIN(COALESCE(d.renewed_ms, d.created_ms) + n.max_device_age_secs * 1000)\n"
                 "             FROM devices d JOIN networks n ON n.id = d.network\n"
                 "             WHERE n.id = ?1 AND n.max_device_age_secs > 0 AND d.kind = "
                 "'client'\n"
                 "             AND COALESCE(d.renewed_ms, d.created_ms) + n.max_device_age_secs "
                 "* 1000 > ?2",
                 network, now_ms)
          .one([](const Row& row) { return row.optional_integer(0); });
  if (!next) {
    return std::move(next.error());
  }
  // MIN over no rows still returns one row holding null, which arrives here as an empty optional.
  // A negative sum is turned away before the cast, which would wrap it to a far future time.
  if (!next->has_value() || **next < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(**next);
}

// Names are compared exactly, case included, while the id is compared with the lowered text, so an
// id may be typed in capitals. The first device in the span that fits by either wins, and a copy
// of it is returned.
std::optional<proto::Device> find_device_by_name_or_hex_id(std::span<const proto::Device> devices,
                                                           std::string_view text) {
  const std::string lowered = proto::to_lower_text(text);
  for (const proto::Device& device : devices) {
    if (device.name == text || device.id.to_string() == lowered) {
      return device;
    }
  }
  return std::nullopt;
}

// White space around the text is dropped before the comparison, and the error names the trimmed
// text. The search loads the network's whole device list, tags included, so the result is a
// complete device.
base::Result<proto::Device> find_network_device(Store& store, std::string_view network,
                                                std::string_view text, std::uint64_t now_ms) {
  const std::string_view trimmed = proto::trim_white_space(text);
  base::Result<std::vector<proto::Device>> devices = list_devices(store, network, now_ms);
  if (!devices) {
    return std::move(devices.error());
  }
  std::optional<proto::Device> found = find_device_by_name_or_hex_id(*devices, trimmed);
  if (!found) {
    return StoreError::not_found(MISSING_DEVICE, trimmed).to_error();
  }
  return std::move(*found);
}

// Turns a host name into lower-case words joined by single hyphens: "Build_Box.local" loses its
// suffix and becomes "build-box", whereas "a.b.local" becomes "a-b-local". A name with no ASCII
// letter or digit falls back to DEFAULT_NAME. The result may already be in use; free_device_name
// settles that.
std::string default_device_name(std::string_view host_name) {
  const std::string lowered = proto::to_lower_text(host_name);
  std::string_view candidate = lowered;
  // A suffix is dropped only from a plain host name; "a.b.local" keeps its suffix as words.
  std::string_view stripped = candidate;
  // The numbers 12 and 6 are the lengths of ".localdomain" and ".local", dots included. The size
  // checks keep the subtraction from going below zero.
  if (candidate.size() > 11 && candidate.ends_with(".localdomain")) {
    stripped = candidate.substr(0, candidate.size() - 12);
  } else if (candidate.size() >= 6 && candidate.ends_with(".local")) {
    stripped = candidate.substr(0, candidate.size() - 6);
  }
  if (stripped.find('.') == std::string_view::npos) {
    candidate = stripped;
  }
  std::string name;
  for (char c : candidate) {
    if (is_ascii_alphanumeric(c)) {
      // Any other byte becomes a hyphen, but not at the start and not after another hyphen, so
      // "--my  pc" gives "my-pc". A character of several UTF-8 bytes therefore yields one hyphen
      // at most.
      name.push_back(c);
    } else if (!name.empty() && name.back() != '-') {
      name.push_back('-');
    }
  }
  if (!name.empty() && name.back() == '-') {
    name.pop_back();
  }
  // By now the name is plain ASCII, so cutting it at a byte count cannot split a character.
  if (name.size() > MAX_DEFAULT_NAME_BYTES) {
    name.resize(MAX_DEFAULT_NAME_BYTES);
  }
  return name.empty() ? std::string(DEFAULT_NAME) : name;
}

base::Result<std::string> free_device_name(Store& store, std::string_view network,
                                           std::string_view base) {
  return detail::free_device_name(store.connection(), network, base);
}

// Should an id occur twice, emplace keeps the name and user of the first device.
std::map<proto::EndpointId, std::pair<std::string, std::optional<std::string>>>
device_names_by_id(std::span<const proto::Device> devices) {
  std::map<proto::EndpointId, std::pair<std::string, std::optional<std::string>>> names;
  for (const proto::Device& device : devices) {
    names.emplace(device.id, std::pair{device.name, device.user});
  }
  return names;
}

// Lists the devices that `device` shares ports with, each with those ports. A pair counts if one
// side is an active client and the other an agent, whichever of the two `device` is; two clients
// or two agents are skipped. The ports are those of the machine side, also when `device` is the
// machine.
std::vector<std::pair<proto::PortRanges, proto::EndpointId>>
device_port_reach(const proto::Device& device, std::span<const proto::Device> devices,
                  std::span<const proto::PortRule> port_rules) {
  auto is_active_client = [](const proto::Device& d) {
    return d.kind == proto::DeviceKind::Client && d.status == proto::DeviceStatus::Active;
  };
  auto is_machine = [](const proto::Device& d) {
    return d.kind == proto::DeviceKind::Agent;
  };
  std::vector<std::pair<proto::PortRanges, proto::EndpointId>> reach;
  for (const proto::Device& other : devices) {
    if (other.id == device.id) {
      continue;
    }
    const proto::Device* client = nullptr;
    const proto::Device* machine = nullptr;
    if (is_active_client(device) && is_machine(other)) {
      client = &device;
      machine = &other;
    } else if (is_active_client(other) && is_machine(device)) {
      client = &other;
      machine = &device;
    } else {
      continue;
    }
    proto::PortRanges ports;
    // Ports of all matching rules are added up, and a rule must match on both ends: its source
    // against the client and its target against the machine. With two matching rules for 22 and
    // 443, the pair gets both.
    for (const proto::PortRule& rule : port_rules) {
      if (mesh::principal_matches(rule.spec.from, *client) &&
          mesh::principal_matches(rule.spec.to, *machine)) {
        ports.insert(ports.end(), rule.spec.ports.begin(), rule.spec.ports.end());
      }
    }
    // Normalised once after the rules are collected, since several rules may name the same ports.
    // A pair left without ports gets no entry.
    ports = proto::normalize_port_ranges(std::move(ports));
    if (!ports.empty()) {
      reach.emplace_back(std::move(ports), other.id);
    }
  }
  return reach;
}

} // namespace quorvel::control
