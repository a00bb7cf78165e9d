/*
 * Resolves host names to IP addresses and fetches TXT records. A host goes to the configured DNS
 * servers through ask_dns or, when none are configured, to the system's lookup on the blocking
 * executor. TXT lookups use DNS in both cases, taking their servers from name_servers, which falls
 * back to the resolver configuration file and remembers what it found under mu_. Waits are bounded
 * by lookup_timeout on the resolver's clock.
 */
#include "quorvel/transport/dns/standard_resolver.h"

#include "dns/dns_client.h"

#include "quorvel/sys/dns_message.h"
#include "quorvel/sys/resolver_config.h"

#include "quorvel/base/blocking_call.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <fstream>
#include <iterator>

namespace quorvel::transport {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Addresses = std::vector<base::IpAddress>;

namespace {

// Reads, for example, "looking up the TXT records of example.com: no answer within 5000 ms".
base::Error timed_out(std::string_view what, std::string_view name,
                      std::chrono::milliseconds limit) {
  return base::Error::of_kind(base::ErrorKind::TimedOut,
                              "looking up the {} of {}: no answer within {} ms", what, name,
                              limit.count());
}

// The system's lookup; blocks, so it runs on the blocking executor.
base::Result<Addresses> lookup_by_system(const std::string& host, base::IpFamily family) {
  // The synchronous resolve needs a context to belong to but no running event loop, so a local one
  // that is never run is enough.
  asio::io_context context;
  asio::ip::udp::resolver resolver(context);
  boost::system::error_code code;
  const auto protocol = family == base::IpFamily::V4 ? asio::ip::udp::v4() : asio::ip::udp::v6();
  // Only the addresses matter, so the service is the number 0, and numeric_service keeps the
  // system from looking it up as a service name.
  auto results =
      resolver.resolve(protocol, host, "0", asio::ip::resolver_base::numeric_service, code);
  // The name exists but has no address of this family: an empty list and not an error, just as a
  // DNS answer without such records gives. An unknown host is NotFound on both paths.
  if (code == asio::error::no_data) {
    return Addresses{};
  }
  if (code == asio::error::host_not_found) {
    return base::Error::of_kind(base::ErrorKind::NotFound, "no host is named {}", host);
  }
  if (code) {
    return base::Error::of_kind(base::ErrorKind::Io, "looking up {}: {}", host, code.message());
  }
  Addresses addresses;
  for (const auto& entry : results) {
    const asio::ip::address address = entry.endpoint().address();
    base::IpAddress ip = address.is_v4()
                             ? base::IpAddress(base::Ipv4Address{address.to_v4().to_bytes()})
                             : base::IpAddress(base::Ipv6Address{address.to_v6().to_bytes()});
    // Repeated addresses are dropped, and the first of each keeps its place in the system's order.
    if (ip.family() == family &&
        std::find(addresses.begin(), addresses.end(), ip) == addresses.end()) {
      addresses.push_back(ip);
    }
  }
  return addresses;
}

// The name servers of a resolver configuration file, each on the DNS port; blocks. A file that
// cannot be read names none.
std::vector<base::SocketAddress> read_name_servers(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<base::SocketAddress> servers;
  for (const base::IpAddress& address : sys::name_servers_in(text)) {
    servers.push_back({address, sys::DNS_PORT});
  }
  return servers;
}

} // namespace

std::shared_ptr<StandardResolver> StandardResolver::create(asio::any_io_executor blocking,
                                                           StandardResolverConfig config) {
  return std::make_shared<StandardResolver>(std::move(blocking), std::move(config));
}

StandardResolver::StandardResolver(asio::any_io_executor blocking, StandardResolverConfig config)
    : blocking_(std::move(blocking)), config_(std::move(config)) {}

// A null clock in the configuration means the system clock; a configured one is used by reference
// and must outlive the lookups.
base::Clock& StandardResolver::clock() const {
  return config_.clock != nullptr ? *config_.clock : base::SystemClock::instance();
}

asio::awaitable<base::Result<Addresses>> StandardResolver::lookup_ipv4(std::string host) {
  return lookup_host(std::move(host), base::IpFamily::V4);
}

asio::awaitable<base::Result<Addresses>> StandardResolver::lookup_ipv6(std::string host) {
  return lookup_host(std::move(host), base::IpFamily::V6);
}

// The coroutine reads members after it resumes, so the resolver must stay alive until the lookup
// ends.
asio::awaitable<base::Result<Addresses>> StandardResolver::lookup_host(std::string host,
                                                                       base::IpFamily family) {
  if (host.empty()) {
    co_return base::Error("an empty host name", base::ErrorKind::InvalidInput);
  }
  if (base::Result<base::IpAddress> literal = base::IpAddress::parse(host)) {
    co_return literal->family() == family ? Addresses{*literal} : Addresses{};
  }
  if (config_.dns_servers.empty()) {
    co_return co_await lookup_host_by_system(std::move(host), family);
  }
  const std::string_view what = family == base::IpFamily::V4 ? "IPv4 addresses" : "IPv6 addresses";
  // Two limits apply: server_timeout for each server and lookup_timeout for them all together.
  // With 2000 ms and 5000 ms, two silent servers use up 4000 ms and a third has 1000 ms left.
  auto raced = co_await (
      detail::ask_dns(config_.dns_servers, host,
                      family == base::IpFamily::V4 ? detail::DnsType::A : detail::DnsType::Aaaa,
                      clock(), config_.server_timeout) ||
      clock().wait_for(config_.lookup_timeout));
  if (raced.index() == 1) {
    co_return timed_out(what, host, config_.lookup_timeout);
  }
  base::Result<detail::DnsAnswer> answer = std::move(std::get<0>(raced));
  if (!answer) {
    co_return std::move(answer).error().context("looking up the {} of {}", what, host);
  }
  // ask_dns hands NXDOMAIN back as an answer, so it becomes an error only here.
  if (answer->rcode == detail::DNS_NXDOMAIN) {
    co_return base::Error::of_kind(base::ErrorKind::NotFound, "no host is named {}", host);
  }
  co_return std::move(answer->addresses);
}

asio::awaitable<base::Result<Addresses>>
StandardResolver::lookup_host_by_system(std::string host, base::IpFamily family) {
  // The work owns copies of its inputs and does not touch the resolver, so it needs nothing from
  // this coroutine's frame while it runs on another thread.
  auto work = [host, family] {
    return lookup_by_system(host, family);
  };
  std::optional<base::Result<Addresses>> answer = co_await base::run_blocking_within(
      blocking_, std::move(work), clock(), config_.lookup_timeout);
  // No value means that the time ran out; a lookup that failed in time arrives as a value holding
  // its error.
  if (!answer) {
    co_return timed_out(family == base::IpFamily::V4 ? "IPv4 addresses" : "IPv6 addresses", host,
                        config_.lookup_timeout);
  }
  co_return std::move(*answer);
}

asio::awaitable<base::Result<std::vector<base::SocketAddress>>> StandardResolver::name_servers() {
  if (!config_.dns_servers.empty()) {
    co_return config_.dns_servers;
  }
  {
    // The lock ends with this block, before the co_await below. A mutex held across a suspension
    // could be released on another thread and would block other callers during the read.
    std::lock_guard lock(mu_);
    if (system_servers_) {
      co_return *system_servers_;
    }
  }
  const std::filesystem::path path = config_.resolv_conf;
  auto read = [path] {
    return read_name_servers(path);
  };
  // Callers that arrive before the list is stored each read the file themselves.
  std::optional<std::vector<base::SocketAddress>> read_servers = co_await base::run_blocking_within(
      blocking_, std::move(read), clock(), config_.lookup_timeout);
  if (!read_servers) {
    co_return timed_out("name servers", path.string(), config_.lookup_timeout);
  }
  std::vector<base::SocketAddress> servers = std::move(*read_servers);
  // An unreadable file ends up here as well, since it yields no servers. Neither this failure nor
  // a timeout is remembered, so the next call reads the file again.
  if (servers.empty()) {
    co_return base::Error::of_kind(base::ErrorKind::NotFound, "no name server is configured in {}",
                                   path.string());
  }
  // Locked only after the last suspension. The list is copied into the cache and the caller gets
  // its own.
  std::lock_guard lock(mu_);
  system_servers_ = servers;
  co_return servers;
}

asio::awaitable<base::Result<std::vector<std::string>>>
StandardResolver::lookup_txt(std::string name) {
  base::Result<std::vector<base::SocketAddress>> servers = co_await name_servers();
  if (!servers) {
    co_return std::move(servers).error().context("looking up the TXT records of {}", name);
  }
  // This limit covers the DNS queries alone; finding the servers has been timed separately.
  auto raced = co_await (detail::ask_dns(std::move(*servers), name, detail::DnsType::Txt, clock(),
                                         config_.server_timeout) ||
                         clock().wait_for(config_.lookup_timeout));
  if (raced.index() == 1) {
    co_return timed_out("TXT records", name, config_.lookup_timeout);
  }
  base::Result<detail::DnsAnswer> answer = std::move(std::get<0>(raced));
  if (!answer) {
    co_return std::move(answer).error().context("looking up the TXT records of {}", name);
  }
  // The response code is not looked at here, so a name that does not exist gives an empty list
  // when the answer holds no texts, where a host lookup gives NotFound.
  co_return std::move(answer->texts);
}

// The next name_servers call reads the file again, unless servers are configured, in which case
// the cache is not used.
void StandardResolver::clear_cache() {
  std::lock_guard lock(mu_);
  system_servers_.reset();
}

// The new resolver shares the executor and has the same configuration but starts with no
// remembered servers; this one is left unchanged.
std::shared_ptr<Resolver> StandardResolver::reset() {
  return create(blocking_, config_);
}

} // namespace quorvel::transport
