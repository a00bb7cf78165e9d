/*
 * Finds the adapter that internet traffic leaves by and judges whether it is this program's own
 * tunnel, probably another VPN or a plain network. The probe asks the system which source address
 * it would use for an outside destination, then looks for the adapter holding that address. The
 * watch repeats this on the blocking executor, stores the result in the registry and wakes the
 * watchers when the store reports a change. The same adapter judgement also serves the local
 * addresses of single paths.
 */
#include "quorvel/mesh/halves/internet_route.h"

#include "quorvel/mesh/halves/connection_halves.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <exception>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

// Where the probe pretends to send: documentation addresses, and the discard port.
constexpr base::Ipv4Address PROBE_V4{{192, 0, 2, 1}};
constexpr base::Ipv6Address PROBE_V6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
constexpr std::uint16_t PROBE_PORT = 9;

// Names of other tunnels: one of these, then decimal digits and nothing else.
constexpr std::array<std::string_view, 9> TUNNEL_NAME_PREFIXES = {
    "tun", "tap", "wg", "ppp", "utun", "ipsec", "gpd", "cscotun", "vpn"};
// Words of other VPNs' descriptions and names, tested in this order.
constexpr std::array<std::string_view, 12> VPN_WORDS = {
    "vpn",        "tunnel",        "wireguard", "wintun",        "tap-windows", "openvpn",
    "anyconnect", "secure client", "pangp",     "globalprotect", "fortinet",    "juniper"};

