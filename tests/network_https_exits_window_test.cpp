// Exits for internet traffic in the app's real window as an admin's device uses them against a
// running `quorvel_control run`: a machine offers to be an exit with `quorveld exit offer`, the
// admin approves it in the machine's panel and adds a rule for exits on the Access page. The
// change is seen elsewhere: a second device of the network keeps rules under which it may leave
// to the internet through that machine.

#include "admin_window_fixture.h"
#include "agent_program.h"

#include "quorvel/mesh/rules/access/exits_and_subnets.h"
#include "quorvel/mesh/rules/client/rules_current.h"
#include "quorvel/mesh/rules/client/signed_rules_on.h"

#include <algorithm>
#include <string>

namespace quorvel::control::e2e {
namespace {

class NetworkExitsWindow : public MachinesPeopleWindow {
protected:
  void SetUp() override {
    MachinesPeopleWindow::SetUp();
    ada_.name_pictures_after("network-pages");
  }
};

TEST_F(NetworkExitsWindow, AnOfferApprovedInTheMachinesPanelAndARuleLetADeviceLeaveThroughIt) {
  // Before the app takes the laptop over: the machine offers to be an exit, a member's desk
  // joins, and the rules are signed, as exits need.
  Machine* nas = nullptr;
  Member* desk = nullptr;
  ASSERT_TRUE(
      admin_app_on_new_network("window-exits", desktop::Page::Machines, [&](Member& laptop) {
        nas = serving_machine("window-exits", "nas");
        const std::optional<std::string> desk_key = command({"key", "create", "window-exits"});
        desk = desk_key ? joined(*desk_key, "desk") : nullptr;
        if (nas == nullptr || desk == nullptr) {
          return false;
        }
        const AgentRan offered = run_agent_command(nas->state, {"exit", "offer"}, "nas");
        if (offered.status != std::optional<int>(0)) {
          ADD_FAILURE() << "quorveld exit offer: " << offered.err;
          return false;
        }
        auto signing = run(mesh::turn_on_signed_rules(laptop.asker(), Member::LIMIT, std::nullopt));
        if (!signing) {
          ADD_FAILURE() << "turning signed rules on: " << signing.error().chain_text();
          return false;
        }
        return true;
      }));

  // The panel loads the offer.
  ASSERT_TRUE(ada_.click_starting("nas")) << ada_.labels_text();
  // The exit row stands below the details table, out of sight until the panel is scrolled.
  ASSERT_TRUE(ada_.scrolls_to("It offers to be an exit, and waits for an answer.", "Machine ID"))
      << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Approve")) << ada_.labels_text();
  EXPECT_TRUE(ada_.shows("nas is an exit now")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("Approved. Nobody can use it before a rule allows it."))
      << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("Take back")) << ada_.texts_text();
  ada_.save_picture("exits-machine");
  ASSERT_TRUE(ada_.press("Escape"));
  ASSERT_TRUE(ada_.stops_showing("Keep this machine awake"));

  // The Access page lists the exit's rules: none yet, then everybody through any exit.
  ASSERT_TRUE(ada_.click("Access")) << ada_.labels_text();
  ASSERT_TRUE(ada_.shows("Internet through exits")) << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("Nobody yet."));
  ASSERT_TRUE(ada_.click("Add a rule for exits")) << ada_.labels_text();
  ASSERT_TRUE(ada_.click_text("A device name, tag:laptop, role:member, user:EMAIL or *"));
  ASSERT_TRUE(ada_.type("*"));
  ASSERT_TRUE(ada_.shows("*")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Add")) << ada_.labels_text();
  EXPECT_TRUE(ada_.shows("Rule added: Everybody may leave through any exit")) << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("Everybody may leave through any exit")) << ada_.texts_text();
  EXPECT_TRUE(ada_.stops_showing("Nobody yet."));
  ada_.save_picture("exits");

  // The second device's rules let it leave through the machine.
  auto current = run(mesh::ensure_rules_current(desk->asker(), 20s));
  ASSERT_TRUE(current && *current) << (current ? "not signed" : current.error().chain_text());
  const std::vector<crypto::EndpointId> users =
      mesh::list_exit_users(**current, nas->id, base::unix_time_ms());
  EXPECT_NE(std::ranges::find(users, desk->key->id()), users.end())
      << "the device may not choose nas as its exit";
}

} // namespace
} // namespace quorvel::control::e2e
