// An admin's device changes machines and answers waiting devices against a running
// `quorvel_control run`, in a network whose rules are not signed and then signed: tags,
// removal, a new machine's ticket, and approving or refusing a device that waits, also as the
// Machines page asks it.

#include "mesh_devices_fixture.h"

#include "quorvel/desktop/admin_actions/machine_changes.h"
#include "quorvel/desktop/admin_actions/waiting_devices.h"
#include "quorvel/desktop/machines/machines_page.h"

#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/client/settings_change.h"
#include "quorvel/mesh/rules/client/trust_control_client.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include <algorithm>

namespace quorvel::control::e2e {
namespace {

// Runs the app's admin actions through a joined device's asker and checks the sentence they return
// against the state they leave behind. Without signed rules that state is read from the control
// plane's device list; with them it is read from the rules the admin's device keeps, where one
// signed change raises `newest()` by one. The networks start unsigned, and a test that needs
// signed rules calls `sign_rules`, then `ensure_rules_current`, and only then notes the version to
// count from. Devices meant to wait enrol after approval is switched on and, where rules get
// signed, before the signing.
class MachineActionsTest : public MeshDevicesTest {
protected:
  // `device`'s ticket maker, as the app binds it to its session.
  static mesh::CreateInvite invite_maker(const MeshDevice& device) {
    // The device is captured by reference, and a coroutine lambda reads its captures from the
    // lambda object, so both the device and the returned maker must stay alive until the ticket
    // has been awaited.
    return [&device](mesh::InviteRequest request, std::chrono::milliseconds limit)
               -> asio::awaitable<base::Result<mesh::IssuedTicket>> {
      // Keys and client are locals of the coroutine, so they last through the `co_await` below
      // that uses them. A device whose keys cannot be had ends here, with that error as the
      // ticket's.
      base::Result<mesh::SigningKeys> keys = mesh::device_signing_keys(*device.key);
      if (!keys) {
        co_return std::move(keys.error());
      }
      mesh::TrustControlClient client(device.asker());
      co_return co_await mesh::create_invite_in_rules(
          std::move(request), limit,
          mesh::InviteSession{*device.keeper, *keys, client, base::SystemClock::instance()});
    };
  }

  // Membership is worked out from the claims as of now. The text for a missing member keeps it
  // apart from a member without tags, for whom the list is empty.
  static std::vector<std::string> tags_of(const mesh::Known& rules, const crypto::EndpointId& id) {
    for (const mesh::Member& member : mesh::sort_claims_into_members(rules, base::unix_time_ms())) {
      if (member.id == id) {
        return member.tags;
      }
    }
    return {"(not a member)"};
  }

  // The control plane's answer to `request` from `device`; an Error answer for a failure.
  Reply ask_as(const MeshDevice& device, Request request) {
    auto reply = run(mesh::request_once(*device.node, device.control, 20s, std::move(request)));
    if (!reply) {
      ADD_FAILURE() << reply.error().chain_text();
      // The failure is already recorded; the Error answer lets the caller go on to its own check,
      // where `get_if<Reply::Devices>` gives null and the test stops.
      return Reply{Reply::Error{}};
    }
    return std::move(*reply);
  }

