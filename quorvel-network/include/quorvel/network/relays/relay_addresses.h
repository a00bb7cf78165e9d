#pragma once
// The IP addresses of the network's relays, kept current for the engine: the host of every
// relay URL looked up (A and AAAA at once, 5 s each), the addresses joined, sorted and each
// kept once, published when they change.
//
// The first publication waits until every host has an address or a minute has passed; passes
// follow after 5 s while a host has none in that first minute, after 15 s while one has none
// later, and after 600 s otherwise. A host whose lookup fails keeps the addresses it had.

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::network {

inline constexpr std::chrono::seconds RELAY_LOOKUP_TIME{5};
inline constexpr std::chrono::seconds RELAY_FIRST_PUBLICATION_WITHIN{60};
inline constexpr std::chrono::seconds RELAY_PAUSE_EARLY{5};
inline constexpr std::chrono::seconds RELAY_PAUSE_MISSING{15};
inline constexpr std::chrono::seconds RELAY_PAUSE{600};

// None until the first publication.
using RelayAddresses = std::optional<std::vector<base::IpAddress>>;

// Looks up the addresses of one family of a host name.
using HostLookup = std::function<boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>(
    std::string host, base::IpFamily family)>;
// The system's resolver, through Asio's.
HostLookup system_host_lookup();

// The host of a URL ("https://relay.example:443/" gives "relay.example", "https://[2001:db8::1]/"
// gives "[2001:db8::1]"); nothing for a URL without one.
std::optional<std::string> url_host(std::string_view url);

// A literal address (brackets dropped) as it stands; otherwise the IPv4 then the IPv6
// addresses of the host, failing only when both lookups fail.
boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
lookup_host_addresses(const HostLookup& lookup, std::string host, base::Clock& clock);

// Sorts the list and keeps each address once; stores it unless the watch holds the same list.
bool publish_relay_addresses_if_changed(base::WatchValue<RelayAddresses>& addresses,
                                        std::vector<base::IpAddress> found);

// The relay address keeper: runs until the watch is dropped by everyone else (noticed at its
// pauses) or it is stopped.
boost::asio::awaitable<base::Result<void>>
keep_relay_addresses(std::vector<std::string> relay_urls, HostLookup lookup,
                     std::weak_ptr<base::WatchValue<RelayAddresses>> addresses, base::Clock& clock);

} // namespace quorvel::network
