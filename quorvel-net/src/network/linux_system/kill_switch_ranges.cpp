/*
 * Turns the kill switch settings into the address ranges the firewall chain is made from. It
 * gathers three lists of networks (local, far and near) and passes them family by family to
 * address_gap_ranges. The DHCP ranges are handed on as they stand instead. The computer's own
 * networks go only into the local list; allowed addresses, and the LAN when it is on, go into the
 * far list and so into the near one.
 */
#include "quorvel/net/network/linux_system/kill_switch_ranges.h"

#include "quorvel/net/network/address_ranges/address_gaps.h"

#include <string_view>
#include <vector>

namespace quorvel::net {
namespace {

// Takes the parse result without checking it, so it is meant for the literals below and not for
// text from settings.
proto::Subnet network(std::string_view address, std::uint8_t length) {
  return {base::IpAddress::parse(address).value(), length};
}

std::vector<proto::Subnet> loopback() {
  return {network("127.0.0.0", 8), network("::1", 128)};
}

std::vector<proto::Subnet> local_network() {
  return {network("10.0.0.0", 8),     network("172.16.0.0", 12), network("192.168.0.0", 16),
          network("169.254.0.0", 16), network("224.0.0.0", 4),   network("255.255.255.255", 32),
          network("fe80::", 10),      network("fc00::", 7),      network("ff00::", 8)};
}

// Both ranges lie inside those of local_network, so they add something to the near list only while
// the LAN setting is off.
std::vector<proto::Subnet> link_ranges() {
  return {network("fe80::", 10), network("ff02::", 16)};
}

// Where a DHCP server answers beside the networks on the links: the broadcast and link-local
// IPv4 addresses, the link-local and link-scope multicast IPv6 ones.
std::vector<proto::Subnet> dhcp_link_ranges() {
  return {network("255.255.255.255", 32), network("169.254.0.0", 16), network("fe80::", 10),
          network("ff02::", 16)};
}

// Keeps the order and leaves overlaps alone; networks of the other family are skipped.
std::vector<sys::AddressRange> ranges_of(const std::vector<proto::Subnet>& networks,
                                         base::IpFamily family) {
  std::vector<sys::AddressRange> ranges;
  for (const proto::Subnet& network : networks) {
    if (network.address.family() == family) {
      ranges.push_back(sys::range_of(network.address, network.length));
    }
  }
  return ranges;
}

} // namespace

sys::KillSwitchRanges kill_switch_ranges(const KillSwitchSettings& settings,
                                         const std::vector<proto::Subnet>& link_networks) {
  std::vector<proto::Subnet> local = settings.own;
  for (const proto::Subnet& range : loopback()) {
    local.push_back(range);
  }
  std::vector<proto::Subnet> far = loopback();
  if (settings.lan) {
    for (const proto::Subnet& range : local_network()) {
      far.push_back(range);
    }
  }
  for (const base::IpAddress& address : settings.allow) {
    // The full bit length makes a network of one address: 32 for IPv4, 128 for IPv6.
    far.push_back({address, static_cast<std::uint8_t>(address.bit_length())});
  }
  // Copied once far is complete, so near holds everything far does; adding to far after this line
  // would break that. Only its IPv6 part is used below, as link_ranges has no IPv4.
  std::vector<proto::Subnet> near = far;
  for (const proto::Subnet& range : link_ranges()) {
    near.push_back(range);
  }
  std::vector<proto::Subnet> dhcp = dhcp_link_ranges();
  dhcp.insert(dhcp.end(), link_networks.begin(), link_networks.end());
  // The fields are filled by position: V4 comes before V6 in each pair, and near has V6 alone. Two
  // swapped lists of the same type would still compile.
  return {address_gap_ranges(local, base::IpFamily::V4),
          address_gap_ranges(local, base::IpFamily::V6),
          address_gap_ranges(far, base::IpFamily::V4),
          address_gap_ranges(far, base::IpFamily::V6),
          address_gap_ranges(near, base::IpFamily::V6),
          ranges_of(dhcp, base::IpFamily::V4),
          ranges_of(dhcp, base::IpFamily::V6)};
}

} // namespace quorvel::net
