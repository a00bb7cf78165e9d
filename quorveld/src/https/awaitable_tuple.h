#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::agent::detail {

// The HTTPS front reads every socket and timer error as a value, since most of them only end one
// connection.
inline constexpr auto AS_TUPLE = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace quorvel::agent::detail
