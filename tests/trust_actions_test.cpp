// The actions of the "Who decides" section against a running `quorvel_control run`: an
// admin's device turns signed rules on, writes a new recovery code into them, and another
// device of the network's admin takes the network back with it; once the rules are signed,
// the admin's device invites machines through the control plane client of the signed-rules
// model.

#include "mesh_devices_fixture.h"

#include "quorvel/control/trust/recover_request.h"

#include "quorvel/transport/testing/netns.h"

#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/client/signed_rules_on.h"
#include "quorvel/mesh/rules/client/trust_actions.h"
#include "quorvel/mesh/rules/client/trust_control_client.h"
#include "quorvel/mesh/rules/recovery_code.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>

namespace quorvel::control::e2e {
namespace {

using mesh::TrustAction;

crypto::EndpointId recovery_key_of(const std::string& code) {
  return crypto::EndpointId(mesh::recovery_key_from_code(code).value().public_key());
}

using TrustActionsTest = MeshDevicesTest;

TEST_F(TrustActionsTest, AnAdminWritesARecoveryCodeWithWhichAnotherDeviceTakesTheNetworkBack) {
  MeshDevice* ada =
      join_device(command({"network", "create", "rescued", "--admin", "ada@example.com"}).value(),
                  device_info("laptop"));
  ASSERT_NE(ada, nullptr);
  const std::string code = mesh::make_recovery_code();

  // Before the rules are signed there is no code to write.
  auto unsigned_rules =
      run(mesh::apply_trust_action(TrustAction{TrustAction::NewRecoveryCode{code}}, ada->asker()));
  ASSERT_FALSE(unsigned_rules);
  EXPECT_EQ(unsigned_rules.error().message(), mesh::RULES_NOT_SIGNED);

  // Ada's desk, with a member's role: it does not sign, but its person is an admin.
  auto desk_key = run(mesh::request_once(
      *ada->node, ada->control, 20s,
      Request{Request::CreateJoinKey{proto::DeviceKind::Client, proto::MemberRole::Member, false,
                                     600, "ada@example.com"}}));
  ASSERT_TRUE(desk_key && std::holds_alternative<Reply::JoinKey>(desk_key->value));
  MeshDevice* desk =
      join_device(std::get<Reply::JoinKey>(desk_key->value).ticket.value(), device_info("desk"));
  ASSERT_NE(desk, nullptr);
  ASSERT_NO_FATAL_FAILURE(sign_rules("rescued", *ada));

  auto mistyped = run(
      mesh::apply_trust_action(TrustAction{TrustAction::NewRecoveryCode{"0123"}}, ada->asker()));
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().message(), mesh::RECOVERY_CODE_REFUSAL);

  auto written =
      run(mesh::apply_trust_action(TrustAction{TrustAction::NewRecoveryCode{code}}, ada->asker()));
  ASSERT_TRUE(written) << written.error().chain_text();
  EXPECT_EQ(ada->keeper->known()->newest().header.recovery, recovery_key_of(code));

  // The desk takes the network back: a mistyped old code fails before anything is sent, a
  // wrong one at the control plane.
  const std::string new_code = mesh::make_recovery_code();
  auto typo = run(
      mesh::apply_trust_action(TrustAction{TrustAction::TakeBack{"I0", new_code}}, desk->asker()));
  ASSERT_FALSE(typo);
  EXPECT_EQ(typo.error().message(), mesh::RECOVERY_CODE_REFUSAL);
  auto wrong = run(mesh::apply_trust_action(
      TrustAction{TrustAction::TakeBack{mesh::make_recovery_code(), new_code}}, desk->asker()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), NOT_THE_RECOVERY_CODE_TEXT);

  auto taken = run(
      mesh::apply_trust_action(TrustAction{TrustAction::TakeBack{code, new_code}}, desk->asker()));
  ASSERT_TRUE(taken) << taken.error().chain_text();
  const std::shared_ptr<const mesh::Known> back = desk->keeper->known();
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->newest().header.signers, std::vector<proto::EndpointId>{desk->id()});
  EXPECT_EQ(back->newest().header.recovery, recovery_key_of(new_code));
  // Signed with the old code's key, not the device's.
  EXPECT_EQ(back->newest().by, recovery_key_of(code));