  // Also serves checks that can fail on a result that succeeded: if `approving` holds settings
  // with `approve_devices` off, the assertion fails and this prints "(success)" instead of reading
  // an error that is not there.
  template <class T> static std::string failure_of(const base::Result<T>& result) {
    return result ? std::string("(success)") : result.error().chain_text();
  }
};

TEST(MachineTicketTerms, AMachinesTicketIsAMembersForADayOnceOrForSeveral) {
  // Only `reusable` may follow the argument; the other terms must come out the same both times,
  // with a validity of 24 * 60 * 60 = 86400 seconds.
  for (const bool reusable : {false, true}) {
    const mesh::InviteRequest terms = desktop::machine_ticket_terms(reusable);
    EXPECT_EQ(terms.owner, std::nullopt);
    EXPECT_EQ(terms.kind, proto::DeviceKind::Agent);
    EXPECT_EQ(terms.role, proto::MemberRole::Member);
    EXPECT_EQ(terms.reusable, reusable);
    EXPECT_EQ(terms.validity_secs, 86400u);
  }
}

TEST_F(MachineActionsTest, TagsRemovalAndTicketsGoBothWaysAndOnlyAnAdminsDeviceSigns) {
  MeshDevice* ada =
      join_device(command({"network", "create", "tags", "--admin", "ada@example.com"}).value(),
                  device_info("laptop"));
  ASSERT_NE(ada, nullptr);
  TestDevice* nas =
      enrolled(command({"key", "create", "tags", "--agent"}).value(), device_info("nas"));
  ASSERT_NE(nas, nullptr);

  // Without signed rules the control plane sets the tags; a change that only takes tags away
  // is still sent.
  auto tagged =
      run(desktop::set_machine_tags(ada->asker(), nas->id(), {"prod", "eu"}, {}, "nas box"));
  ASSERT_TRUE(tagged) << failure_of(tagged);
  // The id picks the machine and the last argument only words the answer: the device enrolled as
  // "nas", yet the sentence says "nas box".
  EXPECT_EQ(*tagged, "Tags of nas box saved");
  auto untagged = run(desktop::set_machine_tags(ada->asker(), nas->id(), {}, {"eu"}, "nas box"));
  ASSERT_TRUE(untagged) << failure_of(untagged);
  // The answer only says that tags were saved, so the control plane's own list is asked. Adding
  // "prod" and "eu" and then taking "eu" away must leave just "prod".
  const Reply listed = ask_as(*ada, Request{Request::ListDevices{}});
  const auto* devices = std::get_if<Reply::Devices>(&listed.value);
  ASSERT_NE(devices, nullptr) << describe(listed);
  const auto shown =
      std::find_if(devices->devices.begin(), devices->devices.end(),
                   [&](const proto::Device& device) { return device.id == nas->id(); });
  ASSERT_NE(shown, devices->devices.end());
  EXPECT_EQ(shown->tags, (std::vector<std::string>{"prod"}));

  // A ticket for a machine joins one machine.
  auto ticket = run(desktop::create_machine_ticket(invite_maker(*ada), false));
  ASSERT_TRUE(ticket) << failure_of(ticket);
  EXPECT_TRUE(ticket->starts_with("qvj")) << *ticket;
  EXPECT_NE(enrolled(*ticket, device_info("cam")), nullptr);

  // `tab` joins with an ordinary key, not with the ticket that made `ada` the admin's device, so
  // it can play the device that may not sign.
  MeshDevice* tab = join_device(command({"key", "create", "tags"}).value(), device_info("tab"));
  ASSERT_NE(tab, nullptr);
  // A fatal failure inside a helper only returns from that helper; the macro ends this test as
  // well.
  ASSERT_NO_FATAL_FAILURE(sign_rules("tags", *ada));
  auto current = run(mesh::ensure_rules_current(ada->asker(), 20s));
  // Two things can go wrong here: the call fails, or it succeeds without any rules to hand back,
  // which prints as "none".
  ASSERT_TRUE(current && *current) << (current ? "none" : current.error().chain_text());
  // Read after the refresh, so that a version `ada` had not fetched yet is not counted as one of
  // the changes below.
  const std::uint64_t before = ada->newest();

  // With signed rules the admin's device signs the tags into the next version.
  auto signed_tags =
      run(desktop::set_machine_tags(ada->asker(), nas->id(), {"eu"}, {"prod"}, "nas"));
  ASSERT_TRUE(signed_tags) << failure_of(signed_tags);
  EXPECT_EQ(*signed_tags, "Tags of nas saved");
  // Adding "eu" and dropping "prod" travel in one change, so they cost one version, not two. The
  // tags are then read from `ada`'s keeper with no refresh between, which shows that signing also
  // updates the signer's own copy.
  EXPECT_EQ(ada->newest(), before + 1);
  EXPECT_EQ(tags_of(*ada->keeper->known(), nas->id()), (std::vector<std::string>{"eu"}));

  // A device that does not sign the rules changes nothing.
  auto not_admin_tags = run(desktop::set_machine_tags(tab->asker(), nas->id(), {"x"}, {}, "nas"));
  ASSERT_FALSE(not_admin_tags);
  // The exact text matters in these three checks: a call that failed for another reason, such as a
  // lost connection, must not pass as a refusal.
  EXPECT_EQ(not_admin_tags.error().message(), "only admin devices can do this");
  auto not_admin_removal = run(desktop::remove_machine(tab->asker(), nas->id(), "nas"));
  ASSERT_FALSE(not_admin_removal);
  EXPECT_EQ(not_admin_removal.error().message(), "only admin devices can do this");
  auto not_admin_ticket = run(desktop::create_machine_ticket(invite_maker(*tab), true));
  ASSERT_FALSE(not_admin_ticket) << *not_admin_ticket;
  EXPECT_EQ(not_admin_ticket.error().message(), "only admin devices can do this");

  // The signed ticket is a machine's, and works once.
  auto signed_ticket = run(desktop::create_machine_ticket(invite_maker(*ada), false));
  ASSERT_TRUE(signed_ticket) << failure_of(signed_ticket);
  EXPECT_TRUE(signed_ticket->starts_with("qvj"));

  // Removal by the key; the admin's own device stays.
  auto itself = run(desktop::remove_machine(ada->asker(), ada->id(), "laptop"));
  // `ada` may sign removals, as the next call shows, so what is refused here is the target and not
  // the right to remove.
  ASSERT_FALSE(itself);
  EXPECT_EQ(itself.error().message(), "an admin device cannot remove itself");
  auto removed = run(desktop::remove_machine(ada->asker(), nas->id(), "nas box"));
  ASSERT_TRUE(removed) << failure_of(removed);
  EXPECT_EQ(*removed, "nas box removed from the network");
  const std::vector<std::string> left = member_names(*ada->keeper->known());
  // Members are counted by the name the machine enrolled with, not by the "nas box" used in the
  // sentence.
  EXPECT_EQ(std::count(left.begin(), left.end(), "nas"), 0);
}

TEST_F(MachineActionsTest, WithoutSignedRulesTheControlPlaneApprovesAndRefusesWaitingDevices) {
  MeshDevice* ada =
      join_device(command({"network", "create", "waits", "--admin", "ada@example.com"}).value(),
                  device_info("laptop"));
  ASSERT_NE(ada, nullptr);
  // Switched on before the two devices enrol, since it is what makes newcomers wait.
  auto approving =
      run(mesh::change_settings_as_admin({.approve_devices = true}, ada->asker(), 20s));
  ASSERT_TRUE(approving && approving->approve_devices) << failure_of(approving);
  // Two devices enrol with this one key, hence `--reusable`.
  const std::string key = command({"key", "create", "waits", "--reusable"}).value();
  TestDevice* pend = enrolled(key, device_info("pend"));
  TestDevice* other = enrolled(key, device_info("other"));
  ASSERT_TRUE(pend && other);

  // The empty third field says there is no entry in signed rules, so the control plane is asked to
  // decide. The quotes and the digit in the name must come back unchanged in the sentence.
  auto approved = run(desktop::admit_or_refuse_waiting_device(
      ada->asker(), {"pend \"desk\" 2", pend->id(), std::nullopt}, true));
  ASSERT_TRUE(approved) << failure_of(approved);
  EXPECT_EQ(*approved, "pend \"desk\" 2 is approved. To reach that computer, choose "
                       "\u201cAdd this computer\u201d on it.");
  auto refused = run(desktop::admit_or_refuse_waiting_device(
      ada->asker(), {"other", other->id(), std::nullopt}, false));
  ASSERT_TRUE(refused) << failure_of(refused);
  EXPECT_EQ(*refused, "other was refused");

  const Reply listed = ask_as(*ada, Request{Request::ListDevices{}});
  const auto* devices = std::get_if<Reply::Devices>(&listed.value);
  ASSERT_NE(devices, nullptr) << describe(listed);
  // An empty result means that the device is not listed at all, which is what a refusal must lead
  // to.
  const auto status_of = [&](const crypto::EndpointId& id) -> std::optional<proto::DeviceStatus> {
    for (const proto::Device& device : devices->devices) {
      if (device.id == id) {
        return device.status;
      }
    }
    return std::nullopt;
  };
  EXPECT_NE(status_of(pend->id()), std::optional(proto::DeviceStatus::Pending));
  EXPECT_EQ(status_of(other->id()), std::nullopt);

  // A device that waited in signed rules, once the rules are not signed.
  proto::Waiting gone_rules;
  gone_rules.id = other->id();
  gone_rules.name = "other";
  // With an entry filled in, the call takes the way of signed rules, and it must fail there rather
  // than fall back to the control plane.
  auto not_signed = run(desktop::admit_or_refuse_waiting_device(
      ada->asker(), {"other", other->id(), gone_rules}, true));
  ASSERT_FALSE(not_signed);
  EXPECT_EQ(not_signed.error().message(), "the rules are not signed any more");
}

TEST_F(MachineActionsTest, WithSignedRulesAnAdminsDeviceAdmitsAndAMembersDeviceOnlyVouches) {
  MeshDevice* ada =
      join_device(command({"network", "create", "vouch", "--admin", "ada@example.com"}).value(),
                  device_info("laptop"));
  ASSERT_NE(ada, nullptr);
  // Joins before approval is switched on, so it is a member already and does not wait like the two
  // below.
  MeshDevice* tab = join_device(command({"key", "create", "vouch"}).value(), device_info("tab"));
  ASSERT_NE(tab, nullptr);
  auto approving =
      run(mesh::change_settings_as_admin({.approve_devices = true}, ada->asker(), 20s));
  ASSERT_TRUE(approving && approving->approve_devices) << failure_of(approving);
  const std::string key = command({"key", "create", "vouch", "--reusable"}).value();
  TestDevice* pend = enrolled(key, device_info("pend"));
  TestDevice* cam = enrolled(key, device_info("cam"));
  ASSERT_TRUE(pend && cam);
  // `pend` and `cam` are already waiting when the rules get signed; their entries are then looked
  // up in the state `ada` keeps.
  ASSERT_NO_FATAL_FAILURE(sign_rules("vouch", *ada));
  auto current = run(mesh::ensure_rules_current(ada->asker(), 20s));
  ASSERT_TRUE(current && *current) << (current ? "none" : current.error().chain_text());
  // `tab` answers through its own asker, so it needs current rules of its own; refreshing `ada`
  // does nothing for it.
  auto tab_current = run(mesh::ensure_rules_current(tab->asker(), 20s));
  ASSERT_TRUE(tab_current && *tab_current) << failure_of(tab_current);
  // Returns a copy, so an entry stays usable after the keeper's state moves on; `cam`'s is used
  // again after `pend` was admitted.
  const auto waiting_entry = [&](const crypto::EndpointId& id) -> std::optional<proto::Waiting> {
    for (const proto::Waiting& waiting : *ada->keeper->state()->waiting) {
      if (waiting.id == id) {
        return waiting;
      }
    }
    return std::nullopt;
  };
  const std::optional<proto::Waiting> pend_waits = waiting_entry(pend->id());
  const std::optional<proto::Waiting> cam_waits = waiting_entry(cam->id());
  ASSERT_TRUE(pend_waits && cam_waits);
  const std::uint64_t before = ada->newest();

  // A member's device says yes to a machine that is not its person's: the control plane turns
  // the yes away with its own words, and nothing is signed.
  auto vouched = run(
      desktop::admit_or_refuse_waiting_device(tab->asker(), {"cam", cam->id(), cam_waits}, true));
  ASSERT_FALSE(vouched);
  EXPECT_EQ(vouched.error().message(), "you can only say yes to devices of your own");
  // Refreshes first, because `ada`'s own copy would not show a version that came about through
  // another device.
  EXPECT_EQ(run(mesh::ensure_rules_current(ada->asker(), 20s)).value()->newest_number(), before);

  // The admin's device signs the device in.
  auto admitted = run(desktop::admit_or_refuse_waiting_device(
      ada->asker(), {"pend", pend->id(), pend_waits}, true));
  ASSERT_TRUE(admitted) << failure_of(admitted);
  EXPECT_EQ(
      *admitted,
      "pend is approved. To reach that computer, choose \u201cAdd this computer\u201d on it.");
  EXPECT_EQ(ada->newest(), before + 1);
  const std::vector<std::string> members = member_names(*ada->keeper->known());
  EXPECT_EQ(std::count(members.begin(), members.end(), "pend"), 1);

  // And refuses the other, which never was in the rules: no version for it.
  auto refused = run(
      desktop::admit_or_refuse_waiting_device(ada->asker(), {"cam", cam->id(), cam_waits}, false));
  ASSERT_TRUE(refused) << failure_of(refused);
  EXPECT_EQ(*refused, "cam was refused");
  // Still the version that admitted `pend`: the refusal has added none.
  EXPECT_EQ(ada->newest(), before + 1);
}

// The Machines page's card knows a waiting device only by its name and key: its "Approve"
// finds the device's entry in the signed rules and signs it in.
TEST_F(MachineActionsTest, ThePagesApprovalOfADeviceWaitingInSignedRulesSignsItIn) {
  MeshDevice* ada =
      join_device(command({"network", "create", "cards", "--admin", "ada@example.com"}).value(),
                  device_info("laptop"));
  ASSERT_NE(ada, nullptr);
  auto approving =
      run(mesh::change_settings_as_admin({.approve_devices = true}, ada->asker(), 20s));
  ASSERT_TRUE(approving && approving->approve_devices) << failure_of(approving);
  TestDevice* pend =
      enrolled(command({"key", "create", "cards", "--reusable"}).value(), device_info("pend"));
  ASSERT_TRUE(pend);
  ASSERT_NO_FATAL_FAILURE(sign_rules("cards", *ada));
  ASSERT_TRUE(run(mesh::ensure_rules_current(ada->asker(), 20s)));
  const std::uint64_t before = ada->newest();
  // The page is given a way to get an asker, not a finished one, so the lambda is a coroutine that
  // makes it when awaited. It copies the pointer, not the device.
  const desktop::RulesAskerMaker asker =
      [ada]() -> asio::awaitable<base::Result<mesh::RulesAsker>> {
    co_return ada->asker();
  };

  // The third field is empty although the rules are signed, unlike in the direct calls above that
  // pass the entry along, so the entry has to be found from the id.
  auto approved = run(desktop::answer_waiting_device(
      asker, desktop::WaitingDevice{"pend", pend->id(), std::nullopt}, true));
  ASSERT_TRUE(approved) << failure_of(approved);
  EXPECT_EQ(
      *approved,
      "pend is approved. To reach that computer, choose \u201cAdd this computer\u201d on it.");
  // One more version shows that the approval was signed into the rules and not merely accepted by
  // the control plane.
  EXPECT_EQ(ada->newest(), before + 1);
  const std::vector<std::string> members = member_names(*ada->keeper->known());
  EXPECT_EQ(std::count(members.begin(), members.end(), "pend"), 1);
}

} // namespace
} // namespace quorvel::control::e2e
