/*
 * Opens a control plane's store, finds a network by name and copies its tables into one
 * `mesh::NetworkState`. The name gives the id that each later read needs, so a failure there ends
 * the call before any list is read. The result is built up in a local value and returned only when
 * every read succeeded, so a caller never gets a half-filled state.
 */
#include "quorvel/control/testing/network_state.h"

#include "quorvel/control/devices/store/access_rules.h"
#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/networks/store/network_changes.h"
#include "quorvel/control/networks/store/networks.h"
#include "quorvel/control/people/store/people.h"
#include "quorvel/control/store/store.h"

#include <string>
#include <utility>
#include <vector>

namespace quorvel::control::testing {

base::Result<mesh::NetworkState> network_state_in_store(const std::filesystem::path& db,
                                                        std::string_view name,
                                                        const crypto::EndpointId& me,
                                                        std::uint64_t now_ms) {
  base::Result<Store> store = open_store(db);
  if (!store) {
    return std::move(store.error());
  }
  base::Result<std::string> id = find_network_by_name(*store, name);
  if (!id) {
    return std::move(id.error());
  }
  mesh::NetworkState network;
  network.name = std::string(name);
  base::Result<std::vector<UserRow>> users = list_users(*store, *id);
  if (!users) {
    return std::move(users.error());
  }
  for (UserRow& row : *users) {
    network.users.push_back(std::move(row.user));
  }
  base::Result<std::vector<proto::Device>> devices = list_devices(*store, *id, now_ms);
  base::Result<std::vector<proto::Rule>> access = list_rules(*store, *id);
  base::Result<std::vector<proto::PortRule>> ports = list_port_rules(*store, *id);
  base::Result<StoredDnsSettings> dns = get_dns_settings(*store, *id);
  base::Result<NetworkSettings> settings = get_network_settings(*store, *id);
  base::Result<RangesAndHosts> hosts = load_network_ranges_and_hosts(*store, *id);
  // The six reads above have all run by now. Each gives a null pointer or the address of its
  // error, and the first error in this order is returned: when devices and DNS both fail, the
  // caller sees the devices' error. The values may be dereferenced only after this loop.
  for (const base::Error* failed :
       {devices ? nullptr : &devices.error(), access ? nullptr : &access.error(),
        ports ? nullptr : &ports.error(), dns ? nullptr : &dns.error(),
        settings ? nullptr : &settings.error(), hosts ? nullptr : &hosts.error()}) {
    if (failed != nullptr) {
      return *failed;
    }
  }
  network.devices = std::move(*devices);
  network.access = std::move(*access);
  network.ports = std::move(*ports);
  network.dns = std::move(dns->settings);
  network.settings.settings = {settings->approve_devices,
                               static_cast<std::uint64_t>(settings->max_device_age_secs)};
  network.map.ranges = {hosts->ranges.v4, hosts->ranges.v6};
  // One pass splits the addresses: the entry of `me` becomes the map's own device, the others its
  // peers. When `me` has no address here, `map.me` keeps its default value.
  for (const auto& [device, address] : hosts->addresses) {
    proto::Peer peer;
    peer.id = device;
    peer.v4 = address;
    if (device == me) {
      network.map.me = std::move(peer);
    } else {
      network.map.peers.push_back(std::move(peer));
    }
  }
  return network;
}

} // namespace quorvel::control::testing
