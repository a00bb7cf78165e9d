// The People page in the app's real window as an admin's device uses it against a running
// `quorvel_control run`: an invite made in the invite dialog and copied with its instructions
// brings in a second device as its person, who is made an admin and then removed.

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
  ASSERT_TRUE(shows("1 person with 1 device")) << app_->output() << texts_text();
  ASSERT_TRUE(shows("is the only one here.")) << texts_text();

  // The invite: its dialog takes the address first, then the name.
  ASSERT_TRUE(click("Invite person"));
  ASSERT_TRUE(shows("Invite a person"));
  ASSERT_TRUE(type("bob@example.com"));
  ASSERT_TRUE(press("Tab"));
  ASSERT_TRUE(type("Bob"));
  ASSERT_TRUE(click("Create invite"));
  ASSERT_TRUE(shows("Send this invite")) << texts_text();
  ASSERT_TRUE(shows("Send it to Bob privately: whoever uses it first joins window-people as "
                    "them. It works once, within 7 days."))
      << texts_text();
  save_picture("invite-created");
  ASSERT_TRUE(click("Copy invite with instructions"));
  std::optional<std::string> invite;
  std::string pasted;
  for (int look = 0; look < 100 && !invite; ++look) {
    pasted = clipboard().value_or("");
    invite = invite_in(pasted);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(invite) << pasted;
  EXPECT_TRUE(pasted.starts_with("You are invited to window-people on Quorvel.\n")) << pasted;
  EXPECT_TRUE(invite->starts_with("qvj")) << *invite;
  ASSERT_TRUE(click("Done"));
  ASSERT_TRUE(stops_showing("Send this invite"));

  // Bob's computer joins with the invite and is his one device.
  ASSERT_NE(joined(*invite, "bob-pc"), nullptr);
  ASSERT_TRUE(shows("2 people with 2 devices")) << texts_text();
  ASSERT_TRUE(shows("bob-pc")) << texts_text();
  save_picture("people");

  // His menu: made an admin, with the page's question first.
  ASSERT_TRUE(click_right_of("bob@example.com"));
  ASSERT_TRUE(click("Make admin"));
  ASSERT_TRUE(shows("Make Bob an admin?")) << texts_text();
  ASSERT_TRUE(click("Make admin"));
  ASSERT_TRUE(shows("Bob is now an admin")) << texts_text();
  ASSERT_TRUE(stops_showing("Make Bob an admin?"));
  // The list is fetched again: both are admins now.
  ASSERT_TRUE(paints_alone("Admin", 2)) << texts_text();
  ASSERT_TRUE(paints_alone("Member", 0)) << texts_text();

  // Removed, with his device.
  ASSERT_TRUE(click_right_of("bob@example.com"));
  ASSERT_TRUE(click("Remove person"));
  ASSERT_TRUE(shows("Remove Bob?")) << texts_text();
  ASSERT_TRUE(shows("This device loses access at once, and open terminals end:")) << texts_text();
  save_picture("confirm-remove-person");
  ASSERT_TRUE(click("Remove person"));
  ASSERT_TRUE(shows("Bob removed")) << texts_text();
  ASSERT_TRUE(stops_showing("bob@example.com")) << texts_text();
  ASSERT_TRUE(shows("1 person with 1 device")) << texts_text();
}

} // namespace
} // namespace quorvel::control::e2e
