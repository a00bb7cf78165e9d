#pragma once
// A question raced over upstream servers: servers that failed lately are asked last, a new one
// joins every 1.5 s or at once when one fails, the first usable answer wins, and the whole race
// lasts at most 5 s. Answers with RCODE 2 (server failure) or 5 (refused) are kept in case no
// better one comes, without ending the race.

#include "quorvel/network/upstream/upstream_state.h"

#include "quorvel/proto/dns_settings_form.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::network {

inline constexpr std::chrono::seconds RACE_TIME{5};
inline constexpr std::chrono::milliseconds NEXT_SERVER_AFTER{1500};

inline constexpr std::string_view NO_SERVER = "there is no server";
inline constexpr std::string_view SERVERS_DO_NOT_ANSWER = "the servers do not answer";
// With the server's text form; the cause is the exchange's failure.
inline constexpr std::string_view SERVER_DOES_NOT_ANSWER = "{} does not answer";

// The network's IPv4 /20 and the /20 that this computer's adapter uses for it; an address in
// the first is asked at the same offset in the second.
struct AddressTranslation {
  base::Ipv4Address network;
  base::Ipv4Address adapter;
  friend bool operator==(const AddressTranslation&, const AddressTranslation&) = default;
};

// `address` moved into the adapter's /20 when it is an IPv4 address of the network's /20.
base::SocketAddress translate_server_address(const base::SocketAddress& address,
                                             const std::optional<AddressTranslation>& translation);
base::Ipv4Address translate_ipv4(const base::Ipv4Address& address,
                                 const AddressTranslation& translation);

// The answer that won (the bytes a server sent, with the asker's ID), or NO_SERVER for an empty
// list, SERVERS_DO_NOT_ANSWER after 5 s, or the last server's SERVER_DOES_NOT_ANSWER. Every
// exchange still running when it ends, or when it is abandoned, is stopped.
boost::asio::awaitable<base::Result<base::Bytes>>
forward_to_upstream_servers(base::Bytes query, std::vector<proto::DnsServer> servers,
                            std::shared_ptr<UpstreamState> state,
                            std::optional<AddressTranslation> translation);

} // namespace quorvel::network
