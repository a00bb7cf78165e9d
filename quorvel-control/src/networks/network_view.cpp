/*
 * Works out what a device is told about the rest of its network, and keeps what was read for that
 * so later views can reuse it. Stored rows become a `NetworkViewInputs`: an indexed device part
 * held by shared pointer, with the rules and DNS settings beside it. `NetworkViewMaker` turns
 * those inputs and the current presence into one `PeerMap` for a device, or into an encoded frame.
 * `publish_network_view` runs the whole path as one store job: cache lookup, reads for what is
 * stale, then the view. The write counters that stamp a cache entry are taken before the reads,
 * and that order has to stay.
 */
#include "quorvel/control/networks/network_view.h"

#include "store/sqlite_connection.h"

#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/networks/store/dns_changes.h"
#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/timed_frame.h"

#include "quorvel/base/runtime.h"

#include <array>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvel::control {
namespace {

// A client that is not active neither reaches nor is reached: the port and protocol lookups return
// empty for it, and `index_view_devices` leaves it out of `active_clients`.
bool is_active_client(const proto::Device& device) {
  return device.kind == proto::DeviceKind::Client && device.status == proto::DeviceStatus::Active;
}

bool is_machine(const proto::Device& device) {
  return device.kind == proto::DeviceKind::Agent;
}

// A template because port rules and protocol rules both carry `spec.from` and `spec.to`. Direction
// counts: a rule from A to B does not join B to A.
template <class Rule>
bool rule_joins(const Rule& rule, const proto::Device& from, const proto::Device& to) {
  return mesh::principal_matches(rule.spec.from, from) && mesh::principal_matches(rule.spec.to, to);
}

} // namespace

// Access runs one way, from an active client to a machine, so swapping the arguments gives an
// empty list. Callers that look from the machine's side have to pass the client first, as
// `machine_peers` does.
proto::PortRanges collect_ports_between_devices(std::span<const proto::PortRule> rules,
                                                const proto::Device& from,
                                                const proto::Device& to) {
  proto::PortRanges ports;
  if (!is_active_client(from) || !is_machine(to)) {
    return ports;
  }
  for (const proto::PortRule& rule : rules) {
    if (rule_joins(rule, from, to)) {
      // Several rules may join the same pair, so the list can hold repeated or overlapping ranges
      // until the single normalizing call after the loop.
      ports.insert(ports.end(), rule.spec.ports.begin(), rule.spec.ports.end());
    }
  }
  return proto::normalize_port_ranges(std::move(ports));
}

// Rules only add: one that allows bits 0b001 and another that allows 0b100 give 0b101 together,
// and no rule can take a bit away. A pair that is not an active client and a machine gets no bits.
proto::Permissions rule_protocols_between_devices(std::span<const proto::Rule> rules,
                                                  const proto::Device& from,
                                                  const proto::Device& to) {
  proto::Permissions allowed;
  if (!is_active_client(from) || !is_machine(to)) {
    return allowed;
  }
  for (const proto::Rule& rule : rules) {
    if (rule_joins(rule, from, to)) {
      allowed.bits |= rule.spec.allow.bits;
    }
  }
  // Drops stored bits that are outside the known permissions, so that such a bit alone does not
  // make a device count as reachable in `make`.
  allowed.bits &= proto::ALL_PERMISSIONS.bits;
  return allowed;
}

proto::Peer
build_device_view_entry(const std::map<proto::EndpointId, proto::Ipv4Address>& addresses,
                        const Presence& serving, const proto::Device& device,
                        proto::PortRanges ports) {
  proto::Peer peer;
  peer.id = device.id;
  peer.name = device.name;
  // A device without an address still gets an entry; its `v4` then keeps the default value.
  if (auto address = addresses.find(device.id); address != addresses.end()) {
    peer.v4 = address->second;
  }
  peer.ports = std::move(ports);
  peer.service = serving.is_online(device.id);
  return peer;
}

// Devices for which `machine_peers` supplies the list. `make` and `make_frame` both rely on this
// test, so the plain and the encoded view agree on who gets the shared list.
bool NetworkViewMaker::sees_shared_peers(const proto::Device& self) {
  return self.status == proto::DeviceStatus::Active && self.kind != proto::DeviceKind::Client;
}

