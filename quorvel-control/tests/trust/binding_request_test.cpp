/*
 * Sends a device's binding, the signature pair over its Ed25519 and post-quantum keys, to a
 * control server and checks the reply, the bindings left in the store and the networks announced
 * as changed. Each test first sets up its rows or signed rules, then connects clients inside `run`
 * and sends the requests through them. The fixture's machine starts outside the rules, so its
 * binding can be shown refused first and, after a claim, accepted.
 */
#include "quorvel/control/trust/binding_request.h"

#include "trust_service_fixture.h"

#include "quorvel/control/networks/store/signed_rules.h"

#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/rules_signing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using proto::ControlError;
using proto::ControlErrorCode;
using proto::TrustReply;
using proto::TrustRequest;
using testing::OFFICE;
using testing::refusal_of;
using testing::T0;
using testing::TrustServiceTest;

// The binding of `keys`' two keys, signed by both.
proto::Binding binding_of(const mesh::testing::DeviceKeys& keys) {
  return mesh::sign_binding(keys.ed, keys.pq);
}

TrustRequest binding_request(proto::Binding binding) {
  return TrustRequest{TrustRequest::Binding{std::move(binding)}};
}

// A missing reply counts as not done, so a test can pass on whatever `answer` gave without
// checking it first.
bool is_done(const std::optional<TrustReply>& reply) {
  return reply && std::holds_alternative<TrustReply::Done>(reply->value);
}

// A machine of the office that is enrolled but not in the rules, with keys of its own.
class BindingRequestTest : public testing::SignedTrustServiceTest {
protected:
  // Approved in the table but absent from the signed rules, so a refusal of this machine comes
  // from the rules and not from a wait for approval.
  BindingRequestTest() {
    add_device(machine_keys().id(), OFFICE, "new-box");
    set(machine_keys().id(), "approved = 1");
  }

  static const mesh::testing::DeviceKeys& machine_keys() {
    static const mesh::testing::DeviceKeys keys = mesh::testing::device_keys(7);
    return keys;
  }
  // Takes the same number as `machine_keys`, 7, because a client with this key must connect under
  // the id that the constructor enrolled.
  static transport::SecretKey machine_key() {
    return transport::SecretKey::from_bytes(mesh::testing::device_key_seed(7)).value();
  }

  std::vector<proto::Binding> bindings() { return list_trust_bindings(store_, OFFICE).value(); }
};

// The repeat is answered like the first request but changes nothing: two rounds leave one stored
// binding and one announcement.
TEST_F(BindingRequestTest, AMemberKeepsItsFirstBindingAndIsAnnouncedOnce) {
  must_store_chain(office_with_box(), 1, T0);
  const proto::Binding binding = binding_of(testing::admin_keys());
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    // Subscribed before the first request, so that the announcements of both rounds are counted.
    auto changes = control_->live()->changes.subscribe(co_await asio::this_coro::executor);
    for (int time = 0; time < 2; ++time) {
      // A named request that is moved, not a temporary: g++ 12 would destroy a temporary that a
      // coroutine takes by value within a co_await twice.
      TrustRequest request = binding_request(binding);
      std::optional<TrustReply> reply = co_await answer(admin, std::move(request));
      EXPECT_EQ(refusal_of(reply), std::nullopt);
      EXPECT_TRUE(is_done(reply));
    }
    const std::vector<std::string> networks = co_await announced(changes);
    EXPECT_EQ(networks, std::vector<std::string>{OFFICE});
  });
  EXPECT_EQ(bindings(), std::vector{binding});
}

