/*
 * Runs create_invite_in_rules against a scripted control plane and checks which of its three kinds
 * of ticket comes out. Without signed rules the ticket carries the control plane's key; an admin's
 * device signs a new version holding an invitation; another device adds a signed pass to the
 * control plane's key. The fixture, the fake control plane and the code under test share one
 * RulesKeeper and one manual clock, and the fake writes into the keeper what the code reads back.
 * A test first scripts the fake, then calls make, then looks at the ticket and at what the fake
 * recorded.
 */
#include "quorvel/mesh/rules/client/rules_invite.h"

#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/rules_join.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/proto/control_error.h"

#include "quorvel/base/runtime.h"

#include "../../rules_draft_fixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using namespace testing;
using proto::MemberRole;
using proto::Place;

constexpr std::chrono::milliseconds TIME_LIMIT{20'000};
// In milliseconds, like MINUTE, while an InviteRequest gives its time in seconds.
constexpr std::uint64_t HOUR = 60 * MINUTE;
// The key that the fake control plane hands out. Tickets from a signed invitation carry a key
// derived from their own secret instead, so comparing with this one tells the two ways apart.
std::string control_key() {
  return "qvk-" + std::string(48, 'a');
}

const DeviceKeys& desk_keys() {
  return keys_of(3);
}
const DeviceKeys& phone_keys() {
  return keys_of(2);
}

// Ann (an admin) with her laptop and her desk computer, Bob (a member) with his phone, and the
// machine "nas"; both of Ann's devices sign post-quantum.
Known invite_network() {
  Document document = signed_network();
  document.people.push_back({2, MemberRole::Member});
  document.devices.push_back(
      {desk_keys().id(), "desk", Place::App, MemberRole::Admin, 1, {}, 3, T0});
  // The phone itself is marked Admin, but its owner is a plain Member and it gets no post-quantum
  // key below. The tests expect it to vouch with a pass, not to sign a version.
  document.devices.push_back(
      {phone_keys().id(), "phone", Place::App, MemberRole::Admin, 2, {}, 4, T0});
  // Stays above the highest person number in use, which is now 2.
  document.next = 3;
  document.pq->keys = {{laptop_keys().id(), laptop_keys().pq_digest()},
                       {desk_keys().id(), desk_keys().pq_digest()}};
  // The ids are public keys, so their order does not follow from the order in which the devices
  // were added.
  std::sort(document.pq->keys.begin(), document.pq->keys.end(),
            [](const auto& a, const auto& b) { return a.device < b.device; });
  Directory directory = signed_directory();
  directory.people.push_back({2, "bob@example.org", "Bob", T0});
  return first_version(document, directory);
}

// Leaves out the key and the trust part. Both the fake and the expected values start from these
// parts, so a test adds just what its own case brings.
proto::JoinTicket ticket_parts() {
  proto::JoinTicket parts;
  // A real key: tickets name their control plane by a valid Ed25519 key.
  parts.control = keys_of(7).id();
  parts.control_addrs.direct = {"192.0.2.10:7443"};
  parts.relays = {"https://relay.example"};
  return parts;
}

// A version that another admin's device signs on top of the rules it is given.
using OtherChange = std::function<Known(const Known&, std::uint64_t now)>;

// The control plane, as far as making tickets goes: it holds the newest rules and takes a
// version after them, after first taking in each version that other admins sign meanwhile.
class FakeControl final : public RulesControlClient {
public:
  // Keeps references to the keeper and the clock, so both must outlive it. The keeper stays
  // untouched here and gets the rules with the first call that goes through to_keeper.
  FakeControl(RulesKeeper& keeper, base::Clock& clock, std::shared_ptr<const Known> rules)
      : held(std::move(rules)), keeper_(keeper), clock_(clock) {}

  asio::awaitable<base::Result<std::shared_ptr<const Known>>>
  ensure_rules_current(std::chrono::milliseconds) override {
    co_return to_keeper(held);
  }

  asio::awaitable<base::Result<std::shared_ptr<const Known>>>
  sync_rules_with_control(std::chrono::milliseconds) override {
    // Counted so that a test can tell a fresh start after Behind from a first attempt, which goes
    // through ensure_rules_current.
    ++syncs;
    co_return to_keeper(held);
  }

  asio::awaitable<base::Result<RulesPush>>
  push_rules_to_control(const SealedVersion& version, std::chrono::milliseconds) override {
    co_return push(version);
  }

  asio::awaitable<base::Result<IssuedTicket>>
  request_join_key(const proto::ControlRequest::CreateJoinKey& request,
                   std::chrono::milliseconds) override {
    // Recorded as it came, so tests can compare each field the code under test passed on.
    key_requests.push_back(request);
    proto::JoinTicket ticket = ticket_parts();
    ticket.key = control_key();
    co_return IssuedTicket{ticket, key_until};
  }

  asio::awaitable<base::Result<proto::JoinTicket>>
  request_ticket_parts(std::chrono::milliseconds) override {
    co_return ticket_parts();
  }

  // What the control plane holds; null for a network whose rules are not signed.
  std::shared_ptr<const Known> held;
  // One entry is used up from the front by each push, before the pushed version is looked at.
  std::deque<OtherChange> others;
  // The end of the keys handed out, in Unix milliseconds; empty for a key without end.
  std::optional<std::uint64_t> key_until;
  // Makes a successful push empty the keeper, while `held` still has the new version.
  bool lose_rules_after_push = false;

  std::vector<SealedVersion> pushed;
  std::vector<proto::ControlRequest::CreateJoinKey> key_requests;
  int syncs = 0;

private:
  // Needs `held` to be set, since both the other admins' changes and the chain check read it.
  base::Result<RulesPush> push(const SealedVersion& version) {
    // Recorded before any check, so versions that end as Behind count as well.
    pushed.push_back(version);
    if (!others.empty()) {
      held = std::make_shared<const Known>(others.front()(*held, clock_.unix_time_ms()));
      others.pop_front();
    }
    // With version 1 held, a pushed 2 meets the other admin's 2, and 2 <= 2 gives Behind. The
    // keeper is not told here; it learns of the newer version through sync_rules_with_control.
    if (version.headers.front().header.number <= held->newest_number()) {
      return RulesPush::Behind;
    }
    // The version must pass the real chain check on top of the held rules, so one that is badly
    // signed or drafted comes back as an error instead of being kept.
    auto next = check_rules_chain(*held, trust_state_of(version), clock_.unix_time_ms());
    if (!next) {
      return std::move(next.error());
    }
    held = std::make_shared<const Known>(std::move(*next));
    // Comes after `held` is replaced, so the keeper sees the version just taken, or null when the
    // script loses it.
    to_keeper(lose_rules_after_push ? nullptr : held);
    return RulesPush::Kept;
  }

  // Puts the rules in the keeper and returns the same pointer, so callers can answer with exactly
  // what the keeper now knows. Null is passed on too and stands for unsigned rules.
  std::shared_ptr<const Known> to_keeper(std::shared_ptr<const Known> rules) {
    keeper_.change_state([&rules](KeeperState& state) { state.known = rules; });
    return rules;
  }

  RulesKeeper& keeper_;
  base::Clock& clock_;
};

// Ann's desk tags the machine, so the version differs from the one before.
Known desk_tags_nas(const Known& rules, std::uint64_t now) {
  RulesDraft draft = begin(rules, now, desk_keys());
  for (Member& member : draft.document.devices) {
    if (member.id == NAS) {
      // The tag carries the draft's number, so repeated use keeps changing the document: on top of
      // version 1 it adds "t2", on top of version 2 "t3".
      member.tags.push_back("t" + std::to_string(draft.number));
    }
  }
  return seal_and_check(rules, std::move(draft), desk_keys());
}

// Ann's desk leaves the laptop in the network, but no longer as an admin's device.
Known desk_demotes_laptop(const Known& rules, std::uint64_t now) {
  RulesDraft draft = begin(rules, now, desk_keys());
  for (Member& member : draft.document.devices) {
    if (member.id == laptop_keys().id()) {
      member.role = MemberRole::Member;
    }
  }
  return seal_and_check(rules, std::move(draft), desk_keys());
}

// The clock starts one minute after T0, the time at which the network's people and devices were
// added, and it does not move by itself. Times computed from now() can therefore be compared
// exactly.
struct InviteFixture : ::testing::Test {
  InviteFixture()
      : clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(T0 + MINUTE))),
        control(keeper, clock, std::make_shared<const Known>(invite_network())) {}

  // Runs one invitation to its end on an io_context of its own. The callback writes to a local
  // variable, which is sound because io.run() returns before the function does. `keys` decides who
  // is asking; the keeper stays the one built for the laptop's id.
  base::Result<IssuedTicket> make(const InviteRequest& request,
                                  const DeviceKeys& keys = laptop_keys()) {
    asio::io_context io;
    std::optional<base::Result<IssuedTicket>> made;
    base::spawn(io.get_executor(), "invite",
                create_invite_in_rules(request, TIME_LIMIT, {keeper, keys, control, clock}),
                [&](base::Result<IssuedTicket> result) { made = std::move(result); });
    io.run();
    EXPECT_TRUE(made);
    return made ? std::move(*made) : base::Result<IssuedTicket>(base::Error("no result"));
  }

  std::uint64_t now() const { return clock.unix_time_ms(); }

  // The order of these members matters: the keeper is built with the pool, and the control plane
  // with the keeper and the clock. Destruction runs the other way round.
  asio::thread_pool files{1};
  RulesKeeper keeper{laptop_keys().id(), keys_of(7).id(), files};
  base::ManualClock clock;
  FakeControl control;
};

