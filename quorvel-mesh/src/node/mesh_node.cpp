/*
 * Binds a node's transport endpoint and works out the addresses that go with it. The bind first
 * settles where the relays come from, then builds the connectivity and TLS settings from that
 * choice, binds, and starts the background tasks that run beside the endpoint. One in-memory
 * lookup is shared by the endpoint, the fallback task and the returned node. The other functions
 * close an endpoint within a time limit and turn recorded device or control plane addresses into
 * forms the transport can use, skipping texts that do not parse.
 */
#include "quorvel/mesh/node/mesh_node.h"

#include "node/endpoint_close.h"
#include "node/node_relays.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/relay_fallback.h"
#include "quorvel/mesh/node/relay_upkeep.h"
#include "quorvel/mesh/node/setup/tls_settings.h"
#include "quorvel/mesh/relays/host_names.h"
#include "quorvel/mesh/relays/relay_entries.h"

#include "quorvel/transport/lookup/public_services.h"
#include "quorvel/transport/relay/relay_tls.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <set>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

// A relay address text without its access key: trimmed and cut before its first "#".
std::string_view relay_url_text(std::string_view text) {
  return split_relay_entry(text).url;
}

// Lets two spellings of one URL compare equal. All trailing slashes go, so "host//" becomes "host"
// and a lone "/" becomes empty.
std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) {
    url.remove_suffix(1);
  }
  return url;
}

// Takes the endpoint by value so that the coroutine keeps its own handle, even after whoever
// started it has stopped waiting.
asio::awaitable<base::Result<void>> close_endpoint(transport::Endpoint endpoint) {
  co_await endpoint.close();
  co_return base::ok();
}

// A task of the node: it ends by itself when the endpoint closes.
asio::awaitable<base::Result<void>> node_task(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return base::ok();
}

} // namespace

namespace detail {

// Own relays win whatever `pq_only` says. Without them, `pq_only` decides between no relay and the
// public ones.
RelaySource relay_source_of(bool has_own_relays, bool pq_only) {
  if (has_own_relays) {
    return RelaySource::Own;
  }
  return pq_only ? RelaySource::None : RelaySource::Public;
}

// With URLs a and c in the map, d and a in the fallback, and b and c from the control plane, the
// result is a, c, d, b: the fallback is sorted to a, d and its a is dropped as seen, then b is
// added and c dropped.
std::vector<transport::RelayUrl>
relay_urls_for_node(const std::vector<transport::RelayConfig>& map,
                    const std::vector<transport::RelayConfig>& fallback,
                    const std::optional<ControlPlaneAddress>& control) {
  std::vector<transport::RelayUrl> urls;
  std::set<transport::RelayUrl> seen;
  auto add = [&](const transport::RelayUrl& url) {
    // The set only answers whether a URL is new; the vector keeps the order of first occurrence.
    if (seen.insert(url).second) {
      urls.push_back(url);
    }
  };
  for (const transport::RelayConfig& config : map) {
    add(config.url);
  }
  std::vector<transport::RelayUrl> fallback_urls;
  fallback_urls.reserve(fallback.size());
  for (const transport::RelayConfig& config : fallback) {
    fallback_urls.push_back(config.url);
  }
  std::ranges::sort(fallback_urls);
  for (const transport::RelayUrl& url : fallback_urls) {
    add(url);
  }
  if (control) {
    for (const std::string& text : control->addrs.relays) {
      // A control plane relay that does not parse is passed over, whereas a bad own entry makes
      // `choose_node_relays` fail.
      if (auto url = transport::RelayUrl::parse(relay_url_text(text))) {
        add(*url);
      }
    }
  }
  return urls;
}

base::Result<NodeRelays>
choose_node_relays(const std::vector<std::string>& relays, const std::vector<std::string>& fallback,
                   bool pq_only, const std::vector<transport::RelayConfig>& public_relays,
                   const std::optional<ControlPlaneAddress>& control) {
  NodeRelays chosen;
  chosen.source = relay_source_of(!relays.empty(), pq_only);
  switch (chosen.source) {
  case RelaySource::Own: {
    auto own = parse_relay_entries(relays);
    if (!own) {
      return std::move(own.error());
    }
    // The map's own order: by URL, one entry per URL.
    chosen.map = transport::RelayMap(std::move(*own)).configs();
    // The fallback stands in only for own relays, and not under `pq_only`. When it is not in use
    // its entries are not parsed either, so a malformed one does not fail the bind.
    chosen.fallback_in_use = !fallback.empty() && !pq_only;
    break;
  }
  case RelaySource::Public:
    chosen.map = transport::RelayMap(public_relays).configs();
    break;
  case RelaySource::None:
    break;
  }
  if (chosen.fallback_in_use) {
    auto parsed = parse_relay_entries(fallback);
    if (!parsed) {
      return std::move(parsed.error());
    }
    chosen.fallback = std::move(*parsed);
  }
  chosen.relay_urls = relay_urls_for_node(chosen.map, chosen.fallback, control);
  return chosen;
}

} // namespace detail

