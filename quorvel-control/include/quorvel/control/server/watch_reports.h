#pragma once
// What a watch stream's connection halves do to the connection map: each half is kept under
// the stream that brought it, and the stream's end leaves its open halves unknown.

#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/connection_half.h"

#include "quorvel/crypto/endpoint_id.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace quorvel::control {

// Warning when a reported half cannot be kept; "{}" is the error.
inline constexpr std::string_view KEEPING_HALF_FAILED = "keeping a half of a connection: {}";

// Marks the stream as one that reports halves, then keeps `half` from the stream's device in
// its network as of now, on the store's strand. A failure is logged as KEEPING_HALF_FAILED;
// the device is told nothing.
boost::asio::awaitable<void> store_connection_half(ServedStore store, base::Clock& clock,
                                                   const StreamRegistration& stream,
                                                   proto::Half half);

// The end of a watch stream: takes it out of `streams`, then, on the store's strand without
// waiting, leaves the open halves that came on it unknown since now. A failure is logged as
// MARKING_HALVES_FAILED.
void release_watch_stream(WatchStreams& streams, const ServedStore& store, base::Clock& clock,
                          const crypto::EndpointId& id, std::uint64_t number);

} // namespace quorvel::control