// A new device of `place` presents the ticket's secret, or its pass, as it joins.
base::Result<Member> join_with(const proto::JoinTicket& ticket, const Known& rules, Place place,
                               std::uint64_t now) {
  // The ticket must have its trust part, as it is read without a check. The secret in it signs the
  // claim, so the join works just when that secret fits the invitation or the pass.
  const auto secret = crypto::Ed25519SecretKey::from_bytes(ticket.trust->secret).value();
  const EndpointId device = keys_of(9).id();
  proto::ClaimProof proof;
  if (ticket.trust->pass) {
    proof.value = proto::ClaimProof::Pass{*ticket.trust->pass, {}};
  } else {
    proof.value = proto::ClaimProof::Ticket{secret.public_key().bytes(), {}};
  }
  // The message is built while the proof's signature is still empty; the signature is filled in
  // afterwards, for whichever kind of proof is held.
  const auto sig = secret.sign(claim_message(rules.document.id, device, place, proof)).value();
  std::visit([&](auto& p) { p.sig.assign(sig.begin(), sig.end()); }, proof.value);
  const proto::Claim claim{device, place, proof, "new", std::nullopt, now};
  return check_join_claim(rules.document, rules.newest_number(), {}, claim, now, false);
}

// A person's device that may join within a day.
InviteRequest device_for_a_day() {
  // 86400 seconds, which the tests expect back as now() + DAY in milliseconds. No person is named.
  return {std::nullopt, proto::DeviceKind::Client, MemberRole::Member, false, 86400};
}

