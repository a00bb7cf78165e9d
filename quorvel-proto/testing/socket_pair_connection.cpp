#include "quorvel/proto/testing/socket_pair_connection.h"

#include "quorvel/base/system_error.h"

#include <boost/asio/local/connect_pair.hpp>

#include <algorithm>
#include <string>

namespace quorvel::proto::testing {

boost::asio::awaitable<base::Result<void>> SocketSend::finish() {
  boost::system::error_code code;
  socket_->shutdown(Socket::shutdown_send, code);
  if (code) {
    co_return base::error_from_code(code);
  }
  co_return base::ok();
}

boost::asio::awaitable<base::Result<SocketBiStream>> SocketPairConnection::open_bi() {
  if (closed_) {
    co_return base::Error(std::string(CLOSED_TEXT), base::ErrorKind::ConnectionReset);
  }
  auto asking = std::make_shared<Socket>(io_);
  Socket serving(io_);
  boost::asio::local::connect_pair(*asking, serving);
  opened_.push_back(asking);
  serve_(std::move(serving));
  co_return SocketBiStream(SocketSend(asking), SocketRecv(asking, received_));
}

bool SocketPairConnection::all_released() const {
  return std::all_of(opened_.begin(), opened_.end(),
                     [](const std::weak_ptr<Socket>& socket) { return socket.expired(); });
}

} // namespace quorvel::proto::testing
