// The app's program in its real window on an Xvfb screen, started on its Devices page with the
// saved membership of a device that a rule lets use the serial devices of the machine "nas" of
// a running `quorveld run`: "Find ports" lists the machine's ports and "Attach" attaches one.
// The window is saved as <build>/screenshots/ports-devices-{listed,attached}.png for a look.

#include "app_window_fixture.h"

#include "quorvel/agent/devices/serial_devices.h"

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/mesh/serial_port/serial_port_handle.h"

#include "quorvel/base/testing/command_output.h"

#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::control::e2e {
namespace {

namespace fs = std::filesystem;
using desktop::testing::ProgramOnScreen;
using desktop::testing::XvfbScreen;

constexpr std::uint8_t DEVICES_WINDOW_PERMISSION = 0x20;
// How long a wait for the window may take on a loaded machine; no measure of speed.
constexpr std::chrono::seconds DEVICES_WINDOW_WAIT = 60s;

class DesktopDevicesWindowTest : public AppWindowTest {
protected:
  // A network with the machine "nas" serving and the device "phone", saved in its state folder,
  // that a rule lets use the machine's serial devices; its node is closed again, for the app to
  // take the device over. False when a step failed (the test has failed then).
  bool device_machine_for_the_app(const std::string& network) {
    TestDevice* admin = network_with_nas_and_phone(network);
    if (admin == nullptr) {
      return false;
    }
    add_rule(*admin, "phone", "nas", DEVICES_WINDOW_PERMISSION);
    if (!allows(*machine_, *phone_, DEVICES_WINDOW_PERMISSION) || !finds(*phone_, *machine_)) {
      ADD_FAILURE() << "the machine never let the phone in: " << machine_->agent->log();
      return false;
    }
    hand_the_phone_to_the_app();
    return true;
  }

  // The app on the phone's state folder, on the Devices page.
  bool start_app(const XvfbScreen& screen) {
    return AppWindowTest::start_app(screen, {"--page", "devices"});
  }

  // Saves the window as the X server shows it now as ports-devices-`state`.png.
  static void save_picture(const XvfbScreen& screen, std::string_view state) {
    AppWindowTest::save_picture(screen, fmt::format("ports-devices-{}", state));
  }

  // Tries `step` every second until it holds, within DEVICES_WINDOW_WAIT.
  static bool until(const std::function<bool()>& step) {
    const auto give_up = std::chrono::steady_clock::now() + DEVICES_WINDOW_WAIT;
    while (std::chrono::steady_clock::now() < give_up) {
      if (step()) {
        return true;
      }
      std::this_thread::sleep_for(1s);
    }
    return false;
  }
};

TEST_F(DesktopDevicesWindowTest, FindPortsListsTheMachinesPortsAndAttachAttachesOne) {
  if (!base::testing::command_output("command -v xdotool")) {
    GTEST_SKIP() << "xdotool is not installed";
  }
  const std::unique_ptr<XvfbScreen> screen = XvfbScreen::start("1280x800x24");
  if (!screen) {
    GTEST_SKIP() << "Xvfb does not start here";
  }
  ASSERT_TRUE(device_machine_for_the_app("app-devices"));
  ASSERT_TRUE(start_app(*screen));
  const std::optional<std::string> window = app_->find_window(DEVICES_WINDOW_WAIT);
  ASSERT_TRUE(window) << app_->output();
  ASSERT_TRUE(app_->wait_for("the app runs", DEVICES_WINDOW_WAIT)) << app_->output();
  // The places of the controls in a window of 1280 × 800 at the app's text size; the page is
  // the same whatever the machine's ports are, up to its list of them.
  ASSERT_TRUE(until([&] { return app_->click_at(660, 112); }));
  std::this_thread::sleep_for(500ms);
  // The picker's one machine, then "Find ports".
  ASSERT_TRUE(app_->click_at(400, 152));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(app_->click_at(1140, 113));
  // Programs here find the port at an address the system picks.
  ASSERT_TRUE(app_->click_at(740, 253));
  ASSERT_TRUE(app_->xdotool("type --delay 20 '127.0.0.1:0'"));
  std::this_thread::sleep_for(2s);
  save_picture(*screen, "listed");
  // The machine runs on this computer and lists what the serial-port library finds here.
  if (mesh::list_system_serial_ports().empty()) {
    GTEST_SKIP() << "this computer has no serial port for the machine to lend";
  }

  // "Attach" on the row of the machine's first port, pressed until the machine opened it: the
  // listing may come later on a loaded machine, and an attached port's button does nothing.
  ASSERT_TRUE(until([&] {
    return app_->click_at(367, 307) &&
           machine_->agent->log().find(agent::SERIAL_PORT_OPENED) != std::string::npos;
  })) << app_->output()
      << machine_->agent->log();
  std::this_thread::sleep_for(1s);
  save_picture(*screen, "attached");

  // "Detach" lets the machine close its port.
  ASSERT_TRUE(until([&] {
    return app_->click_at(1081, 128) &&
           machine_->agent->log().find(agent::SERIAL_PORT_CLOSED) != std::string::npos;
  })) << app_->output()
      << machine_->agent->log();
}

} // namespace
} // namespace quorvel::control::e2e
