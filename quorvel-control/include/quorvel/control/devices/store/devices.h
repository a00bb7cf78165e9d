#pragma once
// Devices as the store hands them out, and the reads of them.
//
// A device's status comes from its row: Pending while `approved` is 0, else Expired once a
// person's device is past its network's age limit (its age counted from its renewal, else its
// enrolment), else Active. Every read is given the present time for that decision. Tags come
// with every device a read hands out, ascending.

#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/waiting_device.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::control {

struct DeviceRow {
  proto::Device device;
  std::string network;
  std::string network_name;

  friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

// A device that waits for an admin: not approved yet, or asking to come back after it expired.
struct WaitingDeviceRow {
  proto::Device device;
  std::optional<std::uint16_t> host;
  std::optional<std::int64_t> again_ms;
  std::int64_t created_ms = 0;

  friend bool operator==(const WaitingDeviceRow&, const WaitingDeviceRow&) = default;
};

// The device with that id, or none.
base::Result<std::optional<DeviceRow>> get_device(Store& store, const proto::EndpointId& id,
                                                  std::uint64_t now_ms);

// Each device of `network` as `get_device` reads it, in no order kept: one read for many.
base::Result<std::vector<DeviceRow>> get_network_device_rows(Store& store, std::string_view network,
                                                             std::uint64_t now_ms);

// The network's devices: machines before people's devices, then by name.
base::Result<std::vector<proto::Device>> list_devices(Store& store, std::string_view network,
                                                      std::uint64_t now_ms);

// The newest build of the program that cannot reach the control plane through a network's
// own relays.
inline constexpr std::uint64_t LAST_BUILD_WITHOUT_OWN_RELAYS = 180;

// The build number in a version text: the first "(build " followed by decimal digits (one "+"
// before them allowed) and a final ")"; none for anything else, for 0 and beyond 64 bits.
std::optional<std::uint64_t> build_number_of_version(std::string_view version);

// The names of the network's devices whose program is of `LAST_BUILD_WITHOUT_OWN_RELAYS` or
// older, in `list_devices` order; devices without a build number are left out.
base::Result<std::vector<std::string>> list_device_names(Store& store, std::string_view network);

// The network's devices not approved yet or asking to come back, oldest first.
base::Result<std::vector<WaitingDeviceRow>>
list_waiting_device_rows(Store& store, std::string_view network, std::uint64_t now_ms);

// The devices that wait for an admin, oldest first: those never approved, and those whose
// access expired and that asked for it again (`again`); an approved device whose access holds
// is left out even when it asked. A device that `known` (the network's signed rules, null
// without them) lists has its place there. A row that does not read fails the list.
base::Result<std::vector<proto::Waiting>> list_waiting_devices(Store& store,
                                                               std::string_view network,
                                                               const mesh::Known* known,
                                                               std::uint64_t now_ms);

// An admin's no: a device never approved is removed with what hangs off it; an approved one
// stops asking and stays expired. No such device changes nothing.
base::Result<void> refuse_waiting_device(Store& store, const proto::EndpointId& id);

// Whether the device asked for its access again; false without such a device.
base::Result<bool> device_has_renewal_pending(Store& store, const proto::EndpointId& id);

base::Result<std::vector<std::string>> list_device_tags(Store& store, const proto::EndpointId& id);
base::Result<std::int64_t> count_device_tags(Store& store, const proto::EndpointId& id);

// When the device's age is counted from (its renewal, else its enrolment; below 0 reads as 0).
// A missing device is the database's "no rows" error.
base::Result<std::int64_t> get_device_age_start_ms(Store& store, const proto::EndpointId& id);
// The network's age limit of people's devices as stored; a missing network is "no rows".
base::Result<std::int64_t> get_max_device_age_secs(Store& store, std::string_view network);
// The next moment after `now_ms` at which a person's device of the network passes the age
// limit; none without a limit or such a device.
base::Result<std::optional<std::uint64_t>>
next_device_expiry_ms(Store& store, std::string_view network, std::uint64_t now_ms);

// The first device, in the order given, whose name is `text` byte for byte or whose id in
// lower-case hex is `text` lower-cased; only a whole id matches.
std::optional<proto::Device> find_device_by_name_or_hex_id(std::span<const proto::Device> devices,
                                                           std::string_view text);
// The network's device that `text` (trimmed) names, in `list_devices` order; `NotFound`
// "device " and the trimmed text when none does.
base::Result<proto::Device> find_network_device(Store& store, std::string_view network,
                                                std::string_view text, std::uint64_t now_ms);

// The name a new device gets from the host name it reports: lower-cased, a ".local" or
// ".localdomain" ending dropped when what is left has no dot, every other character than a
// letter or digit a dash, runs of dashes one, none at the ends, at most 48 bytes; "device"
// when nothing is left.
std::string default_device_name(std::string_view host_name);
// `base`, or the first of "base-2", "base-3", ... that no device of the network has and no
// side of the network's rules is. Runs inside the caller's transaction when it has one.
base::Result<std::string> free_device_name(Store& store, std::string_view network,
                                           std::string_view base);

// Filled with the device's name.
inline constexpr std::string_view NOT_WAITING_FOR_APPROVAL = "{} is not waiting for approval";

// What went with removed devices: the rules that named one of them by name, and the number of
// join keys they had made.
struct RemovedWith {
  std::vector<proto::Rule> rules;
  std::vector<proto::PortRule> port_rules;
  std::uint64_t join_keys = 0;

