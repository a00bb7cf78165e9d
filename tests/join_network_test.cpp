// Joining a running `quorvel_control run` as the app does: the control plane's answer to a
// join ticket or to a control plane ID with a join key, finished into `control.toml`; a device
// that waits for approval, and a ticket whose pinned rules the network does not have.

#include "control_plane_fixture.h"

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/client/rules_invite.h"
#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/rules/client/signed_rules_on.h"
#include "quorvel/mesh/rules/client/trust_control_client.h"
#include "quorvel/mesh/rules/rules_join.h"

#include <functional>
#include <optional>

namespace quorvel::control::e2e {
namespace {

class JoinNetworkTest : public MembersTest {
protected:
  // Adds Bo, a member, to `admin`'s network and gives the ticket of a join key that `admin`
  // asks for a computer of his; none when a step failed (the test has failed then).
  std::optional<proto::JoinTicket> ticket_for_bo(const Member& admin, bool reusable) {
    auto bo = run(mesh::request_once(
        admin.node, admin.control, Member::LIMIT,
        Request{Request::AddUser{"bo@example.com", "Bo", proto::MemberRole::Member, 600}}));
    if (!bo || !std::holds_alternative<Reply::UserAdded>(bo->value)) {
      ADD_FAILURE() << "adding Bo: " << (bo ? describe(*bo) : bo.error().chain_text());
      return std::nullopt;
    }
    auto key = run(mesh::ask_control_for_join_key(
        admin.target(), Request::CreateJoinKey{proto::DeviceKind::Client, proto::MemberRole::Member,
                                               reusable, 600, "bo@example.com"}));
    if (!key) {
      ADD_FAILURE() << "a key for Bo: " << key.error().chain_text();
      return std::nullopt;
    }
    proto::JoinTicket ticket;
    ticket.control = admin.control.id;
    ticket.control_addrs = admin.control.addrs;
    ticket.key = key->key;
    return ticket;
  }
};

TEST_F(JoinNetworkTest, ATicketOrAnIdWithAJoinKeyMakesTheDeviceAMember) {
  Member* laptop = joined_network_with_admin_laptop("join-office");
  ASSERT_NE(laptop, nullptr);
  EXPECT_EQ(laptop->device.id, laptop->node.endpoint.id());
  EXPECT_EQ(laptop->device.name, "laptop");
  EXPECT_EQ(laptop->device.kind, proto::DeviceKind::Client);
  auto membership = mesh::load_control_toml(laptop->state);
  ASSERT_TRUE(membership && *membership);
  EXPECT_EQ((*membership)->control, laptop->control.id.to_string());
  // The control plane names the network by its id.
  EXPECT_EQ((*membership)->network, network_id("join-office"));
  EXPECT_EQ((*membership)->name, "laptop");
  EXPECT_EQ((*membership)->control_addrs, laptop->control.addrs);
  EXPECT_FALSE((*membership)->own_routes);
  // The network's rules are not signed: nothing to keep.
  EXPECT_FALSE(laptop->keeper->state()->holds_anything());

  // A machine's key typed after the control plane's ID.
  const std::optional<std::string> machine_ticket =
      command({"key", "create", "join-office", "--agent"});
  ASSERT_TRUE(machine_ticket);
  auto parts = mesh::decode_join_ticket(*machine_ticket);
  ASSERT_TRUE(parts) << parts.error().chain_text();
  auto typed = mesh::parse_join_key_text(parts->control.to_string(), "  " + parts->key + "\n");
  ASSERT_TRUE(typed) << typed.error().chain_text();
  // The node knows where the control plane is from its own start.
  Member* nas = new_member(*parts);
  ASSERT_NE(nas, nullptr);
  auto device = join(*nas, *typed, "nas");
  ASSERT_TRUE(device) << device.error().chain_text();
  EXPECT_EQ(device->kind, proto::DeviceKind::Agent);
  membership = mesh::load_control_toml(nas->state);
  ASSERT_TRUE(membership && *membership);
  EXPECT_EQ((*membership)->name, "nas");
  EXPECT_TRUE((*membership)->control_addrs.relays.empty() &&
              (*membership)->control_addrs.direct.empty());

  // A key that the control plane does not know is its refusal, and nothing is written.
  Member* stranger = new_member(*parts);
  ASSERT_NE(stranger, nullptr);
  proto::JoinTicket unknown = *typed;
  unknown.key = "qvk-000000000000000000000000000000000000000000000000";
  auto refused = join(*stranger, unknown, "box");
  ASSERT_FALSE(refused);
  EXPECT_NE(mesh::control_refusal(refused.error()), nullptr) << refused.error().chain_text();
  EXPECT_FALSE(std::filesystem::exists(stranger->state / mesh::MEMBERSHIP_FILE));
}

TEST_F(JoinNetworkTest, InANetworkThatApprovesDevicesAPersonsNewDeviceIsAMemberThatWaits) {
  const std::optional<std::string> ticket =
      command({"network", "create", "join-approved", "--admin", "ada@example.com"});
  ASSERT_TRUE(ticket);
  Member* laptop = joined(*ticket, "laptop");
  ASSERT_NE(laptop, nullptr);
  proto::SettingsChange approving;
  approving.approve_devices = true;
  auto changed = run(mesh::change_network_settings(laptop->target(), approving));
  ASSERT_TRUE(changed) << changed.error().chain_text();

  // A key that several of Bo's devices may use lets none of them in unseen.
  const std::optional<proto::JoinTicket> typed = ticket_for_bo(*laptop, true);
  ASSERT_TRUE(typed);
  Member* desk = new_member(*typed);
  ASSERT_NE(desk, nullptr);
  auto device = join(*desk, *typed, "desk");
  ASSERT_TRUE(device) << device.error().chain_text();
  EXPECT_EQ(device->status, proto::DeviceStatus::Pending);
  // It is a member already, and follows its network while it waits.
  auto membership = mesh::load_control_toml(desk->state);
  ASSERT_TRUE(membership && *membership);
  EXPECT_EQ((*membership)->network, network_id("join-approved"));
}

TEST_F(JoinNetworkTest, ATicketPinningOtherRulesThanTheNetworksIsTakenBackWhole) {
  const std::optional<std::string> ticket =
      command({"network", "create", "join-pinned", "--admin", "ada@example.com"});
  ASSERT_TRUE(ticket);
  Member* laptop = joined(*ticket, "laptop");
  ASSERT_NE(laptop, nullptr);
  auto on = run(mesh::turn_on_signed_rules(laptop->asker(), Member::LIMIT, std::nullopt));
  ASSERT_TRUE(on) << on.error().chain_text();

  // The admin's device invites a machine; the ticket pins the version with the invitation.
  mesh::TrustControlClient client(laptop->asker());
  const mesh::SigningKeys keys = mesh::device_signing_keys(*laptop->key).value();
  const mesh::InviteRequest invite{std::nullopt, proto::DeviceKind::Agent,
                                   proto::MemberRole::Member, true, 600};
  auto issued = run(mesh::create_invite_in_rules(
      invite, Member::LIMIT,
      mesh::InviteSession{*laptop->keeper, keys, client, base::SystemClock::instance()}));
  ASSERT_TRUE(issued) << issued.error().chain_text();
  ASSERT_TRUE(issued->ticket.trust);

  // A ticket whose pinned version is not the one the network has: the versions the control
  // plane gives cannot be kept, so the join is undone and no membership stays.
  proto::JoinTicket wrong = issued->ticket;
  wrong.trust->head[0] ^= 1;
  Member* stranger = new_member(wrong);
  ASSERT_NE(stranger, nullptr);
  auto refused = join(*stranger, wrong, "box");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(mesh::is_wrong_rules(refused.error())) << refused.error().chain_text();
  EXPECT_FALSE(std::filesystem::exists(stranger->state / mesh::MEMBERSHIP_FILE));
  EXPECT_FALSE(stranger->keeper->state()->known);

  // The ticket as it was made lets the machine in with the rules it pins.
  Member* nas = new_member(issued->ticket);
  ASSERT_NE(nas, nullptr);
  auto device = join(*nas, issued->ticket, "nas");
  ASSERT_TRUE(device) << device.error().chain_text();
  ASSERT_NE(nas->keeper->known(), nullptr);
  EXPECT_EQ(nas->keeper->known()->newest_number(), issued->ticket.trust->number);
}

TEST_F(JoinNetworkTest, AMembersComputerLetsInAnotherOfItsOwnWithAPassThatTheRulesTakeIn) {
  Member* laptop = joined_network_with_admin_laptop("join-pass");
  ASSERT_NE(laptop, nullptr);
  // Bo, a member, and his computer are in the network before its rules are signed.
  const std::optional<proto::JoinTicket> typed = ticket_for_bo(*laptop, false);
  ASSERT_TRUE(typed);
  Member* bo_pc = new_member(*typed);
  ASSERT_NE(bo_pc, nullptr);
  auto pc = join(*bo_pc, *typed, "bo-pc");
  ASSERT_TRUE(pc) << pc.error().chain_text();

  auto on = run(mesh::turn_on_signed_rules(laptop->asker(), Member::LIMIT, std::nullopt));
  ASSERT_TRUE(on) << on.error().chain_text();
  auto pc_rules = run(mesh::sync_rules_with_control(bo_pc->asker(), Member::LIMIT));
  ASSERT_TRUE(pc_rules) << pc_rules.error().chain_text();

  // Bo's computer signs no rules: its ticket carries the control plane's join key and a pass
  // of its own for the version it keeps; no version is made.
  mesh::TrustControlClient client(bo_pc->asker());
  const mesh::SigningKeys keys = mesh::device_signing_keys(*bo_pc->key).value();
  const mesh::InviteRequest invite{std::nullopt, proto::DeviceKind::Client,
                                   proto::MemberRole::Member, false, 600};
  auto issued = run(mesh::create_invite_in_rules(
      invite, Member::LIMIT,
      mesh::InviteSession{*bo_pc->keeper, keys, client, base::SystemClock::instance()}));
  ASSERT_TRUE(issued) << issued.error().chain_text();
  const proto::JoinTicket& ticket = issued->ticket;
  ASSERT_TRUE(ticket.trust && ticket.trust->pass);
  EXPECT_EQ(ticket.trust->pass->by, bo_pc->node.endpoint.id());
  EXPECT_EQ(ticket.trust->number, 1u);
  EXPECT_FALSE(ticket.key.empty());

  // Bo's tablet joins with it and keeps the version the ticket pins; the rules count it as
  // Bo's, through the pass.
  Member* tablet = new_member(ticket);
  ASSERT_NE(tablet, nullptr);
  auto joined_tablet = join(*tablet, ticket, "bo-tablet");
  ASSERT_TRUE(joined_tablet) << joined_tablet.error().chain_text();
  const std::shared_ptr<const mesh::Known> tablet_rules = tablet->keeper->known();
  ASSERT_NE(tablet_rules, nullptr);
  EXPECT_EQ(tablet_rules->newest_number(), 1u);
  const auto owner_of = [](const mesh::Known& rules, const crypto::EndpointId& id,
                           const std::vector<mesh::Member>& members) {
    std::optional<std::string> owner;
    for (const mesh::Member& member : members) {
      if (member.id == id && member.owner && rules.directory) {
        for (const auto& entry : rules.directory->people) {
          if (entry.number == *member.owner) {
            owner = entry.email;
          }
        }
      }
    }
    return owner;
  };
  auto admin_rules = run(mesh::sync_rules_with_control(laptop->asker(), Member::LIMIT));
  ASSERT_TRUE(admin_rules) << admin_rules.error().chain_text();
  EXPECT_EQ(owner_of(**admin_rules, tablet->node.endpoint.id(),
                     mesh::sort_claims_into_members(**admin_rules, base::unix_time_ms())),
            std::optional<std::string>("bo@example.com"));

  // The admin's next version writes it into the rules themselves.
  std::function<base::Result<bool>(mesh::RulesDraft&)> nothing_more = [](mesh::RulesDraft&) {
    return base::Result<bool>(true);
  };
  auto next = run(mesh::run_signed_change(laptop->asker(), Member::LIMIT, nothing_more));
  ASSERT_TRUE(next) << next.error().chain_text();
  const std::shared_ptr<const mesh::Known> second = laptop->keeper->known();
  ASSERT_EQ(second->newest_number(), 2u);
  EXPECT_EQ(owner_of(*second, tablet->node.endpoint.id(), second->document.devices),
            std::optional<std::string>("bo@example.com"));
}

} // namespace
} // namespace quorvel::control::e2e
