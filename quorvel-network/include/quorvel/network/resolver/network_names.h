#pragma once
// The network's own names and the choice of servers for every other name, as pure functions of
// the resolver's view: the network map, the /20 of this computer's adapter and the DNS
// settings in force.
//
// Names are compared byte for byte, in lower case. A name lies under a domain when it ends with
// a dot followed by it, and is "at or under" it when it may also be the domain itself.

#include "quorvel/proto/dns_settings.h"
#include "quorvel/proto/peer_map.h"

#include "quorvel/base/ip_address.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::network {

// The name by which browsers ask whether the network wants their own DNS over HTTPS off.
inline constexpr std::string_view BROWSER_CANARY_DOMAIN = "use-application-dns.net";

bool lies_under(std::string_view name, std::string_view domain);
bool is_at_or_under(std::string_view name, std::string_view domain);

struct FoundAddresses {
  std::vector<base::IpAddress> addresses;
  friend bool operator==(const FoundAddresses&, const FoundAddresses&) = default;
};
// The name exists and has no addresses.
struct NoRecords {
  friend bool operator==(const NoRecords&, const NoRecords&) = default;
};
struct NotFound {
  friend bool operator==(const NotFound&, const NotFound&) = default;
};
using NameLookup = std::variant<FoundAddresses, NoRecords, NotFound>;

// A device name under the network's domain (or an earlier one still kept at `now_ms`), else
// the records named `name`: their addresses together, or the machine of the first record that
// leads to one. IPv4 addresses of the network's /20 are moved into `adapter_ipv4_range`.
NameLookup lookup_network_name(const proto::PeerMap& map,
                               const std::optional<base::Ipv4Address>& adapter_ipv4_range,
                               const std::vector<proto::DnsRecord>& records, std::string_view name,
                               std::uint64_t now_ms);

// The servers to ask for `name`.
struct ChosenServers {
  std::vector<proto::DnsServer> servers;
  // The settings' servers for all names, not those of one domain.
  bool for_all_names = false;
};
// The servers of the longest matching `domains` entry (the later of two equally long, even
// with no servers), else the servers for all names when there are any; nothing otherwise.
std::optional<ChosenServers> choose_upstream_servers(const proto::DnsSettings& settings,
                                                     std::string_view name);

// An address a client may connect to: not unspecified, loopback, link-local or multicast
// (an IPv4-mapped address judged as its IPv4 address).
bool is_connectable_address(const base::IpAddress& address);
// An address of the public internet: connectable, no reserved network, no private range.
bool is_usable_web_address(const base::IpAddress& address);

} // namespace quorvel::network
