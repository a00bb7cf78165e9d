// The Machines page in the app's real window as an admin's device uses it against a running
// `quorvel_control run`: new devices wait for a yes; a ticket made in the add-machine dialog and
// copied from its command joins four `quorveld run` agents at once, one of which stops; a
// person's computer that joins with a key for several waits until the window approves it; five
// more machines turn the cards into the sorted list; then one machine's details: its keep-awake
// row, a connection check, its tags and its removal. And an admin's app that joined a new
// network through its own window, whose signed rules let in a machine it made a ticket for.

#include "admin_window_fixture.h"

#include "quorvel/mesh/control_client/admin_requests.h"

#include <algorithm>
#include <string>

namespace quorvel::control::e2e {
namespace {

TEST_F(MachinesPeopleWindow, AnAdminAddsMachinesWithATicketTagsOneAndRemovesIt) {
  // New devices wait for a yes, set from the admin's device before its app starts: the rules of
  // this network are not signed, so the control plane alone keeps the setting.
  ASSERT_TRUE(
      admin_app_on_new_network("window-machines", desktop::Page::Machines, [&](Member& laptop) {
        auto approving =
            run(mesh::change_network_settings(laptop.target(), {.approve_devices = true}));
        EXPECT_TRUE(approving && approving->approve_devices)
            << (approving ? "still off" : approving.error().chain_text());
        return approving && approving->approve_devices;
      }));
  // The admin's device: the empty page offers both ways of adding a machine.
  ASSERT_TRUE(ada_.shows("No machines yet")) << ada_.output();
  ASSERT_TRUE(ada_.shows("Start with this computer, or add another one.")) << ada_.texts_text();

  // One ticket for several machines, made in the dialog, its command copied.
  ASSERT_TRUE(ada_.click("Add another machine"));
  ASSERT_TRUE(ada_.shows("Add a machine"));
  ASSERT_TRUE(ada_.click("Use the same ticket for several machines"));
  ASSERT_TRUE(ada_.click("Create ticket"));
  ASSERT_TRUE(ada_.shows("&& quorveld service install")) << ada_.texts_text();
  ada_.save_picture("add-machine-ticket");
  ASSERT_TRUE(ada_.click_right_of("quorveld join")) << ada_.labels_text();

  std::optional<std::string> ticket;
  ASSERT_TRUE(ada_.shows("Done"));
  for (int look = 0; look < 100 && !ticket; ++look) {
    const std::optional<std::string> pasted = ada_.clipboard();
    ticket = pasted ? ticket_in(*pasted) : std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ticket) << ada_.clipboard().value_or("nothing on the clipboard");
  ASSERT_TRUE(ada_.click("Done"));

  // Four machines join with it; the page shows them as cards, and one that stops goes offline.
  std::vector<Machine*> machines;
  for (const char* name : {"alpha", "bravo", "charlie", "delta"}) {
    Machine* machine = machine_joined_with(*ticket, name);
    ASSERT_NE(machine, nullptr);
    machines.push_back(machine);
  }
  ASSERT_TRUE(ada_.shows("4 of 4 online")) << ada_.texts_text();
  ada_.save_picture("cards");
  ASSERT_EQ(machines[3]->agent->stop(), std::optional<int>(0));
  EXPECT_TRUE(ada_.shows("3 of 4 online")) << ada_.texts_text();

  // A desk computer joins with a key for several computers, and waits: the window shows it on
  // the page and in the rail, and its Approve lets it in.
  const std::optional<std::string> several =
      command({"key", "create", "window-machines", "--reusable"});
  ASSERT_TRUE(several);
  Member* desk = joined(*several, "ada-desk");
  ASSERT_NE(desk, nullptr);
  ASSERT_TRUE(ada_.shows("ada-desk wants to join")) << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("Someone used an invite on it. Approve it only if you know who that was."))
      << ada_.texts_text();
  EXPECT_TRUE(ada_.shows("1 new")) << ada_.texts_text();
  ada_.save_picture("joining");
  ASSERT_TRUE(ada_.click("Approve"));
  EXPECT_TRUE(ada_.shows("ada-desk is approved.")) << ada_.texts_text();
  EXPECT_TRUE(ada_.stops_showing("ada-desk wants to join")) << ada_.texts_text();
  EXPECT_TRUE(ada_.stops_showing("1 new")) << ada_.texts_text();
  // The control plane lets it in now: it sees itself active.
  auto listed = run(mesh::request_once(desk->node, desk->control, Member::LIMIT,
                                       Request{Request::ListDevices{}}));
  ASSERT_TRUE(listed) << listed.error().chain_text();
  const auto* devices = std::get_if<Reply::Devices>(&listed->value);
  ASSERT_NE(devices, nullptr) << describe(*listed);
  EXPECT_TRUE(std::any_of(devices->devices.begin(), devices->devices.end(),
                          [&](const proto::Device& device) {
                            return device.id == desk->node.endpoint.id() &&
                                   device.status == proto::DeviceStatus::Active;
                          }));
  // Its card is no machine: still three of four.
  EXPECT_TRUE(ada_.shows("3 of 4 online")) << ada_.texts_text();

  // A fifth machine, with the ticket for several machines, comes in at once while new devices
  // wait for a yes: one of five stopped.
  ASSERT_NE(machine_joined_with(*ticket, "echo"), nullptr);
  EXPECT_TRUE(ada_.shows("4 of 5 online")) << ada_.texts_text();

