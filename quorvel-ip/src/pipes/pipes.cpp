/*
 * Builds the paths of the local pipes and connects to them. The helper's pipe goes through
 * connect_administrators_pipe, the others through connect_pipe.
 */
#include "quorvel/ip/pipes/pipes.h"

namespace quorvel::ip {

// The arguments are taken by value so that the coroutine owns them while it is suspended.
boost::asio::awaitable<base::Result<sys::LocalStream>>
connect_named_pipe(sys::PipeName pipe, sys::PipeFolders folders) {
  co_return co_await sys::connect_pipe(sys::pipe_path(pipe, folders));
}

std::filesystem::path network_pipe_folder(const sys::PipeFolders& folders) {
  return folders.system / NETWORK_PIPE_FOLDER;
}

std::filesystem::path network_pipe_path(const sys::PipeFolders& folders) {
  return network_pipe_folder(folders) / NETWORK_PIPE_NAME;
}

boost::asio::awaitable<base::Result<sys::LocalStream>>
connect_network_pipe(sys::PipeFolders folders) {
  co_return co_await sys::connect_pipe(network_pipe_path(folders));
}

boost::asio::awaitable<base::Result<sys::LocalStream>>
connect_helper_pipe(sys::PipeFolders folders) {
  co_return co_await sys::connect_administrators_pipe(sys::pipe_path(HELPER_PIPE, folders));
}

} // namespace quorvel::ip
