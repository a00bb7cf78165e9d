/*
 * Answers address lookups through Asio's resolver, with one shared coroutine for IPv4 and IPv6. An
 * empty list means that the host has no address of that family; other failures are errors naming
 * the host. No state is kept besides the executor, so a reset simply makes a new resolver on it.
 */
#include "host_resolver.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quorvel::relay {

namespace asio = boost::asio;

asio::awaitable<base::Result<std::vector<base::IpAddress>>>
HostResolver::lookup(const std::string& host, bool v6) {
  asio::ip::tcp::resolver resolver(executor_);
  // as_tuple delivers the error as a value instead of an exception, so the cases below can be told
  // apart.
  auto [error, results] = co_await resolver.async_resolve(
      v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), host, "",
      asio::ip::resolver_base::numeric_service, asio::as_tuple(asio::use_awaitable));
  if (error) {
    // No address of the family is an empty answer, not a failure.
    if (error == asio::error::host_not_found || error == asio::error::no_data) {
      co_return std::vector<base::IpAddress>{};
    }
    co_return base::error_from_code(error).context("looking up {}", host);
  }
  std::vector<base::IpAddress> addresses;
  for (const auto& entry : results) {
    auto parsed = base::IpAddress::parse(entry.endpoint().address().to_string());
    // Repeated addresses are dropped, and the rest keep the resolver's order.
    if (parsed && std::find(addresses.begin(), addresses.end(), *parsed) == addresses.end()) {
      addresses.push_back(*parsed);
    }
  }
  co_return addresses;
}

asio::awaitable<base::Result<std::vector<base::IpAddress>>>
HostResolver::lookup_ipv4(std::string host) {
  // lookup() takes a reference; `host` lives in this coroutine's frame until the await finishes.
  co_return co_await lookup(host, false);
}

asio::awaitable<base::Result<std::vector<base::IpAddress>>>
HostResolver::lookup_ipv6(std::string host) {
  co_return co_await lookup(host, true);
}

asio::awaitable<base::Result<std::vector<std::string>>> HostResolver::lookup_txt(std::string name) {
  co_return base::Error::of_kind(base::ErrorKind::Unsupported,
                                 "this resolver looks up no TXT records ({})", name);
}

std::shared_ptr<transport::Resolver> HostResolver::reset() {
  return std::make_shared<HostResolver>(executor_);
}

} // namespace quorvel::relay
