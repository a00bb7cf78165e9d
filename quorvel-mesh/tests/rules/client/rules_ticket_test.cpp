/*
 * Checks the ticket that a device makes for others to join with. The control plane is asked for
 * its ticket first, and the result mixes that answer with what the device knows itself: addresses
 * and relays come from the answer, while the join key comes from the secret and the pinned rules
 * from the keeper.
 */
#include "quorvel/mesh/rules/client/rules_ticket.h"

#include "quorvel/mesh/control_client/rules_questions.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/proto/debug_text.h"

#include "../../scripted_trust_fixture.h"

#include <fmt/format.h>

#include <optional>
#include <string>

namespace quorvel::mesh {
namespace {

using proto::TrustReply;
using proto::TrustRequest;
using testing::bytes_of;

class RulesTicketTest : public testing::ScriptedTrustFixture {
protected:
  base::Result<proto::JoinTicket> make(const proto::Bytes32& secret) {
    return finish(make_join_ticket(asker(), secret, std::chrono::seconds(5)));
  }

  // The control plane's own ticket, with parts that a device's ticket does not take.
  proto::JoinTicket control_ticket() const {
    // The control id, the key and the trust part differ from what the device would put in, so a
    // value wrongly copied from the answer shows up in the comparisons.
    proto::JoinTicket ticket;
    ticket.control = testing::id_of(9);
    ticket.control_addrs = {{"https://relay.example.org"}, {"192.0.2.1:443"}};
    ticket.relays = {"https://relay.example.org"};
    ticket.key = "qvk-000000000000000000000000000000000000000000000000";
    ticket.trust = proto::TicketTrust{bytes_of(1), 1, bytes_of(2), bytes_of(3), std::nullopt};
    return ticket;
  }
};

TEST_F(RulesTicketTest, PinsTheNewestKeptVersionWithTheSecretsJoinKey) {
  // Captured by reference, so the answer can be replaced later without installing a new serving
  // function.
  std::optional<TrustReply> answer = TrustReply{TrustReply::Ticket{control_ticket()}};
  serve([&](const TrustRequest&) { return *answer; });
  keep(own_versions(1, 3));
  const proto::Bytes32 secret = bytes_of(7);

  auto ticket = make(secret);
  ASSERT_TRUE(ticket) << ticket.error().chain_text();
  EXPECT_EQ(asked_kinds(), std::vector<std::string>{"Ticket"});
  // The id is that of the machine being asked, not the id_of(9) in its answer.
  EXPECT_EQ(ticket->control, machine_key_.id());
  EXPECT_EQ(ticket->control_addrs, control_ticket().control_addrs);
  EXPECT_EQ(ticket->relays, control_ticket().relays);
  EXPECT_EQ(ticket->key, ticket_join_key_text(secret));
  EXPECT_EQ(ticket->key.size(), 52u);
  const std::shared_ptr<const Known> kept = keeper_->known();
  // The pin consists of the document's id, the number 3, the hash of that version's header, and
  // the secret. The newest kept version is taken, where the answer had pinned version 1.
  const proto::TicketTrust want{kept->document.id, 3, hash_rules_header(kept->newest().header),
                                secret, std::nullopt};
  EXPECT_EQ(ticket->trust, want);

  // Without kept rules the answer is not used.
  keeper_->change_state([](KeeperState& state) { state.known = nullptr; });
  auto unsigned_rules = make(secret);
  ASSERT_FALSE(unsigned_rules);
  EXPECT_EQ(unsigned_rules.error().message(), RULES_NOT_SIGNED);

  answer = TrustReply{TrustReply::Done{}};
  // The rules are put back first, as their absence alone would already fail the call and hide the
  // error checked here.
  keep(own_versions(1, 3));
  auto unexpected = make(secret);
  ASSERT_FALSE(unexpected);
  EXPECT_EQ(unexpected.error().message(),
            fmt::format("unexpected answer: {}", proto::debug_text(*answer)));
}

} // namespace
} // namespace quorvel::mesh
