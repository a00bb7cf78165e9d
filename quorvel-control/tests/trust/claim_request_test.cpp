/*
 * Sends claims, the proofs that let a waiting device into a network with signed rules, to a
 * control server and checks the reply, the stored claims, the approvals and the activity records.
 * A proof is either a vouch, signed by another device of the same person, or a ticket, signed with
 * an invitation's key. The fixture stores one signed version and adds waiting devices around it;
 * its helpers build signed claims that the tests send as they are or spoil in one point. The last
 * test checks the ownership rule alone, without a server.
 */
#include "quorvel/control/trust/claim_request.h"

#include "trust_service_fixture.h"

#include "quorvel/control/trust/trust_access.h"

#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/rules_join.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;
using proto::ClaimProof;
using proto::ControlError;
using proto::ControlErrorCode;
using proto::Place;
using proto::TrustReply;
using proto::TrustRequest;
using testing::HOME;
using testing::OFFICE;
using testing::refusal_of;
using testing::seeded_key;
using testing::state_of;
using testing::T0;

// `request` with its proof signed by `key` over the claim's message.
TrustRequest signed_claim(const mesh::Document& document, TrustRequest::Claim request,
                          const transport::SecretKey& key) {
  // The message covers the network's id, the device, the place and the proof, so all of them must
  // be final before signing; only the signature is added afterwards.
  const auto sig =
      key.ed25519()
          .sign(mesh::claim_message(document.id, request.device, request.place, request.proof))
          .value();
  // Vouches and tickets both have a `sig`, so one visitor fills in whichever proof the claim
  // holds.
  std::visit([&](auto& proof) { proof.sig.assign(sig.begin(), sig.end()); }, request.proof.value);
  return TrustRequest{std::move(request)};
}

ControlError refusal_error(ControlErrorCode code, std::string_view text) {
  return ControlError{code, std::string(text)};
}

// The office with a waiting tablet and an invitation for a machine beside its members; Ben's
// waiting laptop, a waiting machine, and in the other network a device of Ada's address.
class ClaimRequestTest : public testing::SignedTrustServiceTest {
protected:
  // The invitation joins `document_` before the chain is stored, because the server can only
  // honour a ticket that the signed rules contain. The document is kept for its id, which each
  // claim signs.
  ClaimRequestTest() {
    document_ = office_with_box();
    mesh::Invite invite;
    invite.key = ticket_key().public_id().bytes();
    invite.kind = proto::DeviceKind::Agent;
    invite.made_ms = T0;
    invite.by = testing::admin_keys().id();
    invite.since = 1;
    document_.invites.push_back(invite);
    must_store_chain(document_, 1, T0);

    // Ada's row is looked up by address and network, since an address may occur in several
    // networks, as hers does further down. The people added here get fixed ids instead, 99 and 98.
    add_device(tablet_id_, OFFICE, "ada-tablet", "client");
    set(tablet_id_, "approved = 0, user_id = (SELECT id FROM users WHERE email = "
                    "'ada@example.com' AND network = '" +
                        std::string(OFFICE) + "')");
    add_person(99, OFFICE, "ben@example.com");
    add_device(ben_id_, OFFICE, "ben-laptop", "client");
    set(ben_id_, "approved = 0, user_id = 99");
    add_device(new_box_id_, OFFICE, "new-box");
    set(new_box_id_, "approved = 0");
    add_device(other_box_id_, OFFICE, "other-box");
    set(other_box_id_, "approved = 0");
    // The same address as in the office but another person's row, to show that an equal address
    // alone does not make two devices one owner's.
    add_person(98, HOME, "ada@example.com");
    add_device(home_id_, HOME, "ada-home", "client");
    set(home_id_, "approved = 0, user_id = 98");
  }

  // The phone's yes to `device`, signed by the phone.
  TrustRequest phone_says_yes(const proto::EndpointId& device, Place place = Place::App) {
    // The vouch names the phone as the voucher and carries the test clock's time. `place` can be
    // overridden to contradict how the device is enrolled.
    TrustRequest::Claim claim{
        device, place, {ClaimProof::Vouch{phone_id_, 1, clock_.unix_time_ms(), {}}}};
    return signed_claim(document_, std::move(claim), phone_key());
  }

  // `device`'s claim with the invitation's ticket.
  TrustRequest ticket_claim(const proto::EndpointId& device, Place place = Place::Machine) {
    // Signed with the ticket's key and not the device's, so whoever holds the ticket can make a
    // valid claim for any device. Who may send it is a separate check.
    TrustRequest::Claim claim{
        device, place, {ClaimProof::Ticket{ticket_key().public_id().bytes(), {}}}};
    return signed_claim(document_, std::move(claim), ticket_key());
  }

  std::string stored_claims() { return rows("SELECT count(*) FROM trust_claims"); }

  static transport::SecretKey ticket_key() { return seeded_key(0x60); }
  static transport::SecretKey tablet_key() { return seeded_key(0x50); }
  static transport::SecretKey new_box_key() { return seeded_key(0x51); }
  static transport::SecretKey other_box_key() { return seeded_key(0x52); }

