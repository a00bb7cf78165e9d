#pragma once
// The local pipes that carry frames between the programs of one computer, and connecting
// to them as a client.

#include "quorvel/base/error.h"
#include "quorvel/sys/local_pipe.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string_view>

namespace quorvel::ip {

// The network service's pipe, used by the app and the command-line tool (local frames). It
// lives in a folder of its own among the system's pipes, which the network helper gives to the
// service's account, so that no other account can take the pipe's name.
inline constexpr std::string_view NETWORK_PIPE_FOLDER = "network";
inline constexpr std::string_view NETWORK_PIPE_NAME = "quorvel-network";
// The account the network service runs as; its pipe is trusted when root or it serves it.
inline constexpr std::string_view NETWORK_SERVICE_ACCOUNT = "quorvel-network";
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

// `<system pipes>/network`, and the service's pipe in it (`/run/quorvel/network/quorvel-network`).
std::filesystem::path
network_pipe_folder(const sys::PipeFolders& folders = sys::PipeFolders::standard());
std::filesystem::path
network_pipe_path(const sys::PipeFolders& folders = sys::PipeFolders::standard());

boost::asio::awaitable<base::Result<sys::LocalStream>>
connect_network_pipe(sys::PipeFolders folders = sys::PipeFolders::standard());
// The update helper's pipe, only when root serves it (`sys::connect_administrators_pipe`), so
// that an installer never goes to another account's program.
boost::asio::awaitable<base::Result<sys::LocalStream>>
connect_helper_pipe(sys::PipeFolders folders = sys::PipeFolders::standard());

} // namespace quorvel::ip
