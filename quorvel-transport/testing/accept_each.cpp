/*
 * Accepts connections until accept fails, awaiting each handshake in turn, so a slow one delays
 * those behind it; a failed handshake is skipped.
 */
#include "quorvel/transport/testing/accept_each.h"

namespace quorvel::transport::testing {

boost::asio::awaitable<void> accept_each(Endpoint endpoint, std::function<void(Connection)> serve) {
  for (;;) {
    auto incoming = co_await endpoint.accept();
    if (!incoming) {
      co_return;
    }
    auto connection = co_await incoming->established();
    if (connection) {
      serve(std::move(*connection));
    }
  }
}

} // namespace quorvel::transport::testing