// The part of a view that belongs to one device and one moment: its own entry, the domain label
// and the old domains still in use. It is built anew for each call and never stored with the
// shared peers.
proto::PeerMap NetworkViewMaker::view_without_peers(const DeviceRow& me, std::uint64_t now_ms) {
  const NetworkViewDevices& network = *inputs_.network;
  proto::PeerMap view;
  view.ranges = proto::NetworkRanges{network.ranges.v4, network.ranges.v6};
  for (const proto::OldDomain& old : inputs_.dns.old_domains) {
    // The end time is exclusive: an old domain with `until_ms` 5000 is listed at 4999 and gone at
    // 5000.
    if (old.until_ms > now_ms) {
      view.old.push_back(old);
    }
  }
  view.label = current_domain_label(inputs_.dns, me.network_name);
  // The device's own entry carries no ports, since ports describe what one device may reach on
  // another.
  view.me = build_device_view_entry(network.addresses, serving_, me.device, {});
  return view;
}

// Returns the peer list for a machine, building it once for each pattern of rules that reach it.
// With three port rules of which the first and third match, the key is {true, false, true}, and
// another machine with that key gets the same list. The online flags are those read when the list
// was first built, so they stay as they were for as long as this maker is used.
NetworkViewMaker::SharedPeers& NetworkViewMaker::machine_peers(const proto::Device& self) {
  const NetworkViewDevices& network = *inputs_.network;
  // What a machine sees depends on the machine only through the rules that reach it.
  std::vector<bool> reached;
  reached.reserve(inputs_.port_rules.size());
  for (const proto::PortRule& rule : inputs_.port_rules) {
    reached.push_back(mesh::principal_matches(rule.spec.to, self));
  }
  // `try_emplace` finds or inserts in one step; `made` is true only for a new pattern, and only
  // then is the list filled. A pattern whose list came out empty is kept too and not worked out
  // again.
  auto [kept, made] = machine_peers_.try_emplace(std::move(reached));
  if (made) {
    // Only active people's devices reach a machine.
    for (const std::size_t at : network.active_clients) {
      const proto::Device& other = network.devices[at];
      proto::PortRanges ports = collect_ports_between_devices(inputs_.port_rules, other, self);
      if (!ports.empty()) {
        kept->second.peers.push_back(
            build_device_view_entry(network.addresses, serving_, other, std::move(ports)));
      }
    }
  }
  return kept->second;
}

// Three cases: an active client gets a list worked out for it alone, an active device of another
// kind gets the shared list, and a device that is not active gets a view with no peers.
proto::PeerMap NetworkViewMaker::make(const DeviceRow& me, std::uint64_t now_ms) {
  const NetworkViewDevices& network = *inputs_.network;
  proto::PeerMap view = view_without_peers(me, now_ms);
  const proto::Device& self = me.device;
  if (self.status == proto::DeviceStatus::Active && self.kind == proto::DeviceKind::Client) {
    for (const proto::Device& other : network.devices) {
      if (other.id == self.id) {
        continue;
      }
      proto::PortRanges ports = collect_ports_between_devices(inputs_.port_rules, self, other);
      // A plain member sees another device only if some port or protocol rule joins them. Other
      // roles see every other device, including those they have no ports on. A member whose only
      // rule to a machine is a protocol rule still gets it listed, with an empty port list.
      if (ports.empty() && self.role == proto::MemberRole::Member &&
          rule_protocols_between_devices(inputs_.rules, self, other).bits == 0) {
        continue;
      }
      view.peers.push_back(
          build_device_view_entry(network.addresses, serving_, other, std::move(ports)));
    }
  } else if (sees_shared_peers(self)) {
    // Copies the list, because the shared one has to stay whole for the next machine with the same
    // pattern.
    view.peers = machine_peers(self).peers;
  }
  return view;
}

// Gives the same view as `make`, but for devices with shared peers it encodes the peer list once
// and joins those bytes to a small part made for each device. With 200 machines under one rule
// pattern, the list is encoded once and not 200 times.
base::Result<base::Bytes> NetworkViewMaker::make_frame(const DeviceRow& me, std::uint64_t now_ms,
                                                       std::size_t expected) {
  if (!sees_shared_peers(me.device)) {
    return proto::encode_frame(proto::PeerMapReply{proto::PeerMapReply::Map{make(me, now_ms)}},
                               expected);
  }
  SharedPeers& shared = machine_peers(me.device);
  // Filled in on first use, and only after encoding succeeded, so a failed attempt leaves nothing
  // behind and the next call tries again.
  if (!shared.encoded) {
    base::Result<base::Bytes> encoded = proto::encode(shared.peers);
    if (!encoded) {
      return std::move(encoded.error());
    }
    shared.encoded = std::move(*encoded);
  }
  return proto::encode_map_reply_frame(view_without_peers(me, now_ms), *shared.encoded, expected);
}