  mesh::Document document_;
  // These initializers run before the constructor's body, which already enrols devices under the
  // ids.
  const proto::EndpointId tablet_id_ = tablet_key().public_id();
  const proto::EndpointId new_box_id_ = new_box_key().public_id();
  const proto::EndpointId other_box_id_ = other_box_key().public_id();
  // Ben's laptop and the device at home never connect, so they need an id but no secret key.
  const proto::EndpointId ben_id_ = testing::device_id(0x61);
  const proto::EndpointId home_id_ = testing::device_id(0x62);
};

TEST_F(ClaimRequestTest, APersonsDeviceSaysYesToAnotherOfTheirs) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint phone = co_await client(phone_key());
    transport::Endpoint admin = co_await client(admin_key());
    // Subscribed before the claim is sent, so that its announcement is not missed.
    auto changes = control_->live()->changes.subscribe(co_await asio::this_coro::executor);
    TrustRequest yes_to_tablet = phone_says_yes(tablet_id_);
    std::optional<TrustReply> reply = co_await answer(phone, std::move(yes_to_tablet));
    EXPECT_EQ(refusal_of(reply), std::nullopt);
    CO_ASSERT_TRUE(reply);
    EXPECT_TRUE(std::holds_alternative<TrustReply::Done>(reply->value));
    const std::vector<std::string> networks = co_await announced(changes);
    EXPECT_EQ(networks, std::vector<std::string>{OFFICE});

    // The claim is the store's now: the tablet is in, and every device receives the claim.
    EXPECT_EQ(rows("SELECT approved > 0 FROM devices WHERE name = 'ada-tablet'"), "1\n");
    // A yes to another device is recorded as activity, unlike a machine's own ticket in the next
    // test.
    EXPECT_EQ(
        testing::control_records(db_),
        std::vector<std::string>{std::string("said yes to ada-tablet, another device of theirs")});
    // Version 1 is the only one stored, yet asking for what follows it still brings the claim:
    // claims reach devices without waiting for a new version.
    reply = co_await versions_after(admin, 1);
    // Points into `reply`, which therefore must not be assigned again while `state` or `claim` is
    // in use.
    const proto::TrustState* state = state_of(reply);
    CO_ASSERT_TRUE(state != nullptr);
    CO_ASSERT_TRUE(state->claims.size() == 1);
    const proto::Claim& claim = state->claims[0];
    EXPECT_EQ(claim.device, tablet_id_);
    EXPECT_EQ(claim.place, Place::App);
    // The request carried no name; this is the one the tablet is enrolled under.
    EXPECT_EQ(claim.name, "ada-tablet");
    // Holds only while the test clock stands still between making the claim and this comparison.
    EXPECT_EQ(claim.time_ms, clock_.unix_time_ms());
  });
}

TEST_F(ClaimRequestTest, AMachineShowsItsOwnTicketAndTheTicketServesOnlyOnce) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint new_box = co_await client(new_box_key());
    transport::Endpoint other_box = co_await client(other_box_key());
    // Waiting, the machine shows its ticket all the same.
    TrustRequest first_claim = ticket_claim(new_box_id_);
    std::optional<TrustReply> reply = co_await answer(new_box, std::move(first_claim));
    EXPECT_EQ(refusal_of(reply), std::nullopt);
    CO_ASSERT_TRUE(reply);
    EXPECT_TRUE(std::holds_alternative<TrustReply::Done>(reply->value));
    EXPECT_EQ(stored_claims(), "1\n");

    // Correctly signed and sent by the device it names, so the earlier use of the ticket is the
    // only thing left to refuse.
    TrustRequest second_claim = ticket_claim(other_box_id_);
    reply = co_await answer(other_box, std::move(second_claim));
    EXPECT_EQ(refusal_of(reply), refusal_error(ControlErrorCode::Invalid, TICKET_USED_BY_OTHER));
    EXPECT_EQ(stored_claims(), "1\n");
    // The pattern needs a hyphen, which leaves out the member called `box`. Comparing with 0
    // prints 1 for whatever positive value marks an approval.
    EXPECT_EQ(rows("SELECT name, approved > 0 FROM devices WHERE name LIKE '%-box' ORDER BY name"),
              "new-box 1\nother-box 0\n");
    // A device about itself records no activity.
    EXPECT_EQ(testing::control_records(db_), std::vector<std::string>{});
  });
}

