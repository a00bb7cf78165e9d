// A device's own hand-ins of signed versions, join tickets that pin its network's rules, and
// recovery with the recovery code, against a running `quorvel_control run`.

#include "rules_device_fixture.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/client/rules_push.h"
#include "quorvel/mesh/rules/client/rules_recovery.h"
#include "quorvel/mesh/rules/client/rules_tasks.h"
#include "quorvel/mesh/rules/client/rules_ticket.h"
#include "quorvel/mesh/rules/draft/rules_draft_people.h"
#include "quorvel/mesh/rules/draft/rules_first_version.h"
#include "quorvel/mesh/rules/draft/rules_versions.h"
#include "quorvel/mesh/rules/keeper/rules_store.h"
#include "quorvel/mesh/rules/recovery_code.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/control/trust/recover_request.h"

#include "quorvel/crypto/random.h"

namespace quorvel::control::e2e {
namespace {

using Change = std::function<base::Result<void>(mesh::RulesDraft&)>;
using proto::TrustReply;
using proto::TrustRequest;

// Plays an admin's own device, where the device fixture by itself only joins and follows. A change
// travels one path in these tests: next_version drafts on top of a known version and signs the
// result, push hands it in through asker(), and the fixture's keeper then shows what became
// current. Each draft has to name the version it grew from, since the outcome of a push depends on
// whether that version is still the newest. The tests share the fixture's key_, node_ and keeper_,
// so join must have succeeded before next_version or push is called.
class AdminDeviceRulesTest : public RulesDeviceTest {
protected:
  // The next version after `from`, changed by `change`, signed by this device.
  proto::RulesVersions next_version(const mesh::Known& from, const Change& change,
                                    const mesh::SigningKeys& signer) {
    auto draft = mesh::begin_rules_draft(from, key_->id(), now_ms());
    EXPECT_TRUE(draft) << draft.error().chain_text();
    EXPECT_TRUE(change(*draft));
    // The result has two layers: an error when signing failed, and an empty value inside a success
    // when the change left nothing to sign. Passing the address of `from` ties the new version to
    // its predecessor.
    auto sealed = mesh::sign_rules_draft(std::move(*draft), &from, signer);
    EXPECT_TRUE(sealed && *sealed) << (sealed ? "no change" : sealed.error().chain_text());
    return mesh::rules_versions_of(std::move(**sealed));
  }

  // Kept and Behind are both successful results, so callers check the value as well as the
  // success. `from` is shared, which keeps the older rules alive while the request is under way,
  // even if the keeper moves on to newer ones.
  base::Result<mesh::RulesPush> push(std::shared_ptr<const mesh::Known> from,
                                     proto::RulesVersions version) {
    return run(mesh::push_rules_to_control(asker(), std::move(from), std::move(version), 20s));
  }

