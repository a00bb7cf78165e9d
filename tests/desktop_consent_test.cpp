// The ticket that the app makes for the command-line tool once the person allowed it, against
// a running `quorvel_control run`: made in the app's own membership, it lets a new device join
// with the rights of the app's device's owner.

#include "desktop_app_fixture.h"

#include "quorvel/desktop/app/app.h"
#include "quorvel/desktop/app/app_services.h"
#include "quorvel/desktop/command_line/command_line_consent.h"
#include "quorvel/desktop/testing/headless_ui.h"

namespace quorvel::control::e2e {
namespace {

class DesktopConsentTest : public DesktopAppTest<MembersTest> {};

TEST_F(DesktopConsentTest, TheToolsTicketIsMadeInTheAppsNetworkAndADeviceJoinsWithIt) {
  Member* laptop = joined_network_with_admin_laptop("command-line");
  ASSERT_NE(laptop, nullptr);
  const desktop::CreateInvite create = desktop::session_invite_maker(
      std::make_shared<desktop::NodeSlot>(laptop->node), laptop->key, laptop->state,
      Member::keeper_files(), base::SystemClock::instance());
  const desktop::InviteTerms terms{.person = "ada@example.com", .role = proto::MemberRole::Admin};
  base::Result<std::string> ticket = run(desktop::make_command_line_ticket(terms, create));
  ASSERT_TRUE(ticket) << ticket.error().chain_text();
  EXPECT_TRUE(ticket->starts_with("qvj")) << *ticket;

  Member* tool = joined(*ticket, "laptop-cli");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->device.user, std::optional<std::string>("ada@example.com"));
  EXPECT_EQ(tool->device.role, proto::MemberRole::Admin);

  // Outside a network the app makes no ticket, and says why.
  base::testing::TempFolder elsewhere;
  const desktop::CreateInvite outside = desktop::session_invite_maker(
      std::make_shared<desktop::NodeSlot>(laptop->node), laptop->key, elsewhere.path(),
      Member::keeper_files(), base::SystemClock::instance());
  base::Result<std::string> none = run(desktop::make_command_line_ticket(terms, outside));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().chain_text().find("this device belongs to no network"), std::string::npos)
      << none.error().chain_text();
}

TEST_F(DesktopConsentTest, TheAppAsksThePersonAndAllowHandsTheToolAJoinTicket) {
  Member* laptop = joined_network_with_admin_laptop("consent");
  ASSERT_NE(laptop, nullptr);
  desktop::testing::HeadlessUi ui({1280, 800});
  std::unique_ptr<desktop::App> app = app_of(*laptop);
  ASSERT_TRUE(frames_until(*app, ui, [&] {
    const desktop::SessionState& session = app->state().session;
    return session.phase.is_connected() && session.this_device;
  }));

  // The tool's polls wait while the dialog asks the person.
  desktop::CommandLineConsent& consent = *app->services().consent();
  EXPECT_EQ(consent.answer_command_line().text, "wait");
  std::optional<desktop::testing::DrawnText> allow;
  ASSERT_TRUE(frames_until(*app, ui, [&] {
    allow = ui.find_text("Allow");
    return ui.find_text("Let the command line use your network?") && allow;
  }));
  EXPECT_EQ(consent.answer_command_line().text, "wait");
  ui.click({allow->min.x + 2, allow->min.y + 2}, [&] { app->draw_frame(); });

  std::string answer;
  ASSERT_TRUE(frames_until(*app, ui, [&] {
    answer = consent.answer_command_line().text;
    return answer != "wait";
  }));
  ASSERT_TRUE(answer.starts_with("ticket qvj")) << answer;
  app.reset();

  Member* tool = joined(answer.substr(7), "laptop-cli");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->device.user, std::optional<std::string>("ada@example.com"));
}

} // namespace
} // namespace quorvel::control::e2e