proto::PeerMap make_network_view(const NetworkViewInputs& inputs, const Presence& serving,
                                 const DeviceRow& me, std::uint64_t now_ms) {
  return NetworkViewMaker(inputs, serving).make(me, now_ms);
}

// Fills only the parts that follow from the device list; ranges, addresses and the network name
// are left to the caller. `device_at` and `active_clients` hold positions in `devices`, not
// pointers, so they survive moving the whole struct, but adding, removing or reordering devices
// afterwards would make them point at the wrong rows.
NetworkViewDevices index_view_devices(std::vector<proto::Device> devices) {
  NetworkViewDevices network;
  network.devices = std::move(devices);
  for (std::size_t at = 0; at < network.devices.size(); ++at) {
    network.device_at.emplace(network.devices[at].id, at);
    if (is_active_client(network.devices[at])) {
      network.active_clients.push_back(at);
    }
  }
  return network;
}

namespace {

// The tables that the devices' part of the inputs is read from: a write to any of them reads it
// again.
constexpr std::array<std::string_view, 4> VIEW_DEVICE_TABLES = {"devices", "device_tags", "users",
                                                                "networks"};

// The devices' part of the inputs of `network` at `now_ms`.
base::Result<NetworkViewDevices> read_view_devices(Store& store, const std::string& network,
                                                   std::uint64_t now_ms) {
  base::Result<RangesAndHosts> hosts = load_network_ranges_and_hosts(store, network);
  if (!hosts) {
    return to_internal_control_error(hosts.error()).to_error();
  }
  base::Result<std::vector<proto::Device>> devices = list_devices(store, network, now_ms);
  if (!devices) {
    return to_internal_control_error(devices.error()).to_error();
  }
  base::Result<std::string> network_name = get_network_name(store, network);
  if (!network_name) {
    return to_internal_control_error(network_name.error()).to_error();
  }
  // Indexing comes first because it returns a new struct; the other three fields are then set on
  // that.
  NetworkViewDevices read = index_view_devices(std::move(*devices));
  read.ranges = hosts->ranges;
  read.addresses = std::move(hosts->addresses);
  read.network_name = std::move(*network_name);
  return read;
}

// The rest of the inputs of `network`, beside `devices`.
base::Result<NetworkViewInputs> read_view_rules(Store& store, const std::string& network,
                                                std::shared_ptr<const NetworkViewDevices> devices) {
  NetworkViewInputs inputs;
  inputs.network = std::move(devices);
  base::Result<std::vector<proto::Rule>> rules = list_rules(store, network);
  if (!rules) {
    return to_internal_control_error(rules.error()).to_error();
  }
  base::Result<std::vector<proto::PortRule>> port_rules = list_port_rules(store, network);
  if (!port_rules) {
    return to_internal_control_error(port_rules.error()).to_error();
  }
  base::Result<StoredDnsSettings> dns = get_dns_settings(store, network);
  if (!dns) {
    return to_internal_control_error(dns.error()).to_error();
  }
  inputs.rules = std::move(*rules);
  inputs.port_rules = std::move(*port_rules);
  inputs.dns = std::move(dns->settings);
  return inputs;
}

} // namespace

// Reads everything from the store without looking at or filling the cache. `now_ms` matters for
// the device rows only.
base::Result<NetworkViewInputs> read_network_view_inputs(Store& store, const std::string& network,
                                                         std::uint64_t now_ms) {
  base::Result<NetworkViewDevices> devices = read_view_devices(store, network, now_ms);
  if (!devices) {
    return std::move(devices.error());
  }
  return read_view_rules(store, network,
                         std::make_shared<const NetworkViewDevices>(std::move(*devices)));
}

// Builds the row from the inputs without another store read. `network` is copied into the result
// unchecked, so it has to be the network the inputs were read for. An id not in that network gives
// nothing.
std::optional<DeviceRow> find_view_device(const NetworkViewInputs& inputs,
                                          const std::string& network, const proto::EndpointId& id) {
  const NetworkViewDevices& read = *inputs.network;
  auto at = read.device_at.find(id);
  if (at == read.device_at.end()) {
    return std::nullopt;
  }
  return DeviceRow{read.devices[at->second], network, read.network_name};
}