  // Once more, as after a lost answer: it went through already, and no version is made.
  const std::uint64_t newest = back->newest_number();
  auto again = run(
      mesh::apply_trust_action(TrustAction{TrustAction::TakeBack{code, new_code}}, desk->asker()));
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(run(mesh::ensure_rules_current(desk->asker(), 20s)).value()->newest_number(), newest);
}

class TurnOnSigningTest : public TrustActionsTest {
protected:
  // A network of Ada's laptop (an admin's device), her desk (a client device with a member's
  // role) and the machine "box".
  struct Office {
    MeshDevice* laptop = nullptr;
    MeshDevice* desk = nullptr;
    MeshDevice* box = nullptr;
  };

  Office office(const std::string& name) {
    Office made;
    made.laptop =
        join_device(command({"network", "create", name, "--admin", "ada@example.com"}).value(),
                    device_info("laptop"));
    if (made.laptop == nullptr) {
      return made;
    }
    made.desk = join_with_key(*made.laptop, proto::DeviceKind::Client, "desk");
    made.box = join_with_key(*made.laptop, proto::DeviceKind::Agent, "box");
    return made;
  }

  MeshDevice* join_with_key(const MeshDevice& admin, proto::DeviceKind kind, std::string host) {
    // Machines belong to nobody.
    std::optional<std::string> owner;
    if (kind == proto::DeviceKind::Client) {
      owner = "ada@example.com";
    }
    auto key = run(mesh::request_once(
        *admin.node, admin.control, 20s,
        Request{Request::CreateJoinKey{kind, proto::MemberRole::Member, false, 600, owner}}));
    if (!key || !std::holds_alternative<Reply::JoinKey>(key->value)) {
      ADD_FAILURE() << "no join key: " << (key ? describe(*key) : key.error().chain_text());
      return nullptr;
    }
    return join_device(std::get<Reply::JoinKey>(key->value).ticket.value(),
                       device_info(std::move(host)));
  }

  base::Result<std::shared_ptr<const mesh::Known>> turn_on(const MeshDevice& device,
                                                           std::optional<std::string> code) {
    return run(mesh::turn_on_signed_rules(device.asker(), 20s, std::move(code)));
  }
};

TEST_F(TurnOnSigningTest, AnAdminsDeviceSignsTheFirstVersionOnceAndThenItsChanges) {
  Office network = office("signing");
  ASSERT_TRUE(network.laptop && network.desk && network.box);

  // Nobody but an admin's client device makes the first version.
  auto by_machine = turn_on(*network.box, std::nullopt);
  ASSERT_FALSE(by_machine);
  EXPECT_EQ(by_machine.error().message(), proto::ONLY_ADMIN_DEVICES);
  EXPECT_EQ(
      run(mesh::ask_rules_signed(*network.laptop->node, network.laptop->control, 20s)).value(),
      mesh::RulesSignedAnswer::NotSignedBindings);

  auto on = turn_on(*network.laptop, std::nullopt);
  ASSERT_TRUE(on) << on.error().chain_text();
  ASSERT_NE(*on, nullptr);
  EXPECT_EQ((*on)->newest_number(), 1u);
  EXPECT_EQ((*on)->newest().by, network.laptop->id());
  EXPECT_EQ((*on)->newest().header.recovery, std::nullopt);
  EXPECT_EQ(member_names(**on), (std::vector<std::string>{"box", "desk", "laptop"}));
  EXPECT_EQ(network.laptop->keeper->known(), *on);
  EXPECT_EQ(
      run(mesh::ask_rules_signed(*network.laptop->node, network.laptop->control, 20s)).value(),
      mesh::RulesSignedAnswer::Signed);
  // The control plane seals: the version binds the admin's post-quantum key.
  ASSERT_TRUE((*on)->document.pq);
  EXPECT_FALSE((*on)->document.pq->keys.empty());

  // As after a lost answer: the first version is this device's own, so it is on.
  auto again = turn_on(*network.laptop, std::nullopt);
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ((*again)->newest_number(), 1u);

  // The machine takes the rules from the control plane.
  auto box_rules = run(mesh::sync_rules_with_control(network.box->asker(), 20s));
  ASSERT_TRUE(box_rules) << box_rules.error().chain_text();
  EXPECT_EQ((*box_rules)->newest().header, (*on)->newest().header);

  // The admin's next change is a signed version; then the rules are no longer its first.
  auto changed = run(mesh::run_signed_change(network.laptop->asker(), 20s, retag("box", 1)));
  ASSERT_TRUE(changed) << changed.error().chain_text();
  EXPECT_EQ(*changed, std::optional<std::uint64_t>(2));
  auto signed_already = turn_on(*network.laptop, std::nullopt);
  ASSERT_FALSE(signed_already);
  EXPECT_EQ(signed_already.error().message(), mesh::RULES_SIGNED_ALREADY);
}

