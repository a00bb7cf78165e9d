// The Machines page in the app's real window as an admin's device uses it against a running
// `quorvel_control run`: a ticket made in the add-machine dialog and copied from its command
// joins four `quorveld run` agents, one of which stops; with new devices waiting for a yes, a
// fifth asks to join and is approved from the page; four more turn the cards into the sorted
// list; then one machine's details: its keep-awake row, a connection check, its tags and its
// removal.

#include "admin_window_fixture.h"

#include "quorvel/mesh/rules/client/settings_change.h"

#include <string>

namespace quorvel::control::e2e {
namespace {

TEST_F(MachinesPeopleWindow, AnAdminAddsMachinesWithATicketApprovesOneAndRemovesAnother) {
  ASSERT_TRUE(admin_app_on_new_network("window-machines", desktop::Page::Machines));
  // The admin's device: the empty page offers both ways of adding a machine.
  ASSERT_TRUE(shows("No machines yet")) << app_->output();
  ASSERT_TRUE(shows("Start with this computer, or add another one.")) << texts_text();

  // One ticket for several machines, made in the dialog, its command copied.
  ASSERT_TRUE(click("Add another machine"));
  ASSERT_TRUE(shows("Add a machine"));
  ASSERT_TRUE(click("Use the same ticket for several machines"));
  ASSERT_TRUE(click("Create ticket"));
  ASSERT_TRUE(shows("quorveld join qvj")) << texts_text();
  save_picture("add-machine-ticket");
  ASSERT_TRUE(click_right_of("quorveld join qvj"));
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

  // New devices wait for a yes, as a second admin device of ada's sets it: the fifth machine
  // asks, the rail counts it, and Approve makes it a machine of the list.
  const std::optional<std::string> admin_ticket =
      command({"key", "create", "window-machines", "--admin"});
  ASSERT_TRUE(admin_ticket);
  Member* tablet = joined(*admin_ticket, "tablet");
  ASSERT_NE(tablet, nullptr);
  auto approving =
      run(mesh::change_settings_as_admin({.approve_devices = true}, tablet->asker(), 20s));
  ASSERT_TRUE(approving && approving->approve_devices)
      << (approving ? "not on" : approving.error().chain_text());
  Machine* echo = machine_joined_with(*ticket, "echo", {}, /*serves=*/false);
  ASSERT_NE(echo, nullptr);
  ASSERT_TRUE(shows("echo wants to join")) << texts_text();
  EXPECT_TRUE(shows("1 new")) << texts_text();
  save_picture("joining");
  ASSERT_TRUE(click("Approve"));
  ASSERT_TRUE(echo->agent->serving()) << echo->agent->printed();
  EXPECT_TRUE(shows("4 of 5 online")) << texts_text();
  EXPECT_TRUE(stops_showing("echo wants to join")) << texts_text();

  // Four more: nine machines are one list, the online ones first.
  auto back = run(mesh::change_settings_as_admin({.approve_devices = false}, tablet->asker(), 20s));
  ASSERT_TRUE(back && !back->approve_devices) << (back ? "still on" : back.error().chain_text());
  for (const char* name : {"foxtrot", "golf", "hotel", "india"}) {
    ASSERT_NE(machine_joined_with(*ticket, name), nullptr);
  }
  ASSERT_TRUE(shows("8 of 9 online")) << texts_text();
  save_picture("list");

  // A machine's details: keep-awake, a check of the connection (direct, on this computer's
  // loopback), tags saved with their toast and pills, and its removal, after which it leaves
  // the page.
  ASSERT_TRUE(click_starting("alpha"));
  ASSERT_TRUE(shows("Keep awake")) << texts_text();
  ASSERT_TRUE(click("Check the connection"));
  EXPECT_TRUE(shows("Direct")) << texts_text();
  ASSERT_TRUE(click_starting("Tags"));
  ASSERT_TRUE(type("prod, eu"));
  ASSERT_TRUE(click("Save tags"));
  EXPECT_TRUE(shows("prod")) << texts_text();
  EXPECT_TRUE(shows("eu")) << texts_text();
  save_picture("details");
  ASSERT_TRUE(click("Remove machine"));
  ASSERT_TRUE(click("Yes, remove it"));
  EXPECT_TRUE(shows("7 of 8 online")) << texts_text();
}

} // namespace
} // namespace quorvel::control::e2e
