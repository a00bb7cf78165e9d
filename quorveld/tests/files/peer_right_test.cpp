/*
 * Follows one peer's right from granted to lost. peer_right ties a trust, a peer and a permission
 * together: held() answers for the present moment, and lost() is awaited until the right is gone.
 */
#include "quorvel/agent/files/peer_right.h"

#include "quorvel/agent/trust/trust.h"

#include "quorvel/transport/testing/run.h"

#include "quorvel/crypto/endpoint_id.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace quorvel::agent {
namespace {

TEST(PeerRight, FollowsTheTrustAndIsLostWithIt) {
  boost::asio::io_context io;
  crypto::EndpointId::Array bytes{};
  bytes[0] = 7;
  const crypto::EndpointId peer(bytes);
  auto trust = new_trust({});
  ASSERT_TRUE(trust->set_trust_control(
      {{peer, proto::Permissions{proto::Permissions::bit_of(proto::Permission::Write)}}}));

  const PeerRight write = peer_right(trust, peer, proto::Permission::Write);
  const PeerRight read = peer_right(trust, peer, proto::Permission::Read);
  EXPECT_TRUE(write.held());
  EXPECT_FALSE(read.held());

  auto lose = [&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Posted and not called directly, so that the trust changes only after the coroutine has begun
    // waiting in lost(). A direct call would take the right away before the wait starts.
    boost::asio::post(executor, [&] { (void)trust->set_trust_control({}); });
    co_await write.lost();
  };
  EXPECT_TRUE(transport::testing::run(io, lose()));
  EXPECT_FALSE(write.held());

  trust.reset();
  // With no trust behind its weak pointer, the right counts as not held.
  const PeerRight gone = peer_right(std::weak_ptr<const Trust>(), peer, proto::Permission::Write);
  EXPECT_FALSE(gone.held());
}

} // namespace
} // namespace quorvel::agent