// A null `held` reaches the keeper as missing rules. The ticket is then the plain parts with the
// control plane's key, and its end is the one the control plane reported. The request must reach
// the control plane with all its fields, and no version may be signed.
TEST_F(InviteFixture, WithoutSignedRulesTheTicketIsTheControlPlanesKey) {
  control.held = nullptr;
  control.key_until = now() + 10 * MINUTE;
  auto made = make({"bob@example.org", proto::DeviceKind::Client, MemberRole::Member, true, 600});
  ASSERT_TRUE(made) << made.error().chain_text();

  proto::JoinTicket want = ticket_parts();
  want.key = control_key();
  EXPECT_EQ(*made, (IssuedTicket{want, now() + 10 * MINUTE}));
  EXPECT_EQ(control.key_requests,
            (std::vector<proto::ControlRequest::CreateJoinKey>{
                {proto::DeviceKind::Client, MemberRole::Member, true, 600, "bob@example.org"}}));
  EXPECT_TRUE(control.pushed.empty());
}

// The invitation goes into version 2, on top of the network's version 1, and the ticket names that
// version by number and header hash. A join is then checked against the kept rules to show that
// the secret really fits the invitation.
TEST_F(InviteFixture, AdminsDeviceSignsAnInvitationThatLetsTheTicketIn) {
  auto made = make(device_for_a_day());
  ASSERT_TRUE(made) << made.error().chain_text();
  ASSERT_EQ(control.pushed.size(), 1u);
  EXPECT_TRUE(control.key_requests.empty());

  const Known& kept = *control.held;
  ASSERT_EQ(kept.newest_number(), 2u);
  const proto::JoinTicket& ticket = made->ticket;
  EXPECT_EQ(ticket.control, keys_of(7).id());
  EXPECT_EQ(ticket.relays, ticket_parts().relays);
  ASSERT_TRUE(ticket.trust);
  EXPECT_EQ(ticket.key, ticket_join_key_text(ticket.trust->secret));
  EXPECT_EQ(ticket.trust->network, kept.document.id);
  EXPECT_EQ(ticket.trust->number, 2u);
  EXPECT_EQ(ticket.trust->head, hash_rules_header(kept.newest().header));
  // No pass is needed, because the invitation stands in the signed rules themselves.
  EXPECT_FALSE(ticket.trust->pass);
  EXPECT_EQ(made->until_ms, now() + DAY);

  auto joined = join_with(ticket, kept, Place::App, now());
  ASSERT_TRUE(joined) << joined.error().chain_text();
  // The request named no person, so the device joins without an owner.
  EXPECT_EQ(joined->owner, std::nullopt);

  // The ticket must also survive being written as text and read back, since the trust part has to
  // travel with it.
  auto text = encode_join_ticket(ticket);
  ASSERT_TRUE(text);
  auto read = decode_join_ticket(*text);
  ASSERT_TRUE(read) << read.error().chain_text();
  EXPECT_EQ(*read, ticket);
}

