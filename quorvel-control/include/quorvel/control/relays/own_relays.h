#pragma once
// The relays that networks keep for themselves and that the control plane does not use itself:
// what the relay doors keep an endpoint for besides the control plane's own relays.
//
// Two relay texts are one relay when their keys are equal: the host of the relay address (the
// part before any "#"), in ASCII lower case, ":" and its port (the scheme's default port when
// the address names none: 80 for http and ws, 443 for https and wss, 21 for ftp). A text whose
// address does not parse, names no host, or has no port of its own nor a known scheme has no
// key and plays no part.

#include "quorvel/control/store/store.h"

#include "quorvel/base/error.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

// The key of a relay text (see above); none when it has none.
std::optional<std::string> relay_address_key(std::string_view text);

// The networks' relays (each distinct relays text in byte order, its lines in order) that are
// none of the control plane's own relays (the setting "relays"; while that is empty,
// `default_relays`), each relay once, as the first text met for it: one entry each, holding
// that text as the network wrote it. Fails with the store's failure of either read.
base::Result<std::vector<std::vector<std::string>>>
list_network_own_relays(Store& store, std::span<const std::string> default_relays);

} // namespace quorvel::control
