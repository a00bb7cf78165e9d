#pragma once
// Lookups of a network's row.

#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/rules_document.h"
#include "quorvel/proto/address.h"
#include "quorvel/proto/connection_map.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/device.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

// The largest network for which the map shows every device, unless a network says otherwise.
inline constexpr std::uint32_t DEFAULT_MAP_SIZE = 50;

// The id of the network named `name` (trimmed); `NotFound` "network " and `name` as given,
// quoted, when there is none.
base::Result<std::string> find_network_by_name(Store& store, std::string_view name);

// The network's name; `NotFound` "network" when the network is gone.
base::Result<std::string> get_network_name(Store& store, std::string_view network);

// The network's update channel; a stored text that is neither word reads as `Dev`.
base::Result<proto::UpdateChannel> get_update_channel(Store& store, std::string_view network);

// The network's private ranges: `range_v4` as the IPv4 address, most significant byte first;
// the low 48 bits of `range_v6`'s absolute value as the first six bytes of the IPv6 prefix.
base::Result<mesh::Ranges> get_address_ranges(Store& store, std::string_view network);

struct RangesAndHosts {
  mesh::Ranges ranges;
  // Each device with a host number, at the IPv4 range with the number's low 12 bits in its
  // last 12 bits.
  std::map<proto::EndpointId, proto::Ipv4Address> addresses;
};
// A host number outside 16 bits fails the read.
base::Result<RangesAndHosts> load_network_ranges_and_hosts(Store& store, std::string_view network);

// A network's settings as its row keeps them.
struct NetworkSettings {
  bool approve_devices = false;
  // 0: no limit.
  std::int64_t max_device_age_secs = 0;
  // 0: kept for ever.
  std::uint32_t keep_activity_days = 0;
  proto::Reports reports{true, true};
  std::uint32_t map_size = DEFAULT_MAP_SIZE;
  proto::UpdateChannel update_channel = proto::UpdateChannel::Dev;

  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
};

// The settings of the network's row; stored values out of range read as their defaults (no age
// limit, activity kept for ever, a map size of 50, the dev channel). A missing network is the
// database's "no rows" error.
base::Result<NetworkSettings> get_network_settings(Store& store, std::string_view network);

// The network in which `email` (in its normal form) signs in by e-mail code: one the address
// owns first, else the one it was added to first; none when no such network has the person.
base::Result<std::optional<std::string>> find_email_sign_in_network(Store& store,
                                                                    std::string_view email);

// The networks that keep activity for a limited number of days.
base::Result<std::vector<std::string>> list_networks_keeping_activity(Store& store);

} // namespace quorvel::control
