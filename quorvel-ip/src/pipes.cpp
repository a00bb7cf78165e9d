#include "quorvel/ip/pipes.h"

namespace quorvel::ip {

boost::asio::awaitable<base::Result<sys::LocalStream>>
connect_named_pipe(sys::PipeName pipe, sys::PipeFolders folders) {
  co_return co_await sys::connect_pipe(sys::pipe_path(pipe, folders));
}

boost::asio::awaitable<base::Result<sys::LocalStream>> connect_network_pipe() {
  return connect_named_pipe(NETWORK_PIPE);
}

boost::asio::awaitable<base::Result<sys::LocalStream>>
connect_helper_pipe(sys::PipeFolders folders) {
  co_return co_await sys::connect_administrators_pipe(sys::pipe_path(HELPER_PIPE, folders));
}

} // namespace quorvel::ip