TEST_F(BindingRequestTest, ADeviceThatJoinedByAClaimIsAMemberToo) {
  mesh::Document document = office_with_box();
  const transport::SecretKey ticket = testing::seeded_key(0x60);
  mesh::Invite invite;
  // The invitation holds the ticket's public key, and the claim below is signed with the secret
  // half.
  invite.key = ticket.public_id().bytes();
  invite.kind = proto::DeviceKind::Agent;
  invite.made_ms = T0;
  invite.by = testing::admin_keys().id();
  invite.since = 1;
  document.invites.push_back(invite);
  must_store_chain(document, 1, T0);
  const proto::Binding binding = binding_of(machine_keys());
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint machine = co_await client(machine_key());
    TrustRequest before_claim = binding_request(binding);
    std::optional<TrustReply> reply = co_await answer(machine, std::move(before_claim));
    EXPECT_EQ(refusal_of(reply),
              ControlError(ControlErrorCode::Forbidden, std::string(NOT_IN_THE_RULES)));

    // The signature starts empty because the message to sign is made from the claim itself; it is
    // filled in once computed.
    TrustRequest::Claim claim{
        machine_keys().id(), proto::Place::Machine, {proto::ClaimProof::Ticket{invite.key, {}}}};
    const auto sig =
        ticket.ed25519()
            .sign(mesh::claim_message(document.id, claim.device, claim.place, claim.proof))
            .value();
    std::get<proto::ClaimProof::Ticket>(claim.proof.value).sig.assign(sig.begin(), sig.end());
    TrustRequest show{std::move(claim)};
    reply = co_await answer(machine, std::move(show));
    EXPECT_TRUE(is_done(reply));
    TrustRequest after_claim = binding_request(binding);
    reply = co_await answer(machine, std::move(after_claim));
    EXPECT_TRUE(is_done(reply));
  });
  EXPECT_EQ(bindings(), std::vector{binding});
}

TEST_F(BindingRequestTest, RefusedOrAlreadyRecordedBindingsAreNotKept) {
  // The post-quantum rules record the admin's key already.
  must_store_chain(office_with_box(true), 1, T0);
  // One flipped bit is enough to spoil the admin's own binding, so it fails on its signatures and
  // not for belonging to another device.
  proto::Binding torn = binding_of(testing::admin_keys());
  torn.pq[0] ^= 1;
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    transport::Endpoint machine = co_await client(machine_key());
    auto changes = control_->live()->changes.subscribe(co_await asio::this_coro::executor);
    struct Case {
      const char* name;
      transport::Endpoint* caller;
      proto::Binding binding;
      std::optional<ControlError> refusal;
    };
    // The machine's binding comes twice: from the admin it is refused as another device's, from
    // the machine itself because the rules do not name it.
    const Case cases[] = {
        {"another device's binding", &admin, binding_of(machine_keys()),
         ControlError{ControlErrorCode::Forbidden, std::string(ONLY_OWN_PQ_KEY)}},
        {"signatures that do not fit", &admin, torn,
         ControlError{ControlErrorCode::Invalid, std::string(PQ_SIGNATURES_DO_NOT_FIT)}},
        {"a device not in the rules", &machine, binding_of(machine_keys()),
         ControlError{ControlErrorCode::Forbidden, std::string(NOT_IN_THE_RULES)}},
        {"a key the rules record", &admin, binding_of(testing::admin_keys()), std::nullopt},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TrustRequest request = binding_request(c.binding);
      std::optional<TrustReply> reply = co_await answer(*c.caller, std::move(request));
      EXPECT_EQ(refusal_of(reply), c.refusal);
      EXPECT_EQ(is_done(reply), !c.refusal);
    }
    // Still empty after the last case, which was answered Done: a key that the rules record is
    // neither stored nor announced again.
    const std::vector<std::string> networks = co_await announced(changes);
    EXPECT_EQ(networks, std::vector<std::string>{});
  });
  EXPECT_EQ(bindings(), std::vector<proto::Binding>{});
}

TEST_F(TrustServiceTest, BindingWithoutSignedRulesIsAnsweredUnsigned) {
  enrol_admin();
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint admin = co_await client(admin_key());
    TrustRequest request = binding_request(binding_of(testing::admin_keys()));
    std::optional<TrustReply> reply = co_await answer(admin, std::move(request));
    // The `ASSERT_` macros of GoogleTest leave with a plain `return`, which a coroutine may not
    // contain.
    CO_ASSERT_TRUE(reply);
    EXPECT_TRUE(std::holds_alternative<TrustReply::Unsigned>(reply->value));
  });
  EXPECT_EQ(rows("SELECT count(*) FROM trust_bindings"), "0\n");
}

} // namespace
} // namespace quorvel::control
