// The People page in the app's real window as an admin's device uses it against a running
// `quorvel_control run`: an invite made in the invite dialog and copied with its instructions
// brings in a second app, which joins with it through its own join screen as its person, who is
// made an admin and then removed.

#include "admin_window_fixture.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace quorvel::control::e2e {
namespace {

TEST_F(MachinesPeopleWindow, PeopleAnInviteBringsInAPersonWhoIsMadeAnAdminAndRemoved) {
  ASSERT_TRUE(admin_app_on_new_network("window-people", desktop::Page::People));
  ASSERT_TRUE(ada_.shows("1 person with 1 device")) << ada_.output() << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("is the only one here.")) << ada_.texts_text();

  // The invite: its dialog takes the address first, then the name.
  ASSERT_TRUE(ada_.click("Invite person"));
  ASSERT_TRUE(ada_.shows("Invite a person"));
  ASSERT_TRUE(ada_.type("bob@example.com"));
  ASSERT_TRUE(ada_.press("Tab"));
  ASSERT_TRUE(ada_.type("Bob"));
  ASSERT_TRUE(ada_.click("Create invite"));
  ASSERT_TRUE(ada_.shows("Send this invite")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("Send it to Bob privately: whoever uses it first joins window-people as "
                         "them. It works once, within 7 days."))
      << ada_.texts_text();
  ada_.save_picture("invite-created");
  ASSERT_TRUE(ada_.click("Copy invite with instructions"));
  std::optional<std::string> invite;
  std::string pasted;
  for (int look = 0; look < 100 && !invite; ++look) {
    pasted = ada_.clipboard().value_or("");
    invite = invite_in(pasted);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(invite) << pasted;
  EXPECT_TRUE(pasted.starts_with("You are invited to window-people on Quorvel.\n")) << pasted;
  EXPECT_TRUE(invite->starts_with("qvj")) << *invite;
  ASSERT_TRUE(ada_.click("Done"));
  ASSERT_TRUE(ada_.stops_showing("Send this invite"));

  // Bob's computer: the app on a fresh state folder, in a window of its own, joins with the
  // invite through its join screen, and is his one device.
  AppWindow bob;
  ASSERT_TRUE(bob.start_screen());
  ASSERT_TRUE(
      bob.start(folder_.path() / "bob-pc", std::nullopt, {{"QUORVEL_DEVICE_NAME", "bob-pc"}}));
  // Where people may sign in with their address, the ticket's field is behind a link.
  const std::optional<std::string_view> welcome =
      bob.shows_one_of({"Invite or sign-in ticket", "I have an invite"});
  ASSERT_TRUE(welcome) << bob.output() << bob.texts_text();
  if (*welcome == "I have an invite") {
    ASSERT_TRUE(bob.click("I have an invite"));
  }
  ASSERT_TRUE(bob.click_text("qvj")) << bob.texts_text();
  ASSERT_TRUE(bob.type(*invite));
  ASSERT_TRUE(bob.click("Join network"));
  ASSERT_TRUE(bob.shows("Machines")) << bob.output() << bob.texts_text();
  ASSERT_TRUE(ada_.shows("2 people with 2 devices")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("bob-pc")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("1 device")) << ada_.texts_text();
  ada_.save_picture("people");
  bob.stop();

  // His menu: made an admin, with the page's question first.
  ASSERT_TRUE(ada_.click_right_of("bob@example.com"));
  ASSERT_TRUE(ada_.click("Make admin"));
  ASSERT_TRUE(ada_.shows("Make Bob an admin?")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Make admin"));
  ASSERT_TRUE(ada_.shows("Bob is now an admin")) << ada_.texts_text();
  ASSERT_TRUE(ada_.stops_showing("Make Bob an admin?"));
  // The list is fetched again: both are admins now.
  ASSERT_TRUE(ada_.paints_alone("Admin", 2)) << ada_.texts_text();
  ASSERT_TRUE(ada_.paints_alone("Member", 0)) << ada_.texts_text();

  // Removed, with his device.
  ASSERT_TRUE(ada_.click_right_of("bob@example.com"));
  ASSERT_TRUE(ada_.click("Remove person"));
  ASSERT_TRUE(ada_.shows("Remove Bob?")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("This device loses access at once, and open terminals end:"))
      << ada_.texts_text();
  ada_.save_picture("confirm-remove-person");
  ASSERT_TRUE(ada_.click("Remove person"));
  ASSERT_TRUE(ada_.shows("Bob removed")) << ada_.texts_text();
  ASSERT_TRUE(ada_.stops_showing("bob@example.com")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("1 person with 1 device")) << ada_.texts_text();
}

} // namespace
} // namespace quorvel::control::e2e
