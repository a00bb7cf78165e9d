#pragma once
// Relay lists as the store keeps them: one relay URL a line, an entry possibly carrying "#"
// and the relay's access key after the URL. The control plane's own list is the setting
// "relays"; a network's own list is `networks.relays` (empty: the control plane's relays).

#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

// The lines of `text` (a "\r" before a "\n" ends the line too), each trimmed, empty ones left
// out, in their order.
std::vector<std::string> relay_lines(std::string_view text);

struct NetworkRelaysRow {
  std::string name;
  std::vector<std::string> relays;
  bool fallback = false;

  friend bool operator==(const NetworkRelaysRow&, const NetworkRelaysRow&) = default;
};

// Saves the control plane's relays, one a line; an empty list clears them. The number of
// changed rows.
base::Result<std::int64_t> set_relay_urls(Store& store, std::span<const std::string> urls);

// Gives the network its own relays, and whether its devices may fall back to the public ones
// (never without relays of its own). `NotFound` "network ID" for a network that is gone.
base::Result<void> set_network_relays(Store& store, std::string_view network,
                                      std::span<const std::string> urls, bool fallback);

// The control plane's relays; none saved gives an empty list.
base::Result<std::vector<std::string>> get_relay_urls(Store& store);

// The network's own relays and whether its devices may fall back to the public ones; a missing
// network is the database's "no rows" error. The name is the network's.
base::Result<NetworkRelaysRow> get_network_relays(Store& store, std::string_view network);

// Every network with relays of its own, by name.
base::Result<std::vector<NetworkRelaysRow>> list_network_relays(Store& store);

// Each distinct relay list of the networks, split into its URLs, in the order of the texts.
base::Result<std::vector<std::vector<std::string>>> list_relay_lists(Store& store);

// The relay entries of every other network with relays of its own.
base::Result<std::vector<std::string>> list_other_networks_relays(Store& store,
                                                                  std::string_view network);

} // namespace quorvel::control