  friend bool operator==(const RemovedWith&, const RemovedWith&) = default;
};

struct RemovedDevice {
  proto::Device device;
  RemovedWith with;

  friend bool operator==(const RemovedDevice&, const RemovedDevice&) = default;
};

// Lets in the device that `reference` names (as `find_network_device`) while it waits for its
// first approval; the device as it reads afterwards. Refusals, before anything is written:
// signed rules, `NotFound` "device REFERENCE", `Invalid` `NOT_WAITING_FOR_APPROVAL`.
base::Result<proto::Device> approve_device(Store& store, std::string_view network,
                                           std::string_view reference, std::uint64_t now_ms);

// Removes the device that `reference` names, with the join keys it made and the rules that
// name it by name, in one transaction. A device still waiting for its first approval can be
// removed under signed rules too; any other is refused there. `NotFound` "device REFERENCE".
base::Result<RemovedDevice> remove_device(Store& store, std::string_view network,
                                          std::string_view reference, std::uint64_t now_ms);

// Removes the tags `removed`, then adds `added` (so a tag in both ends present), on the device
// named `name`; the device as it reads afterwards. Refusals, and then nothing changes: signed
// rules, `mesh::INVALID_TAG` for the first bad tag of `added` then `removed`, `NotFound`
// "device NAME", `mesh::TOO_MANY_TAGS` when the device would end with more than 32 tags. A tag
// the device has already is no error.
base::Result<proto::Device> set_device_tags(Store& store, std::string_view network,
                                            std::string_view name,
                                            std::span<const std::string> added,
                                            std::span<const std::string> removed,
                                            std::uint64_t now_ms);

// Overwrites what the device says about itself with `info` cleaned as
// `truncate_device_description` cleans it. A device without a row changes nothing.
base::Result<void> update_device_hello(Store& store, const proto::EndpointId& id,
                                       const proto::DeviceInfo& info);

// Records when the device was last connected. The time is written behind: the store keeps it,
// and this store's reads of the device show it at once, until it is written with every other
// kept time in one transaction; no more than a second late, as long as the owner calls
// `write_last_seen_behind` once a second. A crash loses at most those kept times. A device
// without a row changes nothing. Fails with `Db` when the kept times were due and could not be
// written; they stay kept for the next try.
base::Result<void> set_device_last_seen(Store& store, const proto::EndpointId& id,
                                        std::uint64_t now_ms);

// Writes the kept last-seen times now (a kept time is due a second after it was recorded, by
// the `now_ms` of the calls; the running server calls this once a second, so the times of the
// last check-ins are written when check-ins stop). Fails with `Db`; the times stay kept then.
base::Result<void> write_last_seen_behind(Store& store);

// Each device's name and person, for naming the devices of activity records.
std::map<proto::EndpointId, std::pair<std::string, std::optional<std::string>>>
device_names_by_id(std::span<const proto::Device> devices);

// The ports between `device` and each other device of the list that it pairs with (an active
// person's device and a machine, either way round): the canonical union of the ports of every
// port rule from the person's device to the machine. Pairs without ports are left out.
std::vector<std::pair<proto::PortRanges, proto::EndpointId>>
device_port_reach(const proto::Device& device, std::span<const proto::Device> devices,
                  std::span<const proto::PortRule> port_rules);

namespace detail {
class SqliteConnection;
base::Result<std::string> free_device_name(SqliteConnection& conn, std::string_view network,
                                           std::string_view base);
base::Result<std::vector<std::string>> list_device_tags(SqliteConnection& conn,
                                                        const proto::EndpointId& id);
// Inside the caller's transaction: deletes each device, in order, with the join keys it made
// (its other rows go with it through the schema), then each of `rules` and `port_rules` that
// names one of the devices by name. The first failing statement ends it with its error.
base::Result<RemovedWith>
remove_devices_with_keys_and_rules(SqliteConnection& conn, std::span<const proto::Rule> rules,
                                   std::span<const proto::PortRule> port_rules,
                                   std::span<const proto::Device> devices);
// The same with the network's own rules and rules for ports.
base::Result<RemovedWith> remove_network_devices(SqliteConnection& conn, std::string_view network,
                                                 std::span<const proto::Device> devices);
} // namespace detail

} // namespace quorvel::control
