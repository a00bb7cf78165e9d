// The recovery-code actions of the "Who decides" section against a running
// `quorvel_control run`: an admin's device writes a new recovery code into the signed rules,
// and another device of the network's admin takes the network back with it.

#include "mesh_devices_fixture.h"

#include "quorvel/control/recover_request.h"

#include "quorvel/mesh/recovery_code.h"
#include "quorvel/mesh/rules_invite.h"
#include "quorvel/mesh/trust/client/rules_current.h"
#include "quorvel/mesh/trust/client/trust_actions.h"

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

} // namespace
} // namespace quorvel::control::e2e
