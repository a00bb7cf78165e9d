#pragma once
// The relays that networks keep for themselves and that the control plane does not use itself:
// what the relay doors keep an endpoint for besides the control plane's own relays.
//
// Two relay texts are one relay when their keys are equal: the relay URL (the part before any
// "#") as "scheme://host:port/path", the scheme and host in lower case, the host without a
// trailing dot (an IPv6 address in brackets), the port written out (443 for https and 80 for
// http when the URL names none) and the path as written ("/" when there is none). The checks of
// a network's relays, the list below and so the doors all compare relays by this key. A text
// that is no relay URL has no key and plays no part.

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