asio::awaitable<base::Result<MeshNode>>
bind_mesh_endpoint(NodeRuntime runtime, std::vector<std::string> protocols,
                   std::optional<ControlPlaneAddress> control, std::vector<std::string> relays,
                   std::vector<std::string> fallback, const DeviceKey& key, bool pq_only,
                   transport::TransportSettings transport) {
  // Taken before anything else: the caller's key is borrowed only until the first suspension.
  auto secret_key = key.transport_key();
  if (!secret_key) {
    co_return std::move(secret_key.error()).context("{}", BINDING_ENDPOINT_TEXT);
  }
  // Shared because three holders use the same instance: the endpoint's lookups, the fallback task
  // and the returned node. Addresses added through one of them are there for the others.
  auto lookup = std::make_shared<transport::MemoryLookup>();
  auto chosen = detail::choose_node_relays(relays, fallback, pq_only,
                                           runtime.public_services.relays, control);
  if (!chosen) {
    co_return std::move(chosen.error());
  }
  std::shared_ptr<transport::Resolver> resolver = build_relay_resolver(runtime);
  // Only the public preset talks to outside services; with relays of its own, or routing
  // post-quantum-only, a node tells nobody else where it is.
  transport::Connectivity connectivity =
      chosen->source == detail::RelaySource::Public
          ? transport::public_connectivity(runtime.public_services, resolver, runtime.clock)
          : transport::minimal_connectivity();
  // For own relays the map comes from the choice made above. The public and the relay-free case
  // take whatever map their connectivity brings.
  transport::RelayMap relay_map = chosen->source == detail::RelaySource::Own
                                      ? transport::RelayMap(chosen->map)
                                      : connectivity.relays;

  transport::EndpointConfig config;
  config.relays = relay_map;
  config.resolver = resolver;
  config.groups = build_tls_provider(node_key_exchange_groups())->endpoint_groups();
  config.protocols = std::move(protocols);
  config.transport = transport;
  config.lookups = std::move(connectivity.lookups);
  // Added after the preset's lookups have been moved in; the other way round, the assignment would
  // throw this one away.
  config.lookups.push_back(lookup);
  // Without configured roots `relay_tls` keeps its default value. The key exchange groups are the
  // endpoint's own, so relay connections are set up with the same ones.
  if (!runtime.relay_trust.roots_pem.empty()) {
    auto tls = transport::RelayClientTls::create(config.groups, runtime.relay_trust);
    if (!tls) {
      co_return std::move(tls.error()).context("{}", BINDING_ENDPOINT_TEXT);
    }
    config.relay_tls = std::move(*tls);
  }
  // The endpoint may run on an executor of its own; the tasks spawned below run on
  // `runtime.executor` either way.
  const boost::asio::any_io_executor endpoint_loop =
      runtime.endpoint ? runtime.endpoint : runtime.executor;
  auto endpoint =
      transport::Endpoint::bind(endpoint_loop, std::move(*secret_key), std::move(config));
  if (!endpoint) {
    co_return std::move(endpoint.error()).context("{}", BINDING_ENDPOINT_TEXT);
  }
  base::spawn(runtime.executor, "relay QUIC discovery switch",
              node_task(switch_relay_quic_discovery(*endpoint, relay_map, *runtime.clock)),
              [](const base::Result<void>&) {});
  if (chosen->fallback_in_use) {
    FallbackTask task{chosen->relay_urls,
                      *endpoint,
                      lookup,
                      control,
                      relay_map,
                      transport::RelayMap(chosen->fallback)};
    // The task gets a copy of the runtime, because the return below moves the original into the
    // node.
    base::spawn(runtime.executor, "relay fallback",
                node_task(run_relay_fallback_task(std::move(task), runtime)),
                [](const base::Result<void>&) {});
  }
  co_return MeshNode{std::move(runtime), std::move(chosen->relay_urls), std::move(*endpoint),
                     std::move(lookup)};
}

