#include "quorvel/network/relays/relay_addresses.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <list>

namespace quorvel::network {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;

base::IpAddress from_asio(const asio::ip::address& address) {
  if (address.is_v4()) {
    return base::Ipv4Address{address.to_v4().to_bytes()};
  }
  return base::Ipv6Address{address.to_v6().to_bytes()};
}

asio::awaitable<base::Result<std::vector<base::IpAddress>>> lookup_family(const HostLookup& lookup,
                                                                          std::string host,
                                                                          base::IpFamily family,
                                                                          base::Clock& clock) {
  auto got = co_await (lookup(std::move(host), family) || clock.wait_for(RELAY_LOOKUP_TIME));
  if (got.index() == 1) {
    co_return std::unexpected(base::Error("the lookup took too long", base::ErrorKind::TimedOut));
  }
  co_return std::move(std::get<0>(got));
}

using Found = std::pair<std::size_t, base::Result<std::vector<base::IpAddress>>>;

} // namespace

HostLookup system_host_lookup() {
  return [](std::string host,
            base::IpFamily family) -> asio::awaitable<base::Result<std::vector<base::IpAddress>>> {
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    const asio::ip::udp protocol =
        family == base::IpFamily::V4 ? asio::ip::udp::v4() : asio::ip::udp::v6();
    auto [error, results] =
        co_await resolver.async_resolve(protocol, host, "", asio::as_tuple(asio::use_awaitable));
    if (error) {
      co_return std::unexpected(base::Error(error.message()).context("looking up {}", host));
    }
    std::vector<base::IpAddress> found;
    for (const auto& entry : results) {
      found.push_back(from_asio(entry.endpoint().address()));
    }
    co_return found;
  };
}

std::optional<std::string> url_host(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  std::string_view host = rest;
  if (rest.starts_with('[')) {
    host = rest.substr(0, rest.find(']') + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) {
    return std::nullopt;
  }
  return std::string(host);
}

asio::awaitable<base::Result<std::vector<base::IpAddress>>>
lookup_host_addresses(const HostLookup& lookup, std::string host, base::Clock& clock) {
  std::string_view bare = host;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) {
    bare.remove_prefix(1);
  }
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) {
    bare.remove_suffix(1);
  }
  if (base::Result<base::IpAddress> literal = base::IpAddress::parse(bare)) {
    co_return std::vector<base::IpAddress>{*literal};
  }
  auto [v4, v6] = co_await (lookup_family(lookup, host, base::IpFamily::V4, clock) &&
                            lookup_family(lookup, host, base::IpFamily::V6, clock));
  if (!v4 && !v6) {
    co_return std::unexpected(
        std::move(v6.error()).context("looking up {} ({})", host, v4.error().chain_text()));
  }
  std::vector<base::IpAddress> found = v4 ? std::move(*v4) : std::vector<base::IpAddress>{};
  if (v6) {
    found.insert(found.end(), v6->begin(), v6->end());
  }
  co_return found;
}

bool publish_relay_addresses_if_changed(base::WatchValue<RelayAddresses>& addresses,
                                        std::vector<base::IpAddress> found) {
  std::ranges::sort(found);
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (addresses.current().value == found) {
    return false;
  }
  addresses.set(std::move(found));
  return true;
}

asio::awaitable<base::Result<void>>
keep_relay_addresses(std::vector<std::string> relay_urls, HostLookup lookup,
                     std::weak_ptr<base::WatchValue<RelayAddresses>> addresses,
                     base::Clock& clock) {
  std::vector<std::string> hosts;
  for (const std::string& url : relay_urls) {
    if (std::optional<std::string> host = url_host(url)) {
      hosts.push_back(std::move(*host));
    }
  }
  std::vector<std::vector<base::IpAddress>> found(hosts.size());
  const base::Clock::time_point started_at = clock.now();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    // One lookup task per host, all at once; the pass waits for every one of them.
    auto inbox = std::make_shared<
        asio::experimental::channel<void(boost::system::error_code, std::optional<Found>)>>(
        executor, std::max<std::size_t>(hosts.size(), 1));
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      auto task = [](HostLookup lookup, std::string host, base::Clock& clock,
                     std::size_t index) -> asio::awaitable<std::optional<Found>> {
        co_return Found{index, co_await lookup_host_addresses(lookup, std::move(host), clock)};
      };
      asio::co_spawn(executor, task(lookup, hosts[i], clock, i),
                     [inbox](std::exception_ptr, std::optional<Found> result) {
                       (void)inbox->try_send(boost::system::error_code{}, std::move(result));
                     });
    }
    for (std::size_t done = 0; done < hosts.size(); ++done) {
      auto [error, result] = co_await inbox->async_receive(asio::as_tuple(asio::use_awaitable));
      if (error) {
        co_return std::unexpected(base::Error("stopped", base::ErrorKind::Cancelled));
      }
      if (result && result->second) {
        found[result->first] = std::move(*result->second);
      }
    }
    std::vector<base::IpAddress> joined;
    for (const auto& list : found) {
      joined.insert(joined.end(), list.begin(), list.end());
    }
    const bool missing = std::ranges::any_of(found, [](const auto& list) { return list.empty(); });
    const base::Clock::time_point now = clock.now();
    const bool early = now <= started_at || now - started_at < RELAY_FIRST_PUBLICATION_WITHIN;
    {
      std::shared_ptr<base::WatchValue<RelayAddresses>> watch = addresses.lock();
      if (!watch) {
        co_return base::Result<void>{};
      }
      if (!(missing && early)) {
        publish_relay_addresses_if_changed(*watch, std::move(joined));
      }
    }
    const std::chrono::seconds pause =
        missing ? (early ? RELAY_PAUSE_EARLY : RELAY_PAUSE_MISSING) : RELAY_PAUSE;
    if (auto waited = co_await clock.wait_for(pause); !waited) {
      co_return waited;
    }
    if (addresses.expired()) {
      co_return base::Result<void>{};
    }
  }
}

} // namespace quorvel::network
