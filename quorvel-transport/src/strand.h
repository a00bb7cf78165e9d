#pragma once
// The strand that an endpoint's or a relay client's tasks run on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace quorvel::transport::detail {

// `executor` itself when it is a strand already, else a new strand of it. A strand over a
// strand keeps nothing more in line; it would only add its queue and lock to every handler.
inline boost::asio::strand<boost::asio::any_io_executor>
strand_of(const boost::asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return *strand;
  }
  return boost::asio::make_strand(executor);
}

} // namespace quorvel::transport::detail
