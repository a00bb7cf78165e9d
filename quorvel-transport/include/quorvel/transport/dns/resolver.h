#pragma once
// How the connectivity layer looks names up: the hosts of relays and the TXT records of an
// address service. Programs may put a resolver of their own in front of the standard one
// (one that remembers answers, say), so the layer only ever asks through this interface.

#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::transport {

class Resolver {
public:
  virtual ~Resolver() = default;

  // The IPv4 (IPv6) addresses of `host`, in the answer's order. An empty list is an answer;
  // a failure or time-out is an error.
  virtual boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
  lookup_ipv4(std::string host) = 0;
  virtual boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
  lookup_ipv6(std::string host) = 0;
  // The TXT records of `name`, each record's strings joined.
  virtual boost::asio::awaitable<base::Result<std::vector<std::string>>>
  lookup_txt(std::string name) = 0;
  // Forgets what the resolver cached, if anything.
  virtual void clear_cache() = 0;
  // A resolver like this one, started afresh (after the network changed, say).
  virtual std::shared_ptr<Resolver> reset() = 0;
  // How the resolver shows in logs and debug output.
  virtual std::string_view describe() const = 0;
};

} // namespace quorvel::transport
