#pragma once
// The relay choice of a node's bind, apart from the bind so that it can be checked by itself.

#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/addresses/relay_url.h"
#include "quorvel/transport/relay/relay_map.h"

#include "quorvel/base/error.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh::detail {

// Where a node's relays come from, decided once per bind.
enum class RelaySource {
  // The network's own relays; a minimal configuration.
  Own,
  // The default public relays and address service.
  Public,
  // No relay at all (post-quantum-only routing without own relays); a minimal configuration.
  None,
};

struct NodeRelays {
  RelaySource source = RelaySource::None;
  // The relay map the node starts with.
  std::vector<transport::RelayConfig> map;
  // The fallback relays, when the fallback task runs; empty otherwise.
  std::vector<transport::RelayConfig> fallback;
  bool fallback_in_use = false;
  // Every relay the node may use, each once, in the order of `relay_urls_for_node`.
  std::vector<transport::RelayUrl> relay_urls;
};

RelaySource relay_source_of(bool has_own_relays, bool pq_only);

// Reads the entries and decides. Fails with the relay entry reader's message for the first
// own or fallback entry it refuses.
base::Result<NodeRelays>
choose_node_relays(const std::vector<std::string>& relays, const std::vector<std::string>& fallback,
                   bool pq_only, const std::vector<transport::RelayConfig>& public_relays,
                   const std::optional<ControlPlaneAddress>& control);

// The map's URLs in its order, the fallback's in URL order, then the control plane's relays
// that read; the first occurrence of each kept.
std::vector<transport::RelayUrl>
relay_urls_for_node(const std::vector<transport::RelayConfig>& map,
                    const std::vector<transport::RelayConfig>& fallback,
                    const std::optional<ControlPlaneAddress>& control);

} // namespace quorvel::mesh::detail