  // Four more: nine machines are one list, the online ones first.
  for (const char* name : {"foxtrot", "golf", "hotel", "india"}) {
    ASSERT_NE(machine_joined_with(*ticket, name), nullptr);
  }
  ASSERT_TRUE(ada_.shows("8 of 9 online")) << ada_.texts_text();
  ada_.save_picture("list");

  // A machine's details: keep-awake, a check of the connection (direct, on this computer's
  // network), tags saved with their toast and pills, and its removal, after which it leaves the
  // page.
  ASSERT_TRUE(ada_.click_starting("alpha"));
  ASSERT_TRUE(ada_.shows("Keep this machine awake")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Check the connection"));
  EXPECT_TRUE(ada_.shows("direct")) << ada_.texts_text();
  // The rows an admin edits stand below the details table, out of sight until the panel is
  // scrolled; the networks behind the machine load last and make the panel taller below them.
  ASSERT_TRUE(ada_.scrolls_to("Tags, separated by commas", "Machine ID")) << ada_.texts_text();
  ASSERT_TRUE(ada_.shows("Add a network")) << ada_.texts_text();
  // The field shows its hint, "prod, eu", until it holds the typed tags.
  ASSERT_TRUE(ada_.click_text("prod, eu"));
  ASSERT_TRUE(ada_.type("eu, prod"));
  if (!ada_.shows("eu, prod")) {
    // On a loaded machine the click can come before the frame that gives the field the keys.
    ASSERT_TRUE(ada_.click_text("prod, eu"));
    ASSERT_TRUE(ada_.type("eu, prod"));
  }
  ASSERT_TRUE(ada_.shows("eu, prod")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Save tags"));
  EXPECT_TRUE(ada_.shows("Tags of alpha saved")) << ada_.texts_text();
  // The pills stand in the panel's summary, above its rows.
  EXPECT_TRUE(ada_.scrolls_back_to("Tags: eu, prod", "Save tags")) << ada_.texts_text();
  ada_.save_picture("details");
  ASSERT_TRUE(ada_.scrolls_to("Remove machine", "Machine ID")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click("Remove machine"));
  ASSERT_TRUE(ada_.click("Yes, remove it"));
  // It leaves the page; the app goes on (the removal outlives the frame that started it).
  EXPECT_TRUE(ada_.shows("7 of 8 online")) << ada_.output();
  EXPECT_TRUE(ada_.stops_showing("Yes, remove it")) << ada_.texts_text();

  // The header's logs button opens this app's logs on this computer.
  ASSERT_TRUE(ada_.click_right_of("Add machine"));
  EXPECT_TRUE(ada_.shows("Logs of this computer")) << ada_.texts_text();
  ada_.save_picture("logs-this-app");
  ASSERT_TRUE(ada_.click("Close"));
  EXPECT_TRUE(ada_.stops_showing("Logs of this computer")) << ada_.texts_text();
}

// The admin's app that joined a new network itself turns its signed rules on, and a machine
// that joins with a ticket made in its window is let in by those rules.
TEST_F(MachinesPeopleWindow, AnAdminAppThatJoinedItselfLetsAMachineInUnderSignedRules) {
  const std::optional<std::string> admin_ticket =
      command({"network", "create", "window-signed", "--admin", "ada@example.com"});
  ASSERT_TRUE(admin_ticket);
  ASSERT_TRUE(
      ada_.start(folder_.path() / "ada-laptop", std::nullopt, {{"QUORVEL_DEVICE_NAME", "laptop"}}));
  const std::optional<std::string_view> welcome =
      ada_.shows_one_of({"Invite or sign-in ticket", "I have an invite"});
  ASSERT_TRUE(welcome) << ada_.output() << ada_.texts_text();
  if (*welcome == "I have an invite") {
    ASSERT_TRUE(ada_.click("I have an invite"));
  }
  ASSERT_TRUE(ada_.click_text("qvj")) << ada_.texts_text();
  ASSERT_TRUE(ada_.type(*admin_ticket));
  ASSERT_TRUE(ada_.click("Join network"));
  ASSERT_TRUE(ada_.shows("No machines yet")) << ada_.output() << ada_.texts_text();

  ASSERT_TRUE(ada_.click("Add another machine"));
  ASSERT_TRUE(ada_.click("Create ticket"));
  ASSERT_TRUE(ada_.shows("&& quorveld service install")) << ada_.texts_text();
  ASSERT_TRUE(ada_.click_right_of("quorveld join")) << ada_.labels_text();
  std::optional<std::string> ticket;
  ASSERT_TRUE(ada_.shows("Done"));
  for (int look = 0; look < 100 && !ticket; ++look) {
    const std::optional<std::string> pasted = ada_.clipboard();
    ticket = pasted ? ticket_in(*pasted) : std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ticket) << ada_.clipboard().value_or("nothing on the clipboard");
  ASSERT_TRUE(ada_.click("Done"));
  Machine* alpha = machine_joined_with(*ticket, "alpha");
  ASSERT_NE(alpha, nullptr);
  // The app learns of the machine's claim through its rules sync and signs it in.
  EXPECT_TRUE(ada_.shows("1 of 1 online")) << ada_.output() << alpha->agent->log();
}

} // namespace
} // namespace quorvel::control::e2e