// Returns the inputs from the cache where they still hold, and reads the rest. There are three
// outcomes: everything is reused, only the devices are reused while rules and DNS settings are
// read again, or all is read. A failed read returns before `keep`, so the cache never holds
// half-read inputs.
base::Result<std::shared_ptr<const NetworkViewInputs>>
shared_network_view_inputs(Store& store, NetworkViewCache& cache, const std::string& network,
                           std::uint64_t now_ms) {
  detail::SqliteConnection& conn = store.connection();
  base::Result<std::int64_t> others = conn.data_version();
  if (!others) {
    return to_internal_control_error(others.error()).to_error();
  }
  std::int64_t device_tables = 0;
  // The counts are summed into one number: 3, 0, 1 and 2 give 6, and when the first goes to 4 the
  // sum is 7, which no longer matches the kept entry.
  for (const std::string_view table : VIEW_DEVICE_TABLES) {
    device_tables += conn.table_changes(table);
  }
  // Taken before the reads below. If another connection writes while they run, the entry is kept
  // under the older counters and the next lookup misses; counters taken afterwards would let old
  // rows pass as current.
  const StoreWrites writes{conn.total_changes(), device_tables, *others};
  NetworkViewCache::Kept kept = cache.find(network, writes, now_ms);
  if (kept.inputs) {
    return std::move(kept.inputs);
  }
  if (!kept.devices) {
    base::Result<NetworkViewDevices> devices = read_view_devices(store, network, now_ms);
    if (!devices) {
      return std::move(devices.error());
    }
    // A person's device that reaches its age limit changes what the devices' rows read as.
    base::Result<std::optional<std::uint64_t>> expiry =
        next_device_expiry_ms(store, network, now_ms);
    if (!expiry) {
      return to_internal_control_error(expiry.error()).to_error();
    }
    kept.devices = std::make_shared<const NetworkViewDevices>(std::move(*devices));
    // With no expiry ahead, the largest time stands for "until a write". When the devices came
    // from the cache this block is skipped, and the limit set at their own reading is carried on,
    // not extended.
    kept.valid_until_ms = expiry->value_or(std::numeric_limits<std::uint64_t>::max());
  }
  base::Result<NetworkViewInputs> inputs = read_view_rules(store, network, std::move(kept.devices));
  if (!inputs) {
    return std::move(inputs.error());
  }
  auto shared = std::make_shared<const NetworkViewInputs>(std::move(*inputs));
  cache.keep(network, writes, kept.valid_until_ms, shared);
  return shared;
}

// Returns full inputs, the device part alone, or nothing. The pointers share ownership, so what a
// caller holds stays valid when `keep` later replaces the entry.
NetworkViewCache::Kept NetworkViewCache::find(const std::string& network, StoreWrites writes,
                                              std::uint64_t now_ms) const {
  auto entry = entries_.find(network);
  // Time is checked before the counters, because a device can reach its age limit without any
  // write to the store.
  if (entry == entries_.end() || now_ms >= entry->second.valid_until_ms) {
    return {};
  }
  const Entry& kept = entry->second;
  if (kept.writes == writes) {
    return Kept{kept.inputs, kept.inputs->network, kept.valid_until_ms};
  }
  // Here something was written. Against kept counters {100, 6, 2}, the values {101, 6, 2} mean a
  // write outside the device tables, so the devices still hold; {101, 7, 2} or {101, 6, 3} drop
  // everything, since a write by another connection cannot be tied to a table.
  if (kept.writes.others != writes.others ||
      kept.writes.own_device_tables != writes.own_device_tables) {
    return {};
  }
  return Kept{nullptr, kept.inputs->network, kept.valid_until_ms};
}

// One entry per network: a new one replaces the old, with its counters and time limit.
void NetworkViewCache::keep(const std::string& network, StoreWrites writes,
                            std::uint64_t valid_until_ms,
                            std::shared_ptr<const NetworkViewInputs> inputs) {
  entries_[network] = Entry{writes, valid_until_ms, std::move(inputs)};
}

boost::asio::awaitable<base::Result<proto::PeerMap>> publish_network_view(NetworkViewParts parts,
                                                                          DeviceRow me) {
  // Read once, before the job is queued, so the cache lookup, the device rows and the old domains
  // are all judged by the same time even if the job has to wait.
  const std::uint64_t now_ms = parts.clock.unix_time_ms();
  auto build = [store = parts.store.store, jobs = parts.store_jobs, live = parts.live,
                me = std::move(me), now_ms]() -> base::Result<proto::PeerMap> {
    base::Result<std::shared_ptr<const NetworkViewInputs>> inputs =
        shared_network_view_inputs(*store, jobs->views, me.network, now_ms);
    if (!inputs) {
      return std::move(inputs.error());
    }
    return make_network_view(**inputs, live->serving, me, now_ms);
  };
  // Cache and store are both used inside the job handed to the store's strand, not in this
  // coroutine; the cache methods take no lock of their own.
  co_return co_await base::run_blocking(parts.store.strand, std::move(build));
}

} // namespace quorvel::control
