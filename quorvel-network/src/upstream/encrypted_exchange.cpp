#include "upstream/socket_endpoints.h"

namespace quorvel::network {

// Encrypted upstream servers are not asked yet: their exchanges fail, so that the race moves
// on to the next server.
boost::asio::awaitable<base::Result<base::Bytes>>
ask_over_tls(const base::SocketAddress& /*address*/, UpstreamState& /*state*/,
             const proto::DnsServer& /*server*/, const proto::DnsServer::Tls& /*tls*/,
             const ip::DnsQuestion& /*query*/) {
  co_return std::unexpected(
      base::Error("DNS over TLS is not available on this system", base::ErrorKind::Unsupported));
}

boost::asio::awaitable<base::Result<base::Bytes>>
ask_over_https(const base::SocketAddress& /*address*/, UpstreamState& /*state*/,
               const proto::DnsServer& /*server*/, const proto::DnsServer::Https& /*https*/,
               const ip::DnsQuestion& /*query*/) {
  co_return std::unexpected(
      base::Error("DNS over HTTPS is not available on this system", base::ErrorKind::Unsupported));
}

} // namespace quorvel::network
