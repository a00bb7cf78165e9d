#pragma once
// Reading and changing the network's DNS settings, wherever the network keeps them: a network
// without signed rules at the control plane (`quorvel/network/2`), one with signed rules in
// its signed rules document, where a change becomes the next version this admin's device signs.
//
// Both ways keep one revision rule: a change is taken only on top of the settings it was made
// from, and a change made on older settings fails with `proto::DNS_CHANGED_MEANWHILE`. At the
// control plane the revision counts its stored changes; in signed rules it follows from the
// settings themselves (`dns_settings_revision`).

#include "quorvel/mesh/dns/dns_change.h"
#include "quorvel/mesh/rules/client/rules_sync.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/dns_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// The current settings and their revision, after bringing the rules current: from the newest
// signed rules where the network has them (nothing is asked on `quorvel/network/2`), else
// asked of the control plane within `limit`. Fails as bringing the rules current and the
// question do; a refusal as `ControlRefused` with its message.
boost::asio::awaitable<base::Result<proto::DnsState>> read_dns_state(RulesAsker asker,
                                                                     base::Clock::duration limit);

// Hands in `settings` changed from those of `revision` and gives the state after the change.
// With signed rules it drafts, checks, signs and hands in the next version, at most
// `MAX_SIGNED_CHANGE_ATTEMPTS` times; settings equal to the signed ones hand in nothing.
// Fails with `proto::DNS_CHANGED_MEANWHILE` when the settings moved on since `revision`,
// "only admin devices can do this", "others keep changing the rules; try again in a moment",
// the checks of a draft's settings, and the failures and refusals of the questions.
boost::asio::awaitable<base::Result<proto::DnsState>>
submit_dns_settings(RulesAsker asker, base::Clock::duration limit, proto::DnsSettings settings,
                    std::uint64_t revision);

// This computer's resolver, asked for the addresses of a host name; in its order.
using HostLookup =
    std::function<boost::asio::awaitable<base::Result<std::vector<proto::IpAddress>>>(
        std::string host)>;

// The operating system's resolver, through the runtime's resolver on `executor`.
HostLookup system_host_lookup(boost::asio::any_io_executor executor);

inline constexpr std::chrono::seconds SERVER_LOOKUP_LIMIT{5};
// The limit of each question of adding a server.
inline constexpr std::chrono::seconds DNS_ACTION_LIMIT{20};

// With the host as typed, normalised.
inline constexpr std::string_view WRITE_WHOLE_SERVER_NAME =
    "write the server's whole name, like dns.{}.example";
inline constexpr std::string_view SERVER_HOST_NOT_FOUND_IN_TIME =
    "this computer did not find {} in time";
// With the host and the lookup's failure.
inline constexpr std::string_view SERVER_HOST_NOT_FOUND = "this computer does not find {}: {}";
inline constexpr std::string_view SERVER_HOST_WITHOUT_ADDRESS = "{} has no address";

// The server that `text` names: read as `parse_dns_server_list` reads it, or, when that fails
// and the text names its server by a host name without "@" and an address, completed with the
// first address `lookup` finds within `SERVER_LOOKUP_LIMIT` on `clock` (an IPv4-mapped one as
// IPv4) and read again. A text that holds an "@" is never looked up. An answer after the limit
// is dropped. Fails with the reader's first message where nothing can be completed, the texts
// above, and the reader's message for the completed text.
boost::asio::awaitable<base::Result<proto::DnsServer>>
complete_dns_server_text(std::string text, HostLookup lookup, base::Clock& clock);

// Adds the server that `text` names (see `complete_dns_server_text`) for all names, or for
// `domain` only, to the network's DNS settings: reads them, applies the change and hands the
// result in with the revision read, each question within `DNS_ACTION_LIMIT`. Gives the state
// after the change, or the first failure.
boost::asio::awaitable<base::Result<proto::DnsState>>
add_dns_server_from_text(std::string text, std::optional<std::string> domain, RulesAsker asker,
                         HostLookup lookup);

} // namespace quorvel::mesh