// The first draft is number 2, but the desk's version 2 gets there first. After one sync the
// invitation is drafted again as number 3, so the ticket must name 3 and not the number of the
// first attempt.
TEST_F(InviteFixture, AdminsDeviceStartsAgainOnTopOfANewerVersion) {
  control.others = {desk_tags_nas};
  auto made = make(device_for_a_day());
  ASSERT_TRUE(made) << made.error().chain_text();

  ASSERT_EQ(control.pushed.size(), 2u);
  EXPECT_EQ(control.syncs, 1);
  EXPECT_EQ(control.pushed[0].headers.front().header.number, 2u);
  EXPECT_EQ(control.pushed[1].headers.front().header.number, 3u);
  const Known& kept = *control.held;
  ASSERT_EQ(kept.newest_number(), 3u);
  EXPECT_EQ(made->ticket.trust->number, 3u);
  // The other admin's change stays, with the invitation after it.
  const auto nas = std::find_if(kept.document.devices.begin(), kept.document.devices.end(),
                                [](const Member& m) { return m.id == NAS; });
  ASSERT_NE(nas, kept.document.devices.end());
  EXPECT_EQ(nas->tags, std::vector<std::string>{"t2"});
  auto joined = join_with(made->ticket, kept, Place::App, now());
  EXPECT_TRUE(joined) << joined.error().chain_text();
}

// Each push meets a version with its own number: 2 meets 2, 3 meets 3, up to 6. The script is then
// used up, so a sixth push would be kept and the refusal would not come.
TEST_F(InviteFixture, AdminsDeviceGivesUpAfterFiveVersionsThatMetNewerOnes) {
  control.others = {desk_tags_nas, desk_tags_nas, desk_tags_nas, desk_tags_nas, desk_tags_nas};
  expect_refusal(make(device_for_a_day()), OTHERS_KEEP_CHANGING_RULES);
  EXPECT_EQ(control.pushed.size(), 5u);
}

