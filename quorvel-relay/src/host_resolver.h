#pragma once
// Host names through the system's resolver, for the relay's own `check`: the one lookup a
// device makes to reach a relay. TXT records are not needed there and are not offered.

#include "quorvel/transport/resolver.h"

#include <boost/asio/any_io_executor.hpp>

namespace quorvel::relay {

class HostResolver final : public transport::Resolver {
public:
  explicit HostResolver(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
  lookup_ipv4(std::string host) override;
  boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
  lookup_ipv6(std::string host) override;
  // Fails with kind Unsupported.
  boost::asio::awaitable<base::Result<std::vector<std::string>>>
  lookup_txt(std::string name) override;
  void clear_cache() override {}
  std::shared_ptr<transport::Resolver> reset() override;
  std::string_view describe() const override { return "the system's resolver"; }

private:
  boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>> lookup(const std::string& host,
                                                                            bool v6);
  boost::asio::any_io_executor executor_;
};

} // namespace quorvel::relay
