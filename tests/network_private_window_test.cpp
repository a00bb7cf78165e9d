// The This computer tab's private network card in the app's real window, against the
// computer's own `quorvel_network` in the namespaces of the computer and the machine: the app
// runs as an admin's device of the network in a mount namespace whose /run/quorvel holds the
// service's pipe, so it asks that service as it asks the one of an installed computer. The names
// and subnets switches and the exit picker are driven in the window, and the service's own
// answers on its pipe show the changes.

#include "computer_app_window_fixture.h"

#include "quorvel/mesh/exits/exit_changes.h"
#include "quorvel/mesh/rules/client/signed_change.h"
#include "quorvel/mesh/subnets/subnet_changes.h"

#include "quorvel/proto/network_text.h"

#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

class PrivateNetworkOfComputer : public ComputerAppWindowTest {};

TEST_F(PrivateNetworkOfComputer, TheNamesSubnetsAndExitChoicesChangeTheComputersService) {
  Joined network;
  Member* desk = join_with_app_device("window-private-network", network);
  if (desk == nullptr) {
    return;
  }
  // The machine becomes an exit the computer may use.
  const mesh::RulesAsker asker = desk->asker();
  // The machine's offers have reached the control plane.
  const proto::Subnet lan = proto::parse_network_text(LAN).value();
  auto offer_seen =
      run(mesh::wait_for_subnet_offer(desk->node, desk->control, network.machine->id, lan));
  ASSERT_TRUE(offer_seen) << offer_seen.error().chain_text();
  bool exit_offered = false;
  for (int look = 0; look < 100 && !exit_offered; ++look) {
    auto offers = run(mesh::ask_exit_offers(desk->node, desk->control, 20s));
    exit_offered = offers && std::ranges::find(*offers, network.machine->id,
                                               &proto::ExitOffer::machine) != offers->end();
    if (!exit_offered) {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(exit_offered);
  auto approved = run(mesh::run_exit_change(
      asker, mesh::ExitChange{mesh::ExitChange::ApproveOffer{"m", network.machine->id}}));
  ASSERT_TRUE(approved) << approved.error().chain_text();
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
  const ip::ExitReport offered = exit_report_when(
      [](const ip::ExitReport& report) { return report.exits == std::vector<std::string>{"m"}; });
  ASSERT_EQ(offered.exits, std::vector<std::string>{"m"});

  ASSERT_TRUE(start_app(*desk, desktop::Page::Network));
  ASSERT_TRUE(ada_.shows("On. This computer is " + network.computer + " in"))
      << ada_.texts_text() << network.service->err().text();
  ASSERT_TRUE(ada_.shows("Use the DNS settings of my network")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("Use networks behind my machines")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("Internet through")) << ada_.texts_text();
  ada_.save_picture("private-on");

  // The names switch: the service stops using the network's DNS settings.
  ASSERT_TRUE(ada_.click_text("Use the DNS settings of my network"));
  bool names_off = false;
  for (int look = 0; look < 100 && !names_off; ++look) {
    const auto reply = ask_service(PipeRequest{PipeRequest::Names{}});
    const auto* names = reply ? std::get_if<ip::NamesReport>(&reply->value) : nullptr;
    names_off = names != nullptr && !names->network_names;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(names_off);

  // The subnets switch: the service uses the networks behind the machines.
  ASSERT_TRUE(ada_.click_text("Use networks behind my machines"));
  bool subnets_on = false;
  for (int look = 0; look < 100 && !subnets_on; ++look) {
    const auto reply = ask_service(PipeRequest{PipeRequest::Subnets{}});
    const auto* subnets = reply ? std::get_if<ip::SubnetsReport>(&reply->value) : nullptr;
    subnets_on = subnets != nullptr && subnets->use_subnets;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(subnets_on);

  ASSERT_TRUE(ada_.shows("Internet traffic leaves this computer directly.")) << ada_.texts_text();
  // The choices stay as made, frames and status loads later.
  std::this_thread::sleep_for(3s);
  const auto names_later = ask_service(PipeRequest{PipeRequest::Names{}});
  ASSERT_TRUE(names_later && std::holds_alternative<ip::NamesReport>(names_later->value));
  EXPECT_FALSE(std::get<ip::NamesReport>(names_later->value).network_names);
  const auto subnets_later = ask_service(PipeRequest{PipeRequest::Subnets{}});
  ASSERT_TRUE(subnets_later && std::holds_alternative<ip::SubnetsReport>(subnets_later->value));
  EXPECT_TRUE(std::get<ip::SubnetsReport>(subnets_later->value).use_subnets);
  ada_.save_picture("private-switches");

  // The exit picked in the window's list: the service leaves through the machine, and the card
  // says so once it answered.
  ASSERT_TRUE(ada_.scrolls_to("Directly (no exit)", "Internet through")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_text("Directly (no exit)")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("Any exit that is there")) << ada_.texts_text();
  ada_.save_picture("private-exit-list");
  ASSERT_TRUE(ada_.click_last_text("m")) << ada_.texts_text();
  const ip::ExitReport through = exit_report_when([](const ip::ExitReport& report) {
    return report.through == std::optional<std::string>("m");
  });
  EXPECT_EQ(through.choice, "m") << network.service->err().text();
  EXPECT_EQ(through.through, std::optional<std::string>("m"));
  ASSERT_TRUE(ada_.shows("Internet traffic leaves through m.")) << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("Reach my local network directly")) << ada_.texts_text();
  ada_.save_picture("private-exit");
}

} // namespace
} // namespace quorvel::control::e2e
