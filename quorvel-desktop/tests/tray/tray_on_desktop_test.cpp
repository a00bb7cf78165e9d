/*
 * Puts a real tray item on a test desktop and reads it back the way a tray host sees it. The menu
 * facts go through build_tray_menu into a TrayIcon, a separate host client prints the menu and
 * properties as text, and clicks sent through that client come back as TrayAction values. The item
 * changes and reports on the desktop loop while the test runs elsewhere, so the checks poll with a
 * time limit and the reported actions sit behind a mutex. The stages build on one another: the
 * same facts are altered and sent to the same item from connected to reconnecting to a shorter
 * menu.
 */
#include "quorvel/desktop/tray/tray_icon.h"

#include "quorvel/desktop/testing/test_desktop.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace quorvel::desktop::tray_on_desktop_test {
namespace {

// Fills the whole id with one byte, so each machine number gives a distinct id and a click on
// "m07" can be checked against id_of(7).
crypto::EndpointId id_of(std::uint8_t n) {
  crypto::EndpointId::Array bytes{};
  bytes.fill(n);
  return crypto::EndpointId(bytes);
}

// Holds for 0 to 99: 7 gives '0' + 0 and '0' + 7, so "07". The fixed width makes the names sort as
// text in the same order as their numbers.
std::string two_digits(int n) {
  return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

// The actions that the tray's entries report, as they come from the desktop loop.
struct Chosen {
  // Guards the actions, which the desktop loop adds to while the test thread takes them.
  std::mutex mutex;
  std::vector<TrayAction> actions;

  std::vector<TrayAction> taken() {
    const std::lock_guard lock(mutex);
    // Leaves an empty list behind, so an action is handed out once and a caller that polls has to
    // gather the pieces itself.
    return std::exchange(actions, {});
  }
};

// What the tray host shows of the item, as the host's client prints it.
struct HostView {
  testing::PrivateBus& bus;

  // A host that gives no answer reads as an empty menu, which makes a comparison fail and lets a
  // polling caller try again.
  std::string menu() const { return bus.ask_tray_host("menu").value_or(""); }
  std::string property(const std::string& name) const {
    return bus.ask_tray_host("property", name).value_or("");
  }
  // Polls because a menu change reaches the host some time after the call that made it; one
  // immediate read could still see the previous menu.
  bool shows(const std::string& menu_text) const {
    return testing::wait_until([&] { return menu() == menu_text; });
  }
};

TrayMenuFacts thirty_machines_with_two_exits() {
  TrayMenuFacts facts;
  facts.phase.value = SessionPhase::Connected{};
  facts.network_name = "Home";
  facts.device_name = "laptop";
  // Added from m30 down to m01, while the expected menu starts at m01: the order shown has to come
  // from sorting, not from this list.
  for (int n = 30; n >= 1; --n) {
    facts.machines.push_back(
        {id_of(static_cast<std::uint8_t>(n)), "m" + two_digits(n), true, true});
  }
  facts.exit_choices = {{"off", "Directly (no exit)"}, {"any", "Any exit that is there"}};
  facts.exit_in_use = "off";
  facts.tray_available = true;
  return facts;
}

// The menu's end, the same in every case here.
const std::string SWITCHES_AND_ACTIONS = "separator\n"
                                         "check [ ] Start when I sign in\n"
                                         "check [x] Keep running in the tray when the window is "
                                         "closed\n"
                                         "check [ ] Notify me when a machine goes offline or "
                                         "comes back\n"
                                         "separator\n"
                                         "action Open Quorvel\n"
                                         "action Settings\n"
                                         "action Quit Quorvel\n";

TEST(TrayOnTheDesktop, TheItemShowsItsMenuAndPictureToTheHostAndReportsClicks) {
  std::string why;
  testing::TestDesktop* desktop = testing::test_desktop(why);
  // Without a usable test desktop the case is skipped with the reason, not failed.
  if (desktop == nullptr) {
    GTEST_SKIP() << why;
  }
  const HostView host{desktop->bus};
  const base::testing::TempFolder folder;
  Chosen chosen;
  TrayMenuFacts facts = thirty_machines_with_two_exits();
  base::Result<std::unique_ptr<TrayIcon>> created = TrayIcon::create(
      sys::DesktopLoop::start(), folder.path(), build_tray_menu(facts),
      [&](TrayAction action) {
        // Runs on the desktop loop, hence the same lock that taken() holds.
        const std::lock_guard lock(chosen.mutex);
        chosen.actions.push_back(std::move(action));
      },
      [] {});
  ASSERT_TRUE(created) << created.error().chain_text();
  TrayIcon& tray = **created;
  // The item registers after create has returned, so the host can be asked about it once this wait
  // succeeds.
  ASSERT_TRUE(testing::wait_until([&] { return tray.has_tray(); })) << tray.failure().value_or("");

  // 30 machines: the first 25, a separator and "Show all machines".
  std::string machines;
  for (int n = 1; n <= 25; ++n) {
    machines += "  action ● m" + two_digits(n) + "\n";
  }
  const std::string connected = "label Home: connected\n"
                                "label This device: laptop\n"
                                "action Copy this device’s ID\n"
                                "separator\n"
                                "submenu Machines (30 of 30 online)\n" +
                                machines +
                                "  separator\n"
                                "  action Show all machines\n"
                                "submenu Internet through\n"
                                "  check [x] Directly (no exit)\n"
                                "  check [ ] Any exit that is there\n" +
                                SWITCHES_AND_ACTIONS;
  EXPECT_TRUE(host.shows(connected)) << host.menu();
  EXPECT_EQ(host.property("IconName"), "quorvel-connected\n");
  EXPECT_EQ(host.property("IconThemePath"), folder.path().string() + "\n");
  EXPECT_EQ(host.property("Title"), "Quorvel\nHome: connected\n");
  // The offline picture is already in the folder while the connected one is shown.
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "quorvel-offline.png"));

