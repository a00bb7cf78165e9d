// What a machine offers, told to a running control plane as the agent's offer tasks tell it:
// the networks and the exit it offers, and what an admin refused of them.

#include "control_plane_fixture.h"

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/control_client/subnet_requests.h"

#include "quorvel/proto/network_text.h"

namespace quorvel::control::e2e {
namespace {

using proto::SubnetReply;
using proto::SubnetRequest;

class MachineOffersTest : public MembersTest {
protected:
  base::Result<SubnetReply> ask(const Member& member, SubnetRequest request) {
    return run(mesh::ask_subnet_service(member.node, member.control, std::move(request)));
  }
};

TEST_F(MachineOffersTest, TheAnswersSayWhatAnAdminRefused) {
  const std::optional<std::string> admin_ticket =
      command({"network", "create", "home", "--admin", "ada@example.com"});
  ASSERT_TRUE(admin_ticket);
  Member* admin = joined(*admin_ticket, "laptop");
  ASSERT_NE(admin, nullptr);
  const std::optional<std::string> machine_ticket = command({"key", "create", "home", "--agent"});
  ASSERT_TRUE(machine_ticket);
  Member* machine = joined(*machine_ticket, "nas");
  ASSERT_NE(machine, nullptr);
  const proto::Subnet office = proto::parse_network_text("192.168.1.0/24").value();

  auto offered = ask(*machine, {SubnetRequest::Offer{{office}}});
  ASSERT_TRUE(offered) << offered.error().chain_text();
  EXPECT_EQ(*offered, (SubnetReply{SubnetReply::Offered{}}));
  auto exit = ask(*machine, {SubnetRequest::OfferExit{true}});
  ASSERT_TRUE(exit) << exit.error().chain_text();
  EXPECT_EQ(*exit, (SubnetReply{SubnetReply::ExitOffered{false}}));

  ASSERT_TRUE(ask(*admin, {SubnetRequest::Refuse{machine->key->id(), office}}));
  ASSERT_TRUE(ask(*admin, {SubnetRequest::RefuseExit{machine->key->id()}}));
  // The flag of the exit's answer is the admin's refusal.
  auto again = ask(*machine, {SubnetRequest::Offer{{office}}});
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_EQ(*again, (SubnetReply{SubnetReply::Offered{{office}}}));
  auto exit_again = ask(*machine, {SubnetRequest::OfferExit{true}});
  ASSERT_TRUE(exit_again) << exit_again.error().chain_text();
  EXPECT_EQ(*exit_again, (SubnetReply{SubnetReply::ExitOffered{true}}));

  // A device that is no machine is refused by the control plane itself.
  auto from_laptop = ask(*admin, {SubnetRequest::OfferExit{true}});
  ASSERT_FALSE(from_laptop);
  EXPECT_NE(mesh::control_refusal(from_laptop.error()), nullptr);
}

} // namespace
} // namespace quorvel::control::e2e
