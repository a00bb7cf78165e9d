#include "quorvel/agent/files/peer_right.h"

#include <utility>

namespace quorvel::agent {
namespace {

boost::asio::awaitable<void> until_revoked(std::weak_ptr<const Trust> trust,
                                           crypto::EndpointId peer, proto::Permission permission) {
  (void)co_await wait_until_permission_revoked(std::move(trust), peer, permission);
}

} // namespace

PeerRight peer_right(std::weak_ptr<const Trust> trust, crypto::EndpointId peer,
                     proto::Permission permission) {
  auto held = [trust, peer, permission] {
    const std::shared_ptr<const Trust> now = trust.lock();
    return now != nullptr && now->peer_permissions(peer).contains(permission);
  };
  auto lost = [trust, peer, permission] {
    return until_revoked(trust, peer, permission);
  };
  return PeerRight{peer, permission, std::move(held), std::move(lost)};
}

} // namespace quorvel::agent