TEST_F(TurnOnSigningTest, TheFirstRecoveryCodeIsWrittenAndOnlyThatCodeCountsAsTheOwnVersion) {
  Office network = office("coded");
  ASSERT_TRUE(network.laptop && network.desk && network.box);
  const std::string code = mesh::make_recovery_code();

  // A letter O is no part of a code: nothing is asked.
  std::string mistyped = code;
  mistyped[0] = 'O';
  auto typo = run(mesh::apply_trust_action(TrustAction{TrustAction::TurnOnSigning{mistyped}},
                                           network.laptop->asker()));
  ASSERT_FALSE(typo);
  EXPECT_EQ(typo.error().message(), mesh::RECOVERY_CODE_REFUSAL);

  auto on = run(mesh::apply_trust_action(TrustAction{TrustAction::TurnOnSigning{code}},
                                         network.laptop->asker()));
  ASSERT_TRUE(on) << on.error().chain_text();
  const std::shared_ptr<const mesh::Known> rules = network.laptop->keeper->known();
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(rules->newest().header.recovery, recovery_key_of(code));
  ASSERT_TRUE(rules->document.pq);
  EXPECT_EQ(rules->document.pq->recovery, mesh::recovery_of_code(code).value().pq);

  auto same_code = turn_on(*network.laptop, code);
  ASSERT_TRUE(same_code) << same_code.error().chain_text();
  auto other_code = turn_on(*network.laptop, mesh::make_recovery_code());
  ASSERT_FALSE(other_code);
  EXPECT_EQ(other_code.error().message(), mesh::RULES_SIGNED_ALREADY);
  auto without_code = turn_on(*network.laptop, std::nullopt);
  ASSERT_FALSE(without_code);
  EXPECT_EQ(without_code.error().message(), mesh::RULES_SIGNED_ALREADY);

  // The code takes the network back from the desk, as any recovery code does.
  auto taken = run(mesh::apply_trust_action(
      TrustAction{TrustAction::TakeBack{code, mesh::make_recovery_code()}}, network.desk->asker()));
  ASSERT_TRUE(taken) << taken.error().chain_text();
  EXPECT_EQ(network.desk->keeper->known()->newest().header.signers,
            std::vector<proto::EndpointId>{network.desk->id()});
}