  // The names are the shown texts, so an online machine needs its dot. "Home: connected" is a
  // label and reports nothing: six clicks give five actions.
  for (const char* entry : {"Settings", "● m07", "Any exit that is there", "Show all machines",
                            "Quit Quorvel", "Home: connected"}) {
    ASSERT_TRUE(desktop->bus.ask_tray_host("click", entry)) << entry;
  }
  std::vector<TrayAction> actions;
  // Each poll empties the shared list, so the actions are collected here across polls until five
  // have come.
  EXPECT_TRUE(testing::wait_until([&] {
    for (TrayAction& action : chosen.taken()) {
      actions.push_back(std::move(action));
    }
    return actions.size() >= 5;
  }));
  // The order is that of the clicks. InternetThrough carries the position in exit_choices: "off"
  // is 0, so "any" is 1.
  EXPECT_EQ(actions, (std::vector<TrayAction>{
                         tray_action::OpenSettings{}, tray_action::OpenMachine{id_of(7)},
                         tray_action::InternetThrough{1}, tray_action::ShowAllMachines{},
                         tray_action::QuitApp{}}));

  // Reconnecting: the dim picture, and the machines' entries change their texts in place.
  facts.phase.value = SessionPhase::Reconnecting{"the control plane does not answer"};
  tray.update(build_tray_menu(facts));
  std::string offline_machines;
  // While reconnecting, the online dots and the count in the submenu's title are gone, although
  // the facts still mark the machines as online.
  for (int n = 1; n <= 25; ++n) {
    offline_machines += "  action m" + two_digits(n) + "\n";
  }
  EXPECT_TRUE(host.shows("label Home: reconnecting\n"
                         "label This device: laptop\n"
                         "action Copy this device’s ID\n"
                         "separator\n"
                         "submenu Machines\n" +
                         offline_machines +
                         "  separator\n"
                         "  action Show all machines\n"
                         "submenu Internet through\n"
                         "  check [x] Directly (no exit)\n"
                         "  check [ ] Any exit that is there\n" +
                         SWITCHES_AND_ACTIONS))
      << host.menu();
  EXPECT_EQ(host.property("IconName"), "quorvel-offline\n");
  EXPECT_EQ(host.property("Title"), "Quorvel\nHome: reconnecting\n");

  // One exit choice: no submenu for it, in a menu made anew whose entries still report.
  facts.phase.value = SessionPhase::Connected{};
  // Keeps the first two of the descending list, m30 and m29. The first is then renamed to "db_1",
  // which sorts before "m29".
  facts.machines.resize(2);
  // Texts show as written, underscores too.
  facts.machines[0].name = "db_1";
  facts.exit_choices.resize(1);
  tray.update(build_tray_menu(facts));
  // Two machines fit in the list whole, so the separator and "Show all machines" are gone as well.
  EXPECT_TRUE(host.shows("label Home: connected\n"
                         "label This device: laptop\n"
                         "action Copy this device’s ID\n"
                         "separator\n"
                         "submenu Machines (2 of 2 online)\n"
                         "  action ● db_1\n"
                         "  action ● m29\n" +
                         SWITCHES_AND_ACTIONS))
      << host.menu();
  EXPECT_EQ(host.property("IconName"), "quorvel-connected\n");
  ASSERT_TRUE(
      desktop->bus.ask_tray_host("click", "Notify me when a machine goes offline or comes back"));
  EXPECT_TRUE(testing::wait_until([&] {
    const std::vector<TrayAction> taken = chosen.taken();
    return !taken.empty() && taken == std::vector<TrayAction>{tray_action::Notify{}};
  }));
}

} // namespace
} // namespace quorvel::desktop::tray_on_desktop_test
