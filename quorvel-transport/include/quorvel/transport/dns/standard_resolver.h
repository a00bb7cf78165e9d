#pragma once
// The layer's own resolver: the system's host lookup for relay hosts, and DNS queries of our
// own for TXT records (the system has no TXT lookup).
//
// By default host names go through the system (its hosts file and name service order, so
// "localhost" and names only the machine knows work), and TXT queries go to the name
// servers of the system's resolver configuration. Given DNS servers of its own, the
// resolver asks them for everything, hosts included. Every lookup has a time limit; none
// blocks the calling executor: the system's lookup runs on the given blocking executor, and
// a lookup that outruns its limit is abandoned there.

#include "quorvel/transport/dns/resolver.h"

#include "quorvel/sys/resolver_config.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::transport {

struct StandardResolverConfig {
  // Servers asked for every lookup, in order. Empty: the system's lookup for hosts and the
  // name servers of `resolv_conf` for TXT records.
  std::vector<base::SocketAddress> dns_servers;
  std::filesystem::path resolv_conf = sys::resolver_config_file();
  // The longest a whole lookup takes before it fails with kind TimedOut.
  std::chrono::milliseconds lookup_timeout{5'000};
  // How long one DNS server may take before the next is asked.
  std::chrono::milliseconds server_timeout{2'000};
  // The clock for both limits; it must outlive the resolver. Null: the system clock.
  base::Clock* clock = nullptr;
};

class StandardResolver final : public Resolver {
public:
  // `blocking` runs the system's host lookups: an executor of the program's blocking pool.
  // The resolver must outlive its lookups (callers keep the shared pointer while they await).
  static std::shared_ptr<StandardResolver> create(boost::asio::any_io_executor blocking,
                                                  StandardResolverConfig config = {});

  // An IP address literal of the family is its own answer (and one of the other family
  // gives none). Fails with kind NotFound when the name does not exist, TimedOut past the
  // lookup limit, InvalidInput for an empty name, else Io with the system's or the DNS
  // server's reason. A name without addresses of the family is an empty answer.
  boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
  lookup_ipv4(std::string host) override;
  boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
  lookup_ipv6(std::string host) override;
  // A name without TXT records, or that does not exist, is an empty answer. Fails with kind
  // TimedOut past the lookup limit, InvalidInput for a name that is no domain name, NotFound
  // when no name server is configured, else the last server's failure.
  boost::asio::awaitable<base::Result<std::vector<std::string>>>
  lookup_txt(std::string name) override;
  // Forgets the name servers read from the configuration file; the next TXT lookup reads it
  // again. Answers are never cached.
  void clear_cache() override;
  std::shared_ptr<Resolver> reset() override;
  std::string_view describe() const override { return "standard"; }

  // Use `create`; public for std::make_shared.
  StandardResolver(boost::asio::any_io_executor blocking, StandardResolverConfig config);

private:
  base::Clock& clock() const;
  boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
  lookup_host(std::string host, base::IpFamily family);
  boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
  lookup_host_by_system(std::string host, base::IpFamily family);
  boost::asio::awaitable<base::Result<std::vector<base::SocketAddress>>> name_servers();

  // Set once.
  boost::asio::any_io_executor blocking_;
  StandardResolverConfig config_;

  std::mutex mu_;
  // Guarded by mu_: the name servers read from `resolv_conf`, once read.
  std::optional<std::vector<base::SocketAddress>> system_servers_;
};

} // namespace quorvel::transport