// Returns when the endpoint has closed or when `limit` has passed, whichever comes first, and does
// not tell the caller which it was.
asio::awaitable<void> detail::close_endpoint_within(transport::Endpoint endpoint,
                                                    base::Clock& clock,
                                                    base::Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (endpoint.is_closed()) {
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // Spawned rather than awaited, because `||` cancels the side that loses. When the limit wins,
  // only the waiting ends and the close goes on in the background.
  base::spawn(executor, "closing the node's endpoint", close_endpoint(endpoint),
              [](const base::Result<void>&) {});
  (void)co_await (endpoint.closed() || clock.wait_for(limit));
}

asio::awaitable<void> close_mesh_endpoint(transport::Endpoint endpoint, base::Clock& clock) {
  co_await detail::close_endpoint_within(std::move(endpoint), clock, NODE_CLOSE_LIMIT);
}

// Texts that do not parse are left out without an error, so the result may be empty; callers check
// for that before they use it.
transport::TransportAddresses transport_addresses_of(const proto::DeviceAddrs& addrs) {
  transport::TransportAddresses set;
  for (const std::string& text : addrs.relays) {
    if (auto url = transport::RelayUrl::parse(relay_url_text(text))) {
      set.insert(std::move(*url));
    }
  }
  for (const std::string& text : addrs.direct) {
    if (auto address = base::SocketAddress::parse(text)) {
      set.insert(*address);
    }
  }
  return set;
}

void add_device_addresses_to_lookup(transport::MemoryLookup& lookup,
                                    const std::vector<proto::Device>& devices) {
  for (const proto::Device& device : devices) {
    // A device whose id is no valid Ed25519 public key is skipped, and the remaining devices are
    // still added.
    if (!crypto::Ed25519PublicKey::from_bytes(device.id.view())) {
      continue;
    }
    transport::TransportAddresses set = transport_addresses_of(device.addrs);
    if (!set.empty()) {
      lookup.add(device.id, set);
    }
  }
}

// Picks relay and direct addresses under which to look for the control plane. With own relay "r1"
// and recorded relay "r1/", the recorded addresses are returned. With recorded relay "old"
// instead, the result is "r1" and no direct addresses.
std::pair<std::vector<std::string>, std::vector<std::string>>
control_plane_lookup_addrs(const Membership& membership) {
  const proto::DeviceAddrs& recorded = membership.control_addrs;
  if (membership.relays.empty()) {
    return {recorded.relays, recorded.direct};
  }
  std::vector<std::string> own;
  own.reserve(membership.relays.size());
  for (const std::string& entry : membership.relays) {
    // Cut down to the URL, so that the access key is neither compared nor returned.
    own.emplace_back(relay_url_text(entry));
  }
  auto is_own = [&own](const std::string& relay) {
    std::string_view recorded_url = without_trailing_slashes(relay_url_text(relay));
    return std::ranges::any_of(own, [recorded_url](const std::string& url) {
      return without_trailing_slashes(url) == recorded_url;
    });
  };
  // Also true when no relay is recorded, so a record with nothing but direct addresses is returned
  // as it is.
  if (std::ranges::all_of(recorded.relays, is_own)) {
    return {recorded.relays, recorded.direct};
  }
  // The control plane moved to the network's relays after this file was written.
  return {std::move(own), std::vector<std::string>()};
}

// Keeps only the IP of each IPv4 socket address; relay URLs, IPv6 and ports are dropped.
std::vector<base::IpAddress> endpoint_ipv4_addresses(const transport::TransportAddresses& set) {
  std::vector<base::IpAddress> addresses;
  for (const transport::TransportAddress& address : set) {
    if (const auto* socket = std::get_if<base::SocketAddress>(&address);
        socket != nullptr && socket->ip.is_v4()) {
      addresses.push_back(socket->ip);
    }
  }
  // Sorting has to come first, since `unique` removes only neighbours that are equal. Two sockets
  // on one host that differ in port leave the host in the list once.
  std::ranges::sort(addresses);
  auto repeated = std::ranges::unique(addresses);
  addresses.erase(repeated.begin(), repeated.end());
  return addresses;
}

} // namespace quorvel::mesh
