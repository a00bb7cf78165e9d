#include "quorvel/control/networks/network_view.h"

#include "store/sqlite_connection.h"

#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/networks/store/dns_changes.h"
#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/base/runtime.h"

#include <limits>
#include <optional>
#include <utility>

namespace quorvel::control {
namespace {

bool is_active_client(const proto::Device& device) {
  return device.kind == proto::DeviceKind::Client && device.status == proto::DeviceStatus::Active;
}

bool is_machine(const proto::Device& device) {
  return device.kind == proto::DeviceKind::Agent;
}

template <class Rule>
bool rule_joins(const Rule& rule, const proto::Device& from, const proto::Device& to) {
  return mesh::principal_matches(rule.spec.from, from) && mesh::principal_matches(rule.spec.to, to);
}

} // namespace

proto::PortRanges collect_ports_between_devices(std::span<const proto::PortRule> rules,
                                                const proto::Device& from,
                                                const proto::Device& to) {
  proto::PortRanges ports;
  if (!is_active_client(from) || !is_machine(to)) {
    return ports;
  }
  for (const proto::PortRule& rule : rules) {
    if (rule_joins(rule, from, to)) {
      ports.insert(ports.end(), rule.spec.ports.begin(), rule.spec.ports.end());
    }
  }
  return proto::normalize_port_ranges(std::move(ports));
}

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
  if (auto address = addresses.find(device.id); address != addresses.end()) {
    peer.v4 = address->second;
  }
  peer.ports = std::move(ports);
  peer.service = serving.is_online(device.id);
  return peer;
}

proto::PeerMap make_network_view(const NetworkViewInputs& inputs, const Presence& serving,
                                 const DeviceRow& me, std::uint64_t now_ms) {
  proto::PeerMap view;
  view.ranges = proto::NetworkRanges{inputs.ranges.v4, inputs.ranges.v6};
  const proto::Device& self = me.device;
  if (self.status == proto::DeviceStatus::Active) {
    const bool is_client = self.kind == proto::DeviceKind::Client;
    for (const proto::Device& other : inputs.devices) {
      // Only active people's devices reach a machine: that test goes first, as each machine's
      // view passes over every device of the network.
      if ((!is_client && !is_active_client(other)) || other.id == self.id) {
        continue;
      }
      if (is_client) {
        proto::PortRanges ports = collect_ports_between_devices(inputs.port_rules, self, other);
        if (ports.empty() && self.role == proto::MemberRole::Member &&
            rule_protocols_between_devices(inputs.rules, self, other).bits == 0) {
          continue;
        }
        view.peers.push_back(
            build_device_view_entry(inputs.addresses, serving, other, std::move(ports)));
      } else {
        proto::PortRanges ports = collect_ports_between_devices(inputs.port_rules, other, self);
        if (!ports.empty()) {
          view.peers.push_back(
              build_device_view_entry(inputs.addresses, serving, other, std::move(ports)));
        }
      }
    }
  }
  for (const proto::OldDomain& old : inputs.dns.old_domains) {
    if (old.until_ms > now_ms) {
      view.old.push_back(old);
    }
  }
  view.label = current_domain_label(inputs.dns, me.network_name);
  view.me = build_device_view_entry(inputs.addresses, serving, self, {});
  return view;
}

base::Result<NetworkViewInputs> read_network_view_inputs(Store& store, const std::string& network,
                                                         std::uint64_t now_ms) {
  NetworkViewInputs inputs;
  base::Result<RangesAndHosts> hosts = load_network_ranges_and_hosts(store, network);
  if (!hosts) {
    return to_internal_control_error(hosts.error()).to_error();
  }
  inputs.ranges = hosts->ranges;
  inputs.addresses = std::move(hosts->addresses);
  base::Result<std::vector<proto::Rule>> rules = list_rules(store, network);
  if (!rules) {
    return to_internal_control_error(rules.error()).to_error();
  }
  base::Result<std::vector<proto::PortRule>> port_rules = list_port_rules(store, network);
  if (!port_rules) {
    return to_internal_control_error(port_rules.error()).to_error();
  }
  base::Result<std::vector<proto::Device>> devices = list_devices(store, network, now_ms);
  if (!devices) {
    return to_internal_control_error(devices.error()).to_error();
  }
  base::Result<std::string> network_name = get_network_name(store, network);
  if (!network_name) {
    return to_internal_control_error(network_name.error()).to_error();
  }
  inputs.rules = std::move(*rules);
  inputs.port_rules = std::move(*port_rules);
  inputs.devices = std::move(*devices);
  inputs.network_name = std::move(*network_name);
  for (std::size_t at = 0; at < inputs.devices.size(); ++at) {
    inputs.device_at.emplace(inputs.devices[at].id, at);
  }
  base::Result<StoredDnsSettings> dns = get_dns_settings(store, network);
  if (!dns) {
    return to_internal_control_error(dns.error()).to_error();
  }
  inputs.dns = std::move(dns->settings);
  return inputs;
}

std::optional<DeviceRow> find_view_device(const NetworkViewInputs& inputs,
                                          const std::string& network, const proto::EndpointId& id) {
  auto at = inputs.device_at.find(id);
  if (at == inputs.device_at.end()) {
    return std::nullopt;
  }
  return DeviceRow{inputs.devices[at->second], network, inputs.network_name};
}

base::Result<std::shared_ptr<const NetworkViewInputs>>
shared_network_view_inputs(Store& store, NetworkViewCache& cache, const std::string& network,
                           std::uint64_t now_ms) {
  base::Result<std::int64_t> others = store.connection().data_version();
  if (!others) {
    return to_internal_control_error(others.error()).to_error();
  }
  const StoreWrites writes{store.connection().total_changes(), *others};
  if (auto kept = cache.find(network, writes, now_ms)) {
    return kept;
  }
  base::Result<NetworkViewInputs> inputs = read_network_view_inputs(store, network, now_ms);
  if (!inputs) {
    return std::move(inputs.error());
  }
  // A person's device that reaches its age limit changes what the devices' rows read as.
  base::Result<std::optional<std::uint64_t>> expiry = next_device_expiry_ms(store, network, now_ms);
  if (!expiry) {
    return to_internal_control_error(expiry.error()).to_error();
  }
  auto shared = std::make_shared<const NetworkViewInputs>(std::move(*inputs));
  cache.keep(network, writes, expiry->value_or(std::numeric_limits<std::uint64_t>::max()), shared);
  return shared;
}

std::shared_ptr<const NetworkViewInputs>
NetworkViewCache::find(const std::string& network, StoreWrites writes, std::uint64_t now_ms) const {
  auto entry = entries_.find(network);
  if (entry == entries_.end() || entry->second.writes != writes ||
      now_ms >= entry->second.valid_until_ms) {
    return nullptr;
  }
  return entry->second.inputs;
}

void NetworkViewCache::keep(const std::string& network, StoreWrites writes,
                            std::uint64_t valid_until_ms,
                            std::shared_ptr<const NetworkViewInputs> inputs) {
  entries_[network] = Entry{writes, valid_until_ms, std::move(inputs)};
}

boost::asio::awaitable<base::Result<proto::PeerMap>> publish_network_view(NetworkViewParts parts,
                                                                          DeviceRow me) {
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
  co_return co_await base::run_blocking(parts.store.strand, std::move(build));
}

} // namespace quorvel::control
