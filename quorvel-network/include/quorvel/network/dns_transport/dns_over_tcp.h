#pragma once
// DNS on the resolver's own addresses, over TCP and UDP, on the kernel's sockets.
//
// The network helper adds the resolver's addresses to the adapter; the sockets here are bound
// before the addresses exist. Over TCP each query is framed by its 2-byte length:
//
//   - at most MAX_DNS_CONNECTIONS at once; one more is accepted and reset
//   - a length of 0 or over MAX_DNS_TCP_QUERY resets the connection
//   - a connection that does not complete a query within DNS_TCP_IDLE of its acceptance or of
//     its last answer is reset; the wait for an answer does not count
//   - answers over 65,535 bytes are dropped; a client's FIN is answered with ours once the
//     answers of what it sent are written
//
// Over UDP a question is answered at once where no server is needed, else by a question task,
// at most MAX_UDP_QUESTIONS at once.

#include "quorvel/network/resolver/resolver_shared.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/log.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvel::network {

inline constexpr std::string_view TCP_LOG_TARGET = "quorvel_network::tcp";
inline constexpr std::string_view NOT_ANSWERED_OVER_TCP = "names are not answered over TCP: {}";
inline constexpr std::size_t MAX_DNS_CONNECTIONS = 32;
inline constexpr std::size_t MAX_DNS_TCP_QUERY = 2046;
inline constexpr std::size_t MAX_UDP_QUESTIONS = 256;
inline constexpr std::chrono::seconds DNS_TCP_IDLE{10};
inline constexpr int DNS_TCP_RECEIVE_BUFFER = 2048;
inline constexpr int DNS_TCP_SEND_BUFFER = 8192;
inline constexpr std::uint16_t DNS_PORT = 53;

// Serves DNS on `port` of each address until cancelled. A listener that cannot be made is
// logged as a warning and left out. `clock` must outlive the task.
boost::asio::awaitable<base::Result<void>>
run_dns_over_tcp(std::shared_ptr<ResolverShared> resolver, std::vector<base::IpAddress> addresses,
                 base::Clock& clock, std::uint16_t port = DNS_PORT);

} // namespace quorvel::network
