/*
 * Fills a pool with places held by several peers, lets one more request come in, and checks which
 * place is given up for it or why it is refused. A table supplies the holdings and the expected
 * result. Places that may be given up carry a callback that records their name, so the test sees
 * the pool's choice through those names and through the counts in use.
 */
#include "quorvel/agent/admission/peer_shares.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

crypto::EndpointId peer_of(char name) {
  crypto::EndpointId::Array bytes{};
  bytes[0] = static_cast<std::uint8_t>(name);
  return crypto::EndpointId(bytes);
}

enum class Hold { Idle, Busy, Kept };

struct Holding {
  char peer;
  std::vector<Hold> places;
};

// A pool of 6 places, 3 for one peer, filled as the case says; `newcomer` then asks for one.
TEST(PeerShares, APeerHoldingNoneGetsTheOldestIdlePlaceOfTheBiggestHolder) {
  struct Case {
    std::string name;
    std::vector<Holding> holdings;
    char newcomer;
    // The place given up ("A1": A's second), or "" with the refusal.
    std::string given_up;
    std::optional<ShareRefusal> refusal;
  };
  using enum Hold;
  // The second case separates size from age: B0 was taken first, yet A0 must go, because A holds
  // three places to B's two. In the fourth, C already holds one of the six, so nobody gives way
  // for it.
  const std::vector<Case> cases = {
      {"the biggest holder's oldest idle place",
       {{'A', {Busy, Idle, Idle}}, {'B', {Idle, Idle}}, {'C', {Idle}}},
       'D',
       "A1",
       std::nullopt},
      {"its oldest when none is idle",
       {{'B', {Idle, Idle}}, {'A', {Busy, Busy, Busy}}, {'C', {Idle}}},
       'D',
       "A0",
       std::nullopt},
      {"places that cannot be given up stay",
       {{'A', {Kept, Kept, Kept}}, {'B', {Busy, Idle}}, {'C', {Idle}}},
       'D',
       "B1",
       std::nullopt},
      {"a peer holding some waits its turn",
       {{'A', {Idle, Idle, Idle}}, {'B', {Idle, Idle}}, {'C', {Idle}}},
       'C',
       "",
       ShareRefusal::PoolFull},
      {"nothing that can be given up",
       {{'A', {Kept, Kept, Kept}}, {'B', {Kept, Kept}}, {'C', {Kept}}},
       'D',
       "",
       ShareRefusal::PoolFull},
      {"no peer above its share, even with room",
       {{'A', {Idle, Idle, Idle}}},
       'A',
       "",
       ShareRefusal::PeerShareFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerShares pool(6, 3);
    std::vector<PeerShares::Share> held;
    auto given_up = std::make_shared<std::vector<std::string>>();
    for (const Holding& holding : c.holdings) {
      // Places are taken in index order, so a lower number means an older place of that peer.
      for (std::size_t i = 0; i < holding.places.size(); ++i) {
        const std::string name = std::string(1, holding.peer) + std::to_string(i);
        GiveUpPlace give_up;
        // An empty callback marks a place that cannot be given up.
        if (holding.places[i] != Kept) {
          give_up = [given_up, name] {
            given_up->push_back(name);
          };
        }
        auto share = pool.take(peer_of(holding.peer), std::move(give_up));
        ASSERT_TRUE(share) << name;
        const bool busy = holding.places[i] == Busy;
        share->watch_idle([busy] { return !busy; });
        // The shares must stay alive here: a dropped one would free its place before the newcomer
        // asks.
        held.push_back(std::move(*share));
      }
    }
    const std::size_t before = pool.in_use();
    auto got = pool.take(peer_of(c.newcomer));
    if (c.refusal) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.refusal);
      EXPECT_TRUE(given_up->empty());
      EXPECT_EQ(pool.in_use(), before);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*given_up, std::vector<std::string>{c.given_up});
    // One place changed hands, so the full pool still counts 6.
    EXPECT_EQ(pool.in_use(), before);
    EXPECT_EQ(pool.in_use_by(peer_of(c.newcomer)), 1u);
    for (const Holding& holding : c.holdings) {
      // With "A1" given up, A's count falls from 3 to 2 and the other holders keep theirs.
      const std::size_t lost = holding.peer == c.given_up[0] ? 1 : 0;
      EXPECT_EQ(pool.in_use_by(peer_of(holding.peer)), holding.places.size() - lost);
    }
    // The place taken back counts once: its holder dropping it later frees nothing more.
    held.clear();
    // One of the six old shares was already taken back, so clearing them frees five and leaves the
    // newcomer's.
    EXPECT_EQ(pool.in_use(), 1u);
  }
}

} // namespace
} // namespace quorvel::agent