// Expects a lower-case name. With the prefix wg, wg0 matches, while wg alone and wg-home do not.
bool is_tunnel_name(std::string_view name) {
  for (std::string_view prefix : TUNNEL_NAME_PREFIXES) {
    if (!name.starts_with(prefix) || name.size() == prefix.size()) {
      continue;
    }
    const std::string_view digits = name.substr(prefix.size());
    if (std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

// Matches inside longer words too, so the text must already be in lower case like the list.
bool has_vpn_word(std::string_view text) {
  return std::ranges::any_of(VPN_WORDS,
                             [text](std::string_view word) { return text.contains(word); });
}

// An address that is not IPv4 is read as IPv6 without a further test.
bool holds(const sys::Adapter& adapter, const base::IpAddress& address) {
  if (const base::Ipv4Address* v4 = address.v4()) {
    return std::ranges::find(adapter.ipv4, *v4) != adapter.ipv4.end();
  }
  return std::ranges::find(adapter.ipv6, *address.v6()) != adapter.ipv6.end();
}

// The address space other systems' own tunnel adapters take (198.18.0.0/15).
bool in_benchmark_space(const base::Ipv4Address& address) {
  // A /15 leaves the last bit of the second octet free, hence the two values 18 and 19.
  return address.octets[0] == 198 && (address.octets[1] == 18 || address.octets[1] == 19);
}

// The own adapter is tested first because it can look like any other tunnel: a utun4 with an
// address in the benchmark range is QuorvelExit, and without one its name makes it
// ProbablyOtherVpn.
proto::LeavesBy judge(const sys::Adapter& adapter, std::string_view label) {
  const std::string name = base::ascii_lower(adapter.name);
  const std::string lower_label = base::ascii_lower(label);
  const std::string description = base::ascii_lower(adapter.description.value_or(""));
  if (lower_label == OWN_ADAPTER_LABEL || name == OWN_ADAPTER_NAME ||
      (name.starts_with("utun") && std::ranges::any_of(adapter.ipv4, in_benchmark_space))) {
    return proto::LeavesBy::QuorvelExit;
  }
  // One sign is enough. Loopback is left out of the point-to-point test only; its type, name and
  // words still count.
  const bool other_vpn = (adapter.flags.point_to_point && !adapter.flags.loopback) ||
                         adapter.interface_type == sys::IF_TYPE_PPP ||
                         adapter.interface_type == sys::IF_TYPE_PROPRIETARY_VIRTUAL ||
                         adapter.interface_type == sys::IF_TYPE_TUNNEL || is_tunnel_name(name) ||
                         has_vpn_word(description) || has_vpn_word(lower_label);
  return other_vpn ? proto::LeavesBy::ProbablyOtherVpn : proto::LeavesBy::Network;
}

// IPv4 decides when it has a route; IPv6 is asked only when IPv4 fails or gives the unspecified
// address.
std::optional<base::IpAddress> internet_source_address() {
  auto v4 = sys::route_source_address({PROBE_V4, PROBE_PORT});
  if (v4 && !v4->is_unspecified()) {
    return *v4;
  }
  auto v6 = sys::route_source_address({PROBE_V6, PROBE_PORT});
  if (v6 && !v6->is_unspecified()) {
    return *v6;
  }
  return std::nullopt;
}

} // namespace

// Returns a route for a plain network as well, so callers must read its kind. Empty means only
// that no adapter holds the address; if several do, the first in the list is used.
std::optional<InternetRoute> looks_like_other_vpn_adapter(const std::vector<sys::Adapter>& adapters,
                                                          const base::IpAddress& address) {
  auto found = std::ranges::find_if(
      adapters, [&address](const sys::Adapter& adapter) { return holds(adapter, address); });
  if (found == adapters.end()) {
    return std::nullopt;
  }
  // A missing and an empty friendly name are treated alike, and both fall back to the adapter's
  // name.
  std::string label = found->friendly_name.value_or("");
  if (label.empty()) {
    label = found->name;
  }
  // Judged before the label is moved into the result, as judge reads it.
  const proto::LeavesBy kind = judge(*found, label);
  return InternetRoute{std::move(label), kind};
}

// Unknown is shown as a plain network, since the adapter kinds used here have no match for it.
proto::Adapter adapter_of_route(const InternetRoute& route) {
  proto::AdapterKind kind = proto::AdapterKind::Network;
  switch (route.kind) {
  case proto::LeavesBy::ProbablyOtherVpn:
    kind = proto::AdapterKind::OtherVpn;
    break;
  case proto::LeavesBy::QuorvelExit:
    kind = proto::AdapterKind::Quorvel;
    break;
  case proto::LeavesBy::Network:
  case proto::LeavesBy::Unknown:
    break;
  }
  return proto::Adapter{.name = route.label, .kind = kind};
}

// Empty when there is no route, when the adapters cannot be listed, or when none of them holds the
// source address.
std::optional<InternetRoute> probe_internet_route() {
  const std::optional<base::IpAddress> source = internet_source_address();
  if (!source) {
    return std::nullopt;
  }
  auto adapters = sys::list_adapters();
  if (!adapters) {
    return std::nullopt;
  }
  return looks_like_other_vpn_adapter(*adapters, *source);
}

// Holds the registry weakly between rounds and ends without an error once it is gone or the stop
// is set.
asio::awaitable<base::Result<void>> run_internet_route_watch(std::weak_ptr<HalvesRegistry> registry,
                                                             std::shared_ptr<RouteWatchStop> stop) {
  using namespace asio::experimental::awaitable_operators;
  for (bool first = true; !stop->stopped; first = false) {
    std::shared_ptr<HalvesRegistry> owner = registry.lock();
    if (!owner) {
      co_return base::ok();
    }
    std::optional<InternetRoute> route;
    try {
      // Listing adapters can block, so the probe runs on the blocking executor and not on the one
      // that runs this coroutine.
      route = co_await base::run_blocking(owner->runtime_.blocking, owner->runtime_.probe_route);
    } catch (const std::exception&) {
      // A probe that failed in any way finds no route.
      route.reset();
    }
    // The stop may have been set while the probe ran; its result is then dropped.
    if (stop->stopped) {
      break;
    }
    // A failed probe is stored too, so an earlier route does not outlive the loss of the
    // connection.
    if (owner->store_internet_route(std::move(route))) {
      owner->wake_watchers();
    }
    // Halves built before the first probe had no route to state, so every connection is asked once
    // to report again.
    if (first) {
      report_halves_now(*owner, std::nullopt);
    }
    base::Clock& clock = *owner->runtime_.clock;
    const auto period = owner->settings_.route_check_every;
    owner.reset();
    co_await (stop->wake.wait() || clock.wait_for(period));
  }
  co_return base::ok();
}

} // namespace quorvel::mesh