  static base::Result<void> tag_laptop(mesh::RulesDraft& draft, std::string tag) {
    const std::vector<std::string> added = {std::move(tag)};
    auto tagged = mesh::set_tags_in_draft(draft, "laptop", added, {});
    // The call's success value is of no use here and its result type differs from this method's,
    // so just the error is moved across.
    if (!tagged) {
      return std::move(tagged.error());
    }
    return base::ok();
  }
};

TEST_F(AdminDeviceRulesTest, AnAdminsDeviceHandsInVersionsAndMakesTicketsThatPinThem) {
  // The text printed by the create command is itself a ticket, so the fixture's own device becomes
  // the laptop and key_ is the key that signs. The other tests let a separate TestDevice be the
  // admin.
  ASSERT_TRUE(join(command({"network", "create", "handin", "--admin", "ada@example.com"}).value(),
                   device_info("laptop")));
  const mesh::SigningKeys keys = mesh::device_signing_keys(*key_).value();
  std::uint64_t now = now_ms();
  auto first = mesh::build_first_rules_document(
      testing::network_state_in_store(db(), "handin", key_->id(), now).value(), key_->id(), now);
  ASSERT_TRUE(first) << first.error().chain_text();
  // The first version has no predecessor, hence the null pointer where next_version passes `from`.
  auto sealed = mesh::sign_rules_draft(std::move(*first), nullptr, keys);
  ASSERT_TRUE(sealed && *sealed);
  // Version 1 goes straight into the store, not through push, which needs known rules to start
  // from.
  store_chain("handin", mesh::rules_versions_of(std::move(**sealed)));
  auto current = run(mesh::ensure_rules_current(asker(), 20s));
  // A success may still hold a null pointer, which is how a network without signed rules answers,
  // so both layers are checked.
  ASSERT_TRUE(current && *current) << (current ? "none" : current.error().chain_text());
  // Held on purpose while the keeper moves on: both drafts below start from version 1, so both
  // would become number 2 and just the first can be kept.
  const std::shared_ptr<const mesh::Known> one = *current;

  // The control plane takes the next version, and the keeper keeps it.
  auto taken =
      push(one, next_version(*one, [](auto& draft) { return tag_laptop(draft, "work"); }, keys));
  ASSERT_TRUE(taken) << taken.error().chain_text();
  EXPECT_EQ(*taken, mesh::RulesPush::Kept);
  EXPECT_EQ(newest(), 2u);
  // A version drafted from the older rules meets the newer one.
  auto late =
      push(one, next_version(*one, [](auto& draft) { return tag_laptop(draft, "home"); }, keys));
  ASSERT_TRUE(late) << late.error().chain_text();
  // Losing the race is an answer and not an error. The "home" tag is dropped and the newest
  // version remains the 2 that carries "work".
  EXPECT_EQ(*late, mesh::RulesPush::Behind);
  EXPECT_EQ(newest(), 2u);

  // A ticket for a new machine: its invitation goes into the rules, and the ticket pins them.
  proto::Bytes32 secret;
  // One secret serves three ends below: the invitation in the rules, the join key text in the
  // ticket, and the Ed25519 key that signs the machine's claim.
  crypto::random_bytes(secret);
  const std::shared_ptr<const mesh::Known> two = keeper_->known();
  const mesh::InviteRequest invite{std::nullopt, proto::DeviceKind::Agent,
                                   proto::MemberRole::Member, false, 600};
  auto invited = push(two, next_version(
                               *two,
                               [&](mesh::RulesDraft& draft) -> base::Result<void> {
                                 auto until = mesh::add_invite_to_draft(draft, invite, secret);
                                 if (!until) {
                                   return std::move(until.error());
                                 }
                                 return base::ok();
                               },
                               keys));
  ASSERT_TRUE(invited && *invited == mesh::RulesPush::Kept)
      << (invited ? "behind" : invited.error().chain_text());
  // The ticket is made only after the push was kept, because it pins the newest rules and those
  // must already hold the invitation.
  auto ticket = run(mesh::make_join_ticket(asker(), secret, 20s));
  ASSERT_TRUE(ticket) << ticket.error().chain_text();
  const std::shared_ptr<const mesh::Known> three = keeper_->known();
  ASSERT_TRUE(ticket->trust);
  // Version 1 is the first document, 2 the "work" tag and 3 the invitation; the version that came
  // back Behind used up no number.
  EXPECT_EQ(ticket->trust->number, 3u);
  EXPECT_EQ(ticket->trust->head, mesh::hash_rules_header(three->newest().header));
  EXPECT_EQ(ticket->trust->network, three->document.id);
  EXPECT_EQ(ticket->trust->pass, std::nullopt);
  EXPECT_EQ(ticket->key, mesh::ticket_join_key_text(secret));

  // The new machine joins with it, shows the ticket's invitation, and finds the rules the
  // ticket pins.
  TestDevice* machine = enrolled(mesh::encode_join_ticket(*ticket).value(), device_info("nas"));
  ASSERT_NE(machine, nullptr);
  const crypto::Ed25519SecretKey ticket_key = crypto::Ed25519SecretKey::from_bytes(secret).value();
  // The proof starts with the public key and an empty signature, because the message to be signed
  // is itself built from the proof.
  proto::ClaimProof proof{proto::ClaimProof::Ticket{ticket_key.public_key().bytes(), {}}};
  const auto signature = ticket_key
                             .sign(mesh::claim_message(ticket->trust->network, machine->id(),
                                                       proto::Place::Machine, proof))
                             .value();
  // Filled in last: the signature was made over the proof as it stood with this field empty, along
  // with the network, the machine's id and its place.
  std::get<proto::ClaimProof::Ticket>(proof.value).sig.assign(signature.begin(), signature.end());
  const TrustReply claimed =
      run(machine->ask_rules(
              TrustRequest{TrustRequest::Claim{machine->id(), proto::Place::Machine, proof}}))
          .value();
  ASSERT_TRUE(std::holds_alternative<TrustReply::Done>(claimed.value)) << describe(claimed);
  const TrustReply fetched =
      run(machine->ask_rules(TrustRequest{TrustRequest::Versions{2}})).value();
  const auto* state = std::get_if<TrustReply::State>(&fetched.value);
  ASSERT_NE(state, nullptr) << describe(fetched);
  ASSERT_FALSE(state->state.headers.empty());
  // The request named version 2, so the first header to come back is that of version 3, the very
  // one whose hash the ticket carries.
  EXPECT_EQ(mesh::hash_rules_header(state->state.headers.front().header), ticket->trust->head);
  // A keeper anchored on the ticket takes them as its first rules.
  mesh::RulesKeeper anchored(machine->id(), ticket->control, pool_);
  // The anchor must be in place before the versions are stored. The chain handed over begins at 3,
  // so this keeper has neither version 1 nor 2 to check it against, just the number and header
  // hash from the ticket.
  anchored.change_state([&](mesh::KeeperState& kept) {
    kept.ticket_anchor = mesh::TicketAnchor{ticket->trust->number, ticket->trust->head};
  });
  auto stored = run(mesh::store_rules_versions(anchored, state->state));
  ASSERT_TRUE(stored) << stored.error().chain_text();
  ASSERT_NE(anchored.known(), nullptr);
  EXPECT_EQ(anchored.known()->newest_number(), 3u);
}

// Here the sync makes a keeper of its own. The fixture's keeper_ takes no part, and the subfolder
// keeps the two keepers' saved rules apart.
TEST_F(AdminDeviceRulesTest, TheSessionsRulesSyncKeepsTheKeeperOfItsFolderCurrent) {
  TestDevice* admin = network_with_admin_laptop("session");
  ASSERT_NE(admin, nullptr);
  ASSERT_TRUE(join(command({"key", "create", "session", "--agent"}).value(), device_info("nas")));
  const std::uint64_t now = now_ms();
  auto first = admin->sign_first_rules(
      testing::network_state_in_store(db(), "session", admin->id(), now).value(), now, false);
  ASSERT_TRUE(first) << first.error().chain_text();
  store_chain("session", *first);

  base::StopSource tasks(io_.get_executor());
  const std::filesystem::path state = folder_.path() / "session";
  const std::shared_ptr<mesh::RulesKeeper> keeper =
      run(mesh::start_rules_sync({*node_, key_}, *control_, state, pool_, tasks));
  // The keeper shows new rules before its file pool has written them down.
  EXPECT_TRUE(until([&] {
    // Null until the first rules have arrived, so it is tested before the number is read.
    const auto known = keeper->known();
    return known && known->newest_number() == 1 &&
           std::filesystem::exists(state / mesh::RULES_LOG_FILE_NAME);
  })) << keeper->problem_text().value_or("no problem");
  EXPECT_EQ(run(tasks.stop(clock_, 5s)), 0u);
  // With its sync stopped nothing follows the control plane any more, so the keeper must not go on
  // saying that it is in step.
  EXPECT_FALSE(keeper->in_step());
}

TEST_F(AdminDeviceRulesTest, TheRecoveryCodeBringsTheRulesAndTakesTheNetworkBack) {
  TestDevice* admin = network_with_admin_laptop("rescue");
  ASSERT_NE(admin, nullptr);
  // Ada's desk, with a member's role: it does not sign, but its person is an admin.
  const Reply key = ask(
      *admin, Request{Request::CreateJoinKey{proto::DeviceKind::Client, proto::MemberRole::Member,
                                             false, 600, "ada@example.com"}});
  ASSERT_TRUE(std::holds_alternative<Reply::JoinKey>(key.value)) << describe(key);
  // The desk becomes the fixture's own device, so asker() is the one that recovers, while the
  // laptop behind `admin` signs versions 1 and 2.
  ASSERT_TRUE(join(std::get<Reply::JoinKey>(key.value).ticket.value(), device_info("desk")));

  std::uint64_t now = now_ms();
  auto first = admin->sign_first_rules(
      testing::network_state_in_store(db(), "rescue", admin->id(), now).value(), now, false);
  ASSERT_TRUE(first) << first.error().chain_text();
  // The laptop takes version 1 itself because sign_next_rules builds version 2 on the rules it
  // holds.
  ASSERT_TRUE(admin->take_rules(*first, now));
  store_chain("rescue", *first);
  const std::string code = mesh::make_recovery_code();
  // Both halves of the key pair are derived from the code, so whoever has the code can make the
  // same signer again.
  const mesh::SigningKeys recovery{mesh::recovery_key_from_code(code).value(),
                                   mesh::recovery_pq_key_from_code(code).value()};
  now = now_ms();
  auto coded = admin->sign_next_rules(
      [&](mesh::RulesDraft& draft) {
        // The rules carry just the id of the recovery keys; the code and the secret keys stay in
        // this test.
        draft.recovery = mesh::DraftRecovery{recovery.id(), std::nullopt};
        return base::ok();
      },
      now);
  ASSERT_TRUE(coded) << coded.error().chain_text();
  const TrustReply given = run(admin->give_rules(*coded, now)).value();
  ASSERT_TRUE(std::holds_alternative<TrustReply::Done>(given.value)) << describe(given);

  // A wrong code is the control plane's refusal, and the keeper learns nothing from it.
  const crypto::Ed25519SecretKey wrong =
      mesh::recovery_key_from_code(mesh::make_recovery_code()).value();
  // The key is well formed, being made from another fresh code, so what is tested is a refusal for
  // not matching and not a failure to read the code.
  auto refused = run(mesh::recover_with_code(asker(), wrong, 20s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), NOT_THE_RECOVERY_CODE_TEXT);
  EXPECT_EQ(mesh::control_refusal_code(refused.error()), proto::ControlErrorCode::WrongCode);

  // The right one brings the newest rules, with this device waiting to be their admin's.
  auto recovered = run(mesh::recover_with_code(asker(), recovery.ed, 20s));
  ASSERT_TRUE(recovered) << recovered.error().chain_text();
  // Version 1 is the first document and 2 the one that added the recovery id.
  EXPECT_EQ(recovered->rules->newest_number(), 2u);
  EXPECT_EQ(recovered->own.id, key_->id());
  EXPECT_EQ(newest(), 2u);

  // This device takes the network back with a new code, signed with the old one.
  const std::string new_code = mesh::make_recovery_code();
  const mesh::SigningKeys renewed{mesh::recovery_key_from_code(new_code).value(),
                                  mesh::recovery_pq_key_from_code(new_code).value()};
  const mesh::Admission admission{key_->id(), recovered->own.name, proto::Place::App,
                                  recovered->own.email};
  // The desk is no signer in version 2, so its draft is signed with the old recovery keys, which
  // that version names.
  auto taken = push(recovered->rules, next_version(
                                          *recovered->rules,
                                          [&](mesh::RulesDraft& draft) -> base::Result<void> {
                                            auto back = mesh::take_back_in_draft(draft, admission);
                                            if (!back) {
                                              return back;
                                            }
                                            // Set in the same draft as the take-back, so version 3
                                            // already names the new code in place of the one just
                                            // used.
                                            draft.recovery =
                                                mesh::DraftRecovery{renewed.id(), std::nullopt};
                                            return base::ok();
                                          },
                                          recovery));
  ASSERT_TRUE(taken) << taken.error().chain_text();
  EXPECT_EQ(*taken, mesh::RulesPush::Kept);
  // Read again from the keeper, since recovered->rules still points at version 2.
  const std::shared_ptr<const mesh::Known> back = keeper_->known();
  ASSERT_EQ(back->newest_number(), 3u);
  // The comparison is with the whole list: the desk is now the sole signer, and the laptop that
  // signed the earlier versions is not among them.
  EXPECT_EQ(back->newest().header.signers, std::vector<proto::EndpointId>{key_->id()});
}

} // namespace
} // namespace quorvel::control::e2e
