#pragma once
// The completion token of awaited operations whose error is a result to look at, not an
// exception: `auto [code, n] = co_await stream.async_read_some(buffer, AS_TUPLE);`.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::transport {

inline constexpr auto AS_TUPLE = boost::asio::as_tuple(boost::asio::use_awaitable);

} // namespace quorvel::transport
