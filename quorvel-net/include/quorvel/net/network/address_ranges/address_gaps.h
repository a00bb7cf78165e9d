#pragma once
// The address ranges of one family that a list of networks leaves uncovered, for firewall
// rules that must name everything but those networks.

#include "quorvel/proto/address.h"

#include "quorvel/sys/firewall_rules.h"

#include "quorvel/base/ip_address.h"

#include <span>
#include <string>
#include <vector>

namespace quorvel::net {

// Each gap as its first address, "-" and its last address, both inclusive, in order
// ("0.0.0.0-126.255.255.255"). Networks of the other family are passed over; a prefix
// longer than the family's is taken as the whole address. With no network of the family the
// one gap is the whole family; with the whole family covered, there is none.
std::vector<std::string> address_gaps(std::span<const proto::Subnet> networks,
                                      base::IpFamily family);

// The same gaps as ranges, for the firewall's sets.
std::vector<sys::AddressRange> address_gap_ranges(std::span<const proto::Subnet> networks,
                                                  base::IpFamily family);

} // namespace quorvel::net
