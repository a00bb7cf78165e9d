// The Machines page in the app's real window as an admin's device uses it against a running
// `quorvel_control run`: a ticket made in the add-machine dialog and copied from its command
// joins four `quorveld run` agents, one of which stops; five more turn the cards into the sorted
// list; then one machine's details: its keep-awake row, a connection check, its tags and its
// removal.

#include "admin_window_fixture.h"

#include <string>

namespace quorvel::control::e2e {
namespace {

TEST_F(MachinesPeopleWindow, AnAdminAddsMachinesWithATicketTagsOneAndRemovesIt) {
  ASSERT_TRUE(admin_app_on_new_network("window-machines", desktop::Page::Machines));
  // The admin's device: the empty page offers both ways of adding a machine.
  ASSERT_TRUE(shows("No machines yet")) << app_->output();
  ASSERT_TRUE(shows("Start with this computer, or add another one.")) << texts_text();

  // One ticket for several machines, made in the dialog, its command copied.
  ASSERT_TRUE(click("Add another machine"));
  ASSERT_TRUE(shows("Add a machine"));
  ASSERT_TRUE(click("Use the same ticket for several machines"));
  ASSERT_TRUE(click("Create ticket"));
  ASSERT_TRUE(shows("&& quorveld service install")) << texts_text();
  save_picture("add-machine-ticket");
  ASSERT_TRUE(click_right_of("quorveld join")) << labels_text();

  std::optional<std::string> ticket;
  ASSERT_TRUE(shows("Done"));
  for (int look = 0; look < 100 && !ticket; ++look) {
    const std::optional<std::string> pasted = clipboard();
    ticket = pasted ? ticket_in(*pasted) : std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ticket) << clipboard().value_or("nothing on the clipboard");
  ASSERT_TRUE(click("Done"));

  // Four machines join with it; the page shows them as cards, and one that stops goes offline.
  std::vector<Machine*> machines;
  for (const char* name : {"alpha", "bravo", "charlie", "delta"}) {
    Machine* machine = machine_joined_with(*ticket, name);
    ASSERT_NE(machine, nullptr);
    machines.push_back(machine);
  }
  ASSERT_TRUE(shows("4 of 4 online")) << texts_text();
  save_picture("cards");
  ASSERT_EQ(machines[3]->agent->stop(), std::optional<int>(0));
  EXPECT_TRUE(shows("3 of 4 online")) << texts_text();

  // A fifth machine: one of five stopped.
  ASSERT_NE(machine_joined_with(*ticket, "echo"), nullptr);
  EXPECT_TRUE(shows("4 of 5 online")) << texts_text();

  // Four more: nine machines are one list, the online ones first.
  for (const char* name : {"foxtrot", "golf", "hotel", "india"}) {
    ASSERT_NE(machine_joined_with(*ticket, name), nullptr);
  }
  ASSERT_TRUE(shows("8 of 9 online")) << texts_text();
  save_picture("list");

  // A machine's details: keep-awake, a check of the connection (direct, on this computer's
  // network), tags saved with their toast and pills, and its removal, after which it leaves the
  // page.
  ASSERT_TRUE(click_starting("alpha"));
  ASSERT_TRUE(shows("Keep this machine awake")) << texts_text();
  ASSERT_TRUE(click("Check the connection"));
  EXPECT_TRUE(shows("direct")) << texts_text();
  ASSERT_TRUE(click_text("prod, eu"));
  ASSERT_TRUE(type("prod, eu"));
  ASSERT_TRUE(click("Save tags"));
  EXPECT_TRUE(shows("Tags of alpha saved")) << texts_text();
  EXPECT_TRUE(shows("Tags: eu, prod")) << texts_text();
  save_picture("details");
  ASSERT_TRUE(click("Remove machine"));
  ASSERT_TRUE(click("Yes, remove it"));
  // It leaves the page; the app goes on (the removal outlives the frame that started it).
  EXPECT_TRUE(shows("7 of 8 online")) << app_->output();
  EXPECT_TRUE(stops_showing("Yes, remove it")) << texts_text();

  // The header's logs button opens this app's logs on this computer.
  ASSERT_TRUE(click_right_of("Add machine"));
  EXPECT_TRUE(shows("Logs of this computer")) << texts_text();
  save_picture("logs-this-app");
  ASSERT_TRUE(click("Close"));
  EXPECT_TRUE(stops_showing("Logs of this computer")) << texts_text();
}

} // namespace
} // namespace quorvel::control::e2e
