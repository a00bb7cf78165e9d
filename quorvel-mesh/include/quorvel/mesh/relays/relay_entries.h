#pragma once
// Relay entries as text: a relay URL, optionally followed by "#" and the relay's access key
// ("https://relay.example/#K3y"). This is how a network's relays travel and are stored: in
// the membership file, in the control plane's relay lists and in what an admin types. Reading
// one gives the transport's relay configuration, with QUIC address discovery at the relay's
// default port.

#include "quorvel/transport/relay/relay_map.h"

#include "quorvel/base/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// The failures of reading an entry; "{}" is the URL part: the text before the first "#" (or
// the whole trimmed entry), as written.
inline constexpr std::string_view RELAY_KEY_MISSING_TEXT =
    "the access key after # is missing in the relay {}";
// Around the URL reader's own failure.
inline constexpr std::string_view INVALID_RELAY_URL_TEXT = "invalid relay URL {}";
inline constexpr std::string_view RELAY_KEY_CHARACTERS_TEXT =
    "the access key of relay {} may hold only letters and digits";
inline constexpr std::string_view RELAY_KEY_NEEDS_HTTPS_TEXT =
    "relay {} has an access key, so it needs an https:// address";

// An entry cut at its first "#": the URL part and the key part (empty when there is no "#"
// or nothing after it). Neither is read or checked.
struct RelayEntryText {
  std::string_view url;
  std::string_view key;
};

// Trims white space around `entry` and cuts it at its first "#".
RelayEntryText split_relay_entry(std::string_view entry);

// Reads one entry. Fails with kind InvalidInput and one of the texts above, checked in this
// order: a trimmed entry ending in "#", a URL the relay URL reader refuses, a key with
// anything but ASCII letters and digits, a key on a URL that is not https unless its host is
// a loopback host (127.x.x.x, ::1, localhost).
base::Result<transport::RelayConfig> parse_relay_entry(std::string_view entry);

// Reads the entries in order; the first failure fails the whole list.
base::Result<std::vector<transport::RelayConfig>>
parse_relay_entries(const std::vector<std::string>& entries);

} // namespace quorvel::mesh
