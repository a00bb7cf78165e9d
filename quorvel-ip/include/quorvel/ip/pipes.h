#pragma once
// The local pipes that carry frames between the programs of one computer, and connecting
// to them as a client.

#include "quorvel/base/error.h"
#include "quorvel/sys/local_pipe.h"

#include <boost/asio/awaitable.hpp>

namespace quorvel::ip {

// The network service's pipe, used by the app and the command-line tool (local frames).
inline const sys::PipeName NETWORK_PIPE{sys::PipeScope::System, "quorvel-network"};
// The network helper's pipe, used by the network service and the agent (local frames).
inline const sys::PipeName NET_PIPE{sys::PipeScope::Administrators, "quorvel-net"};
// The update helper's pipe, used by the app and the agent (frames and typed messages).
inline const sys::PipeName HELPER_PIPE{sys::PipeScope::Administrators, "quorvel-helper"};

// The longest answer read from the update helper.
inline constexpr std::size_t HELPER_ANSWER_LIMIT = 4096;

// Opens a client connection to `pipe` in `folders`; waits while every instance is busy, with
// no limit of its own. Fails with the system's error when no server runs (kind NotFound or
// ConnectionRefused) or the pipe's rights refuse the caller (kind PermissionDenied).
boost::asio::awaitable<base::Result<sys::LocalStream>>
connect_named_pipe(sys::PipeName pipe, sys::PipeFolders folders = sys::PipeFolders::standard());

boost::asio::awaitable<base::Result<sys::LocalStream>> connect_network_pipe();
// The update helper's pipe, only when root serves it (`sys::connect_administrators_pipe`), so
// that an installer never goes to another account's program.
boost::asio::awaitable<base::Result<sys::LocalStream>>
connect_helper_pipe(sys::PipeFolders folders = sys::PipeFolders::standard());

} // namespace quorvel::ip
