#pragma once
// The TCP kind of a serial link's local side: a listener whose newest client is the serial
// port's local user. Bytes the client writes go to the session as `LocalEvent::Data`; the
// session's `LocalCommand::Data` goes to the client, and is dropped while there is none. Line
// levels have no meaning here and are ignored. A client that disconnects or fails is closed and
// the listener waits for the next; a new client replaces (and closes) the current one.

#include "quorvel/mesh/agent_client/serial/local_side.h"

#include "quorvel/base/error.h"
#include "quorvel/base/socket_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace quorvel::mesh {

// The most bytes read from the client at once.
inline constexpr std::size_t LOCAL_TCP_READ_BYTES = 16384;

// A listener on `address` (port 0: one the system chooses) on `executor`. Fails with the
// system's error.
base::Result<boost::asio::ip::tcp::acceptor>
listen_local_tcp(const boost::asio::any_io_executor& executor, const base::SocketAddress& address);

// The address `listener` is bound to.
base::SocketAddress local_tcp_address(const boost::asio::ip::tcp::acceptor& listener);

// Serves `listener` as the local side over `channels` until the stop flag is set or a channel
// closes; then closes the client and the listener, and both channels. Starts its tasks on the
// listener's executor, which must run them one at a time (a strand); returns at once.
void run_local_tcp_side(boost::asio::ip::tcp::acceptor listener, LocalChannels channels);

} // namespace quorvel::mesh