TEST_F(TurnOnSigningTest,
       OnceTheRulesAreSignedTheAdminsDeviceInvitesAMachineThroughTheControlPlane) {
  Office network = office("inviting");
  ASSERT_TRUE(network.laptop && network.desk && network.box);
  auto on = turn_on(*network.laptop, std::nullopt);
  ASSERT_TRUE(on) << on.error().chain_text();

  // The invitation goes into the next version; the ticket pins that version.
  mesh::TrustControlClient client(network.laptop->asker());
  const mesh::SigningKeys keys = mesh::device_signing_keys(*network.laptop->key).value();
  const mesh::InviteRequest invite{std::nullopt, proto::DeviceKind::Agent,
                                   proto::MemberRole::Member, false, 600};
  auto issued = run(mesh::create_invite_in_rules(
      invite, 20s,
      mesh::InviteSession{*network.laptop->keeper, keys, client, base::SystemClock::instance()}));
  ASSERT_TRUE(issued) << issued.error().chain_text();
  const proto::JoinTicket& ticket = issued->ticket;
  EXPECT_EQ(ticket.control, network.laptop->control.id);
  EXPECT_EQ(network.laptop->newest(), 2u);
  ASSERT_TRUE(ticket.trust);
  EXPECT_EQ(ticket.trust->number, 2u);
  EXPECT_FALSE(ticket.trust->pass);

  // A new machine joins with it.
  MeshDevice* nas = join_device(mesh::encode_join_ticket(ticket).value(), device_info("nas"));
  ASSERT_NE(nas, nullptr);
  EXPECT_EQ(run(client.request_ticket_parts(20s)).value().control, ticket.control);
}

TEST_F(TurnOnSigningTest, TwoAdminsDevicesThatChangeTheRulesAtOnceEachGetTheirVersionIn) {
  Office network = office("racing");
  ASSERT_TRUE(network.laptop && network.desk && network.box);
  auto on = turn_on(*network.laptop, std::nullopt);
  ASSERT_TRUE(on) << on.error().chain_text();
  // The desk says which post-quantum key is its own; the laptop's next version records it, and
  // from then on the desk signs too.
  auto desk_rules = run(mesh::sync_rules_with_control(network.desk->asker(), 20s));
  ASSERT_TRUE(desk_rules) << desk_rules.error().chain_text();
  auto recorded = run(mesh::run_signed_change(network.laptop->asker(), 20s, retag("box", 0)));
  ASSERT_TRUE(recorded) << recorded.error().chain_text();

  using Changed = base::Result<std::optional<std::uint64_t>>;
  auto racing = [&]() -> asio::awaitable<std::tuple<Changed, Changed>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto by_laptop = mesh::run_signed_change(network.laptop->asker(), 20s, retag("box", 1));
    auto by_desk = mesh::run_signed_change(network.desk->asker(), 20s, retag("laptop", 2));
    co_return co_await (std::move(by_laptop) && std::move(by_desk));
  };
  auto [laptop_version, desk_version] = run(racing());
  ASSERT_TRUE(laptop_version) << laptop_version.error().chain_text();
  ASSERT_TRUE(desk_version) << desk_version.error().chain_text();
  ASSERT_TRUE(*laptop_version && *desk_version);
  // One after the other: the later one drafted again on top of the first.
  EXPECT_NE(**laptop_version, **desk_version);
  auto newest = run(mesh::sync_rules_with_control(network.box->asker(), 20s));
  ASSERT_TRUE(newest) << newest.error().chain_text();
  EXPECT_EQ((*newest)->newest_number(), std::max(**laptop_version, **desk_version));
}

// The devices and the control plane in a network namespace of their own, where nftables drops
// what loopback carries to a device: its questions leave, and no answer comes back.
class LostAnswersTest : public TrustActionsTest {
protected:
  static void SetUpTestSuite() {
    own_ = new transport::testing::ThreadNamespace;
    if (own_->available()) {
      TrustActionsTest::SetUpTestSuite();
    }
  }

  static void TearDownTestSuite() {
    if (plane_ != nullptr) {
      TrustActionsTest::TearDownTestSuite();
    }
    delete own_;
    own_ = nullptr;
  }

  void SetUp() override {
    if (!own_->available()) {
      GTEST_SKIP() << own_->unavailable_reason();
    }
    TrustActionsTest::SetUp();
  }

