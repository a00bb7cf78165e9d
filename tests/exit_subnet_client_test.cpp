// An admin's device makes a machine an exit and opens the LAN behind it with the app's own
// clients, against the running control plane: it waits for the machine's offer of the LAN,
// approves the exit, the LAN and a rule for each, each as a signed version of the rules. The
// computer beside the machine then reaches the LAN's web server and the internet through the
// machine; once the exit is taken back the kill switch holds the computer's internet traffic
// while the exit stays chosen, and a refused offer is listed as refused.

#include "computer_machine_fixture.h"

#include "quorvel/mesh/exits/exit_changes.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/subnets/subnet_changes.h"

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

class ExitSubnetClientTest : public ComputerMachineTest {
protected:
  // The rules as the admin's device holds them now.
  static const mesh::Document& rules_of(const Member& admin) {
    return admin.keeper->known()->document;
  }

  // How often the web server at the internet was asked.
  static std::size_t asked_count(Program& server) {
    return occurrences(server.err().text(), "asked from");
  }
};

TEST_F(ExitSubnetClientTest, TheAppsClientsMakeTheMachineAnExitAndOpenItsLanToTheComputer) {
  // Ada's desk, an admin's device of this process as the app is one, joins before the first
  // rules are signed, so that it signs the versions after them.
  Member* desk = nullptr;
  Joined network;
  join_computer_and_machine("exit-and-lan", network, [&](Joined& made) {
    const Reply key =
        ask(*made.admin,
            Request{Request::CreateJoinKey{proto::DeviceKind::Client, proto::MemberRole::Admin,
                                           false, 600, "ada@example.com"}});
    const auto* ticket = std::get_if<Reply::JoinKey>(&key.value);
    ASSERT_TRUE(ticket && ticket->ticket) << describe(key);
    desk = joined(*ticket->ticket, "desk");
    ASSERT_NE(desk, nullptr);
  });
  if (HasFatalFailure()) {
    return;
  }
  Machine* machine = network.machine;
  const mesh::RulesAsker asker = desk->asker();
  const proto::Subnet lan = proto::parse_network_text(LAN).value();
  std::unique_ptr<Program> lan_server = start_web_server(lan_ns_, LAN_SERVER);
  std::unique_ptr<Program> internet_server = start_web_server(internet_ns_, INTERNET_SERVER);

  // The machine's offer of its LAN has reached the control plane.
  auto offered = run(mesh::wait_for_subnet_offer(desk->node, desk->control, machine->id, lan));
  ASSERT_TRUE(offered) << offered.error().chain_text();

  // Its offer to be an exit too, which nobody has refused.
  auto first_offers = run(mesh::ask_exit_offers(desk->node, desk->control, 20s));
  ASSERT_TRUE(first_offers) << first_offers.error().chain_text();
  EXPECT_EQ(first_offers->size(), 1u);
  const auto first_listed =
      std::ranges::find(*first_offers, machine->id, &proto::ExitOffer::machine);
  ASSERT_NE(first_listed, first_offers->end());
  EXPECT_FALSE(first_listed->refused);

  auto approved = run(mesh::run_exit_change(
      asker, mesh::ExitChange{mesh::ExitChange::ApproveOffer{"m", machine->id}}));
  ASSERT_TRUE(approved) << approved.error().chain_text();
  EXPECT_EQ(*approved, "m is an exit now");
  const std::uint64_t exit_version = desk->keeper->known()->newest_number();
  ASSERT_EQ(rules_of(*desk).exits.approved.size(), 1u);
  const mesh::ExitApproval exit = rules_of(*desk).exits.approved.front();
  EXPECT_EQ(exit.machine, machine->id);

  auto lan_approved = run(mesh::add_subnet_signed(asker, machine->id, lan, 20s));
  ASSERT_TRUE(lan_approved) << lan_approved.error().chain_text();
  EXPECT_EQ(lan_approved->machine, machine->id);
  EXPECT_EQ(lan_approved->subnet, lan);
  EXPECT_EQ(rules_of(*desk).subnets.approved, std::vector<mesh::Approval>{*lan_approved});

  const mesh::SubnetRuleSpec lan_rule{
      {proto::Selector::Device{network.computer}}, lan, {{WEB_PORT, WEB_PORT}}};
  auto ruled = run(mesh::add_subnet_rule_signed(asker, lan_rule, 20s));
  ASSERT_TRUE(ruled) << ruled.error().chain_text();
  EXPECT_EQ(ruled->spec.to, lan);
  EXPECT_EQ(ruled->spec.ports, lan_rule.ports);

  auto exit_ruled = run(
      mesh::run_signed_draft_change(asker, 20s, [&](mesh::RulesDraft& draft) -> base::Result<void> {
        auto rule = mesh::add_exit_rule_to_draft(
            draft, {{proto::Selector::Device{network.computer}}, {proto::Selector::Device{"m"}}});
        if (!rule) {
          return std::move(rule.error());
        }
        return base::ok();
      }));
  ASSERT_TRUE(exit_ruled) << exit_ruled.error().chain_text();
  EXPECT_TRUE(*exit_ruled);
  // Each change a version of its own, which the control plane keeps.
  auto from_plane = run(mesh::sync_rules_with_control(asker, 20s));
  ASSERT_TRUE(from_plane) << from_plane.error().chain_text();
  EXPECT_EQ((*from_plane)->newest_number(), exit_version + 3);
  EXPECT_EQ((*from_plane)->newest().by, desk->key->id());
  EXPECT_EQ((*from_plane)->document.exits.rules.size(), 1u);
  EXPECT_EQ((*from_plane)->document.subnets.rules.size(), 1u);

  // The computer takes the LAN and the machine as its exit: the LAN's web server and the
  // internet's see it come from the machine.
  ASSERT_TRUE(ask_service(PipeRequest{PipeRequest::SetSubnets{true}}));
  ASSERT_TRUE(ask_service(PipeRequest{PipeRequest::SetExit{"m"}}));
  const ip::ExitReport through = exit_report_when([](const ip::ExitReport& report) {
    return report.through == std::optional<std::string>("m") && report.exit_on;
  });
  EXPECT_EQ(through.choice, "m");
  EXPECT_EQ(through.through, std::optional<std::string>("m")) << network.service->err().text();
  EXPECT_EQ(through.exits, std::vector<std::string>{"m"});
  EXPECT_TRUE(through.exit_on && through.kill_switch_on);
  EXPECT_EQ(through.problem, std::nullopt);
  EXPECT_EQ(fetch_until(LAN_SERVER, MACHINE_ON_LAN), MACHINE_ON_LAN)
      << network.service->err().text() << machine->agent->log();
  EXPECT_EQ(fetch_until(INTERNET_SERVER, MACHINE_ON_INTERNET), MACHINE_ON_INTERNET)
      << network.service->err().text() << machine->agent->log();

  // Taken back, the machine is no exit any more: the computer keeps it chosen, and its kill
  // switch holds the internet traffic, none of which leaves its own way. The LAN stays open.
  auto taken_back =
      run(mesh::run_exit_change(asker, mesh::ExitChange{mesh::ExitChange::TakeBack{exit.id, "m"}}));
  ASSERT_TRUE(taken_back) << taken_back.error().chain_text();
  EXPECT_EQ(*taken_back, "m is not an exit any more");
  EXPECT_TRUE(rules_of(*desk).exits.approved.empty());
  const std::string not_allowed =
      "no rule lets this device leave through m, or an admin has not approved it; internet "
      "traffic stops until you choose another exit or turn it off";
  const ip::ExitReport held = exit_report_when([&](const ip::ExitReport& report) {
    return report.problem == std::optional<std::string>(not_allowed);
  });
  EXPECT_EQ(held.problem, std::optional<std::string>(not_allowed)) << network.service->err().text();
  EXPECT_EQ(held.choice, "m");
  EXPECT_EQ(held.through, std::nullopt);
  EXPECT_TRUE(held.exits.empty());
  EXPECT_TRUE(held.kill_switch_on);
  const std::size_t asked_before = asked_count(*internet_server);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(fetch_from_computer(INTERNET_SERVER, 3s), "");
  }
  EXPECT_EQ(asked_count(*internet_server), asked_before) << internet_server->err().text();
  EXPECT_EQ(fetch_until(LAN_SERVER, MACHINE_ON_LAN), MACHINE_ON_LAN);

  // Refused, the machine's offer is still listed, as refused.
  auto refused = run(mesh::run_exit_change(
      asker, mesh::ExitChange{mesh::ExitChange::RefuseOffer{"m", machine->id}}));
  ASSERT_TRUE(refused) << refused.error().chain_text();
  EXPECT_EQ(*refused, "m is refused as an exit");
  auto offers = run(mesh::ask_exit_offers(desk->node, desk->control, 20s));
  ASSERT_TRUE(offers) << offers.error().chain_text();
  const auto listed = std::ranges::find(*offers, machine->id, &proto::ExitOffer::machine);
  ASSERT_NE(listed, offers->end());
  EXPECT_TRUE(listed->refused);

  // The exit off again gives the computer its own way back.
  ASSERT_TRUE(ask_service(PipeRequest{PipeRequest::SetExit{"off"}}));
  EXPECT_EQ(fetch_until(INTERNET_SERVER, COMPUTER_ON_INTERNET), COMPUTER_ON_INTERNET);
  network.service->signal(SIGINT);
  EXPECT_EQ(network.service->wait_at_most(PROGRAM_LIMIT), std::optional<int>(0))
      << network.service->err().text();
  network.helper->signal(SIGTERM);
  EXPECT_EQ(network.helper->wait_at_most(PROGRAM_LIMIT), std::optional<int>(0))
      << network.helper->err().text();
}

} // namespace
} // namespace quorvel::control::e2e