// The laptop is an admin's device when it drafts version 2, but the version it meets has taken
// that role away. The role must be checked again after the sync, so no second push happens.
TEST_F(InviteFixture, AdminsDeviceThatLosesItsRoleMeanwhileStops) {
  control.others = {desk_demotes_laptop};
  expect_refusal(make(device_for_a_day()), proto::ONLY_ADMIN_DEVICES);
  EXPECT_EQ(control.pushed.size(), 1u);
}

// Both requests fail while the version is being drafted, before anything reaches the control
// plane: one names a person who is not in the directory, the other asks for an admin invitation
// with a time of 0.
TEST_F(InviteFixture, RefusalsOfTheStepsComeThroughAndNothingIsHandedIn) {
  expect_refusal(
      make({"carol@example.org", proto::DeviceKind::Client, MemberRole::Member, false, 600}),
      "person carol@example.org not found (add them with `qv user add`)");
  expect_refusal(make({std::nullopt, proto::DeviceKind::Client, MemberRole::Admin, false, 0}),
                 ADMIN_INVITES_LAST_A_WEEK);
  EXPECT_TRUE(control.pushed.empty());
}

// The push itself succeeds, but the ticket needs the kept version's data from the keeper, which is
// empty by then. The call must fail instead of building a ticket without it.
TEST_F(InviteFixture, AKeeperThatLostTheRulesAfterTheVersionWasKeptMakesNoTicket) {
  control.lose_rules_after_push = true;
  expect_refusal(make(device_for_a_day()), RULES_NOT_SIGNED);
  // The version stays kept.
  EXPECT_EQ(control.held->newest_number(), 2u);
}

// The pass ends with the control plane's key or after an hour, whichever comes first. A key of a
// day gives a pass of an hour, and a key of ten minutes a pass of ten minutes.
TEST_F(InviteFixture, OtherDevicesVouchWithAPassOfAtMostAnHour) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> key_lasts;
    std::uint64_t pass_lasts;
  };
  const std::vector<Case> cases = {
      {"key of a day", DAY, HOUR},
      {"key of ten minutes", 10 * MINUTE, 10 * MINUTE},
      {"key without end", std::nullopt, HOUR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control.key_until = c.key_lasts ? std::optional(now() + *c.key_lasts) : std::nullopt;
    auto made = make(device_for_a_day(), phone_keys());
    ASSERT_TRUE(made) << made.error().chain_text();
    EXPECT_TRUE(control.pushed.empty());
    // The invitation's end is that of the key, not of the pass: with a key of a day it says a day,
    // though the pass ends after an hour.
    EXPECT_EQ(made->until_ms, control.key_until);

    const proto::JoinTicket& ticket = made->ticket;
    EXPECT_EQ(ticket.key, control_key());
    ASSERT_TRUE(ticket.trust && ticket.trust->pass);
    const Known& rules = *control.held;
    EXPECT_EQ(ticket.trust->network, rules.document.id);
    // Still the first version, as vouching with a pass signs no new rules.
    EXPECT_EQ(ticket.trust->number, 1u);
    EXPECT_EQ(ticket.trust->head, hash_rules_header(rules.newest().header));
    const proto::Pass& pass = *ticket.trust->pass;
    EXPECT_EQ(pass.by, phone_keys().id());
    EXPECT_EQ(pass.number, 1u);
    EXPECT_EQ(pass.until_ms, now() + c.pass_lasts);
    // The pass names the public half of the ticket's secret, which ties it to whoever can sign
    // with that secret.
    EXPECT_EQ(pass.key,
              crypto::Ed25519SecretKey::from_bytes(ticket.trust->secret)->public_key().bytes());

    // Bob's new device joins as his.
    auto joined = join_with(ticket, rules, Place::App, now());
    ASSERT_TRUE(joined) << joined.error().chain_text();
    EXPECT_EQ(joined->owner, 2u);
  }
  // The requests add up over the cases, one key for each ticket.
  EXPECT_EQ(control.key_requests.size(), cases.size());
}

} // namespace
} // namespace quorvel::mesh