  // Drops every datagram to `device`'s endpoint and everything the relay sends, the two ways
  // by which answers reach it; or lets them through again.
  static bool drop_answers_to(const MeshDevice& device) {
    const std::uint16_t port = device.node->endpoint.local_addresses().at(0).port;
    return nft(fmt::format("add table inet lost; add chain inet lost out {{ type filter hook "
                           "output priority 0; }}; add rule inet lost out udp dport {} drop; "
                           "add rule inet lost out tcp sport {} drop",
                           port, plane_->relay_port));
  }
  static bool let_answers_through() { return nft("delete table inet lost"); }

  // Runs `action` while the clock moves on, so that the time limit of each question that gets
  // no answer passes; gives its outcome.
  std::optional<base::Result<void>> act_while_time_passes(TrustAction action,
                                                          const MeshDevice& device) {
    outcome_.reset();
    transport::testing::spawn(io_.get_executor(), act_into(std::move(action), device, outcome_));
    for (int step = 0; step < 100 && !outcome_; ++step) {
      (void)run(base::SystemClock::instance().wait_for(20ms));
      if (!outcome_) {
        advance(mesh::TRUST_ACTION_LIMIT + 1s);
      }
    }
    return outcome_;
  }

private:
  static bool nft(const std::string& commands) {
    const std::string line = "nft '" + commands + "' >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }

  static asio::awaitable<void> act_into(TrustAction action, const MeshDevice& device,
                                        std::optional<base::Result<void>>& outcome) {
    auto acting = mesh::apply_trust_action(std::move(action), device.asker());
    outcome = co_await std::move(acting);
  }

  inline static transport::testing::ThreadNamespace* own_ = nullptr;
  std::optional<base::Result<void>> outcome_;
};

TEST_F(LostAnswersTest, ACodeWrittenWhileNoAnswerComesMayBeEitherUntilItIsWrittenAgain) {
  MeshDevice* ada =
      join_device(command({"network", "create", "lossy", "--admin", "ada@example.com"}).value(),
                  device_info("laptop"));
  ASSERT_NE(ada, nullptr);
  ASSERT_NO_FATAL_FAILURE(sign_rules("lossy", *ada));
  const std::string old_code = mesh::make_recovery_code();
  auto written = run(
      mesh::apply_trust_action(TrustAction{TrustAction::NewRecoveryCode{old_code}}, ada->asker()));
  ASSERT_TRUE(written) << written.error().chain_text();

  // The questions of the new code's change reach the control plane; nothing comes back, nor
  // to the catching up afterwards.
  const std::string new_code = mesh::make_recovery_code();
  ASSERT_TRUE(drop_answers_to(*ada));
  std::optional<base::Result<void>> lost =
      act_while_time_passes(TrustAction{TrustAction::NewRecoveryCode{new_code}}, *ada);
  ASSERT_TRUE(let_answers_through());
  ASSERT_TRUE(lost);
  ASSERT_FALSE(*lost);
  EXPECT_EQ(lost->error().message(), mesh::NOT_CERTAIN_WHICH_CODE);
  // The hand-in's failure beneath it.
  EXPECT_NE(lost->error().chain_text(), lost->error().message());
  // The rules were used as this device kept them, and it says why they may be old.
  EXPECT_TRUE(ada->keeper->state()->problem);

  // Either code may be in force now; writing the new one again settles it.
  auto caught_up = run(mesh::sync_rules_with_control(ada->asker(), 20s));
  ASSERT_TRUE(caught_up) << caught_up.error().chain_text();
  const std::optional<proto::EndpointId> in_force = (*caught_up)->newest().header.recovery;
  EXPECT_TRUE(in_force == recovery_key_of(old_code) || in_force == recovery_key_of(new_code));
  auto again = run(
      mesh::apply_trust_action(TrustAction{TrustAction::NewRecoveryCode{new_code}}, ada->asker()));
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(run(mesh::sync_rules_with_control(ada->asker(), 20s)).value()->newest().header.recovery,
            recovery_key_of(new_code));
}

} // namespace
} // namespace quorvel::control::e2e
