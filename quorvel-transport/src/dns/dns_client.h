#pragma once
// Asking DNS servers one question: over UDP, again over TCP when the answer was cut short,
// each server in turn within a time of its own.

#include "dns/dns_message.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::transport::detail {

// Asks `servers` in order for `name`'s records of `type`, each for at most `per_server` on
// `clock`, and gives the first answer that is NOERROR or NXDOMAIN (an empty list for a name
// without such records). A server that fails, answers another code or says nothing in time
// passes the question to the next. Fails with the last server's failure when none answered:
// kind TimedOut when it did not answer in time, ConnectionRefused when its port was closed,
// Io for a failing answer code or socket; InvalidInput for a name that is no domain name or
// no servers. Answers that are not about the question are ignored.
boost::asio::awaitable<base::Result<DnsAnswer>> ask_dns(std::vector<base::SocketAddress> servers,
                                                        std::string name, DnsType type,
                                                        base::Clock& clock,
                                                        std::chrono::milliseconds per_server);

} // namespace quorvel::transport::detail
