/*
 * Takes connections one at a time, exchanging key proofs and then reading one request from the
 * first stream, until accept yields nothing. The next connection waits until this one's request
 * has been read or has failed, so watches are kept in the order they were accepted.
 */
#include "quorvel/mesh/testing/network_watch_double.h"

#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/proto/frame.h"

#include "quorvel/base/clock.h"

#include <gtest/gtest.h>

#include <utility>

namespace quorvel::mesh::testing {

boost::asio::awaitable<void> accept_network_watches(transport::Endpoint control,
                                                    const DeviceKey& control_key,
                                                    std::vector<OpenedWatch>& watches) {
  for (;;) {
    auto incoming = co_await control.accept();
    if (!incoming) {
      co_return;
    }
    auto connection = co_await incoming->established();
    if (!connection) {
      continue;
    }
    auto proved =
        co_await mesh::exchange_pq_proof(*connection, control_key, base::SystemClock::instance());
    EXPECT_TRUE(proved) << proved.error().chain_text();
    auto stream = co_await connection->accept_bi();
    if (!stream) {
      continue;
    }
    auto halves = std::move(*stream).split();
    auto request = co_await proto::receive_typed_message<proto::NetworkRequest>(halves.second);
    if (request) {
      // The send half is kept so that the test can answer later; the receive half ends with this
      // iteration.
      watches.push_back({*connection, std::move(halves.first), std::move(*request)});
    }
  }
}

} // namespace quorvel::mesh::testing