TEST_F(ClaimRequestTest, RefusalsKeepNothing) {
  run([&]() -> asio::awaitable<void> {
    transport::Endpoint phone = co_await client(phone_key());
    transport::Endpoint box = co_await client(box_key());
    transport::Endpoint new_box = co_await client(new_box_key());
    transport::Endpoint tablet = co_await client(tablet_key());

    // A valid vouch by the admin's device, but the phone will send it: a device may hand in only
    // its own yes.
    TrustRequest admins_yes = signed_claim(
        document_,
        {tablet_id_,
         Place::App,
         {ClaimProof::Vouch{testing::admin_keys().id(), 1, clock_.unix_time_ms(), {}}}},
        admin_key());
    // Equal to the yes that the first test sees accepted, except for one flipped bit, so only the
    // signature can be at fault.
    TrustRequest wrongly_signed = phone_says_yes(tablet_id_);
    std::get<ClaimProof::Vouch>(std::get<TrustRequest::Claim>(wrongly_signed.value).proof.value)
        .sig[0] ^= 1;
    // The box belongs to no person, so it has no other device of the same owner to vouch for.
    TrustRequest boxes_yes = signed_claim(
        document_,
        {new_box_id_, Place::Machine, {ClaimProof::Vouch{box_id_, 1, clock_.unix_time_ms(), {}}}},
        box_key());
    // The tablet and the phone are both Ada's, so ownership would allow this yes; it fails because
    // the tablet itself still waits.
    TrustRequest tablets_yes = signed_claim(
        document_,
        {phone_id_, Place::App, {ClaimProof::Vouch{tablet_id_, 1, clock_.unix_time_ms(), {}}}},
        tablet_key());

    const ControlError not_own_ticket =
        refusal_error(ControlErrorCode::Forbidden, SHOW_ONLY_OWN_TICKET);
    // One answer for a device of another person, of another network or not enrolled at all, so the
    // caller does not learn which it was.
    const ControlError not_own_device = only_own_devices_error();
    const ControlError enrolled_as_other =
        refusal_error(ControlErrorCode::Invalid, ENROLLED_AS_OTHER);
    struct Case {
      const char* name;
      transport::Endpoint* caller;
      TrustRequest request;
      ControlError refusal;
    };
    const Case cases[] = {
        {"another device's yes", &phone, admins_yes, not_own_ticket},
        {"a ticket for another device", &phone, ticket_claim(tablet_id_, Place::App),
         not_own_ticket},
        {"a device of another person", &phone, phone_says_yes(ben_id_), not_own_device},
        {"the same address in another network", &phone, phone_says_yes(home_id_), not_own_device},
        {"a device that is not enrolled", &phone, phone_says_yes(testing::device_id(0x63)),
         not_own_device},
        {"a machine for another machine", &box, boxes_yes, not_own_device},
        {"a device that waits itself", &tablet, tablets_yes,
         refusal_error(
             ControlErrorCode::PendingApproval,
             std::string("this device (ada-tablet) has no access until an admin says yes to it"))},
        {"a person's device as a machine", &phone, phone_says_yes(tablet_id_, Place::Machine),
         enrolled_as_other},
        {"a machine as an app", &new_box, ticket_claim(new_box_id_, Place::App), enrolled_as_other},
        {"a yes with a wrong signature", &phone, wrongly_signed,
         refusal_error(ControlErrorCode::Invalid, mesh::VOUCH_WRONG_SIGNATURE)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::optional<TrustReply> reply = co_await answer(*c.caller, c.request);
      EXPECT_EQ(refusal_of(reply), c.refusal);
    }
    EXPECT_EQ(stored_claims(), "0\n");
    // The three are the office's members, admin, phone and box. The count spans all networks, so
    // approving any of the five waiting devices, even the one at home, would make it 4.
    EXPECT_EQ(rows("SELECT count(*) FROM devices WHERE approved > 0"), "3\n");
    EXPECT_EQ(testing::control_records(db_), std::vector<std::string>{});
  });
}

TEST(SameOwnerTest, KeepsOnlyADeviceOfTheSamePersonInTheSameNetwork) {
  // The device id is the same in each row, so network and owner alone decide the result.
  auto row = [](std::string network, std::optional<std::string> owner) {
    DeviceRow r;
    r.device.id = testing::device_id(1);
    r.device.user = std::move(owner);
    r.network = std::move(network);
    return r;
  };
  const DeviceRow caller = row(OFFICE, "ada@example.com");
  const DeviceRow nobodys = row(OFFICE, std::nullopt);
  struct Case {
    const char* name;
    std::optional<DeviceRow> row;
    const DeviceRow* caller;
    bool kept;
  };
  // The last case matters because two empty optionals compare equal: a bare comparison of owners
  // would treat two devices of nobody as one person's.
  const Case cases[] = {
      {"the same person", row(OFFICE, "ada@example.com"), &caller, true},
      {"no such device", std::nullopt, &caller, false},
      {"another person", row(OFFICE, "ben@example.com"), &caller, false},
      {"another network", row(HOME, "ada@example.com"), &caller, false},
      {"a device of nobody", row(OFFICE, std::nullopt), &caller, false},
      {"a caller of nobody", row(OFFICE, "ada@example.com"), &nobodys, false},
      {"both of nobody", row(OFFICE, std::nullopt), &nobodys, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keep_if_same_owner(c.row, *c.caller).has_value(), c.kept);
  }
}

} // namespace
} // namespace quorvel::control
