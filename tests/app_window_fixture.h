#pragma once
// The app's program in its real window on an Xvfb screen, on the saved membership of the device
// "phone" of a network whose machine "nas" runs a `quorveld run` of this build: the network, the
// app started on the phone's state folder (again, in the same runtime folder), and the window
// saved as the X server shows it, for a person to look at.

#include "running_agent_fixture.h"

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/base/testing/command_output.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::control::e2e {

class AppWindowTest : public RunningAgentTest {
protected:
  void TearDown() override {
    app_.reset();
    if (!runtime_.empty()) {
      std::filesystem::remove_all(runtime_);
    }
    RunningAgentTest::TearDown();
  }

  // A network with an admin's laptop, the machine "nas" serving and the device "phone", whose
  // key and membership are saved in its state folder; the admin, for the rules the phone needs,
  // or none when a step failed (the test has failed then).
  TestDevice* network_with_nas_and_phone(const std::string& network) {
    TestDevice* admin = network_with_admin_laptop(network);
    machine_ = admin == nullptr ? nullptr : serving_machine(network, "nas");
    const std::optional<std::string> ticket =
        machine_ == nullptr ? std::nullopt : command({"key", "create", network});
    phone_ = ticket ? joined(*ticket, "phone", /*save_key=*/true) : nullptr;
    return phone_ == nullptr ? nullptr : admin;
  }

  // Closes the phone's node, for the app to take the device over.
  void hand_the_phone_to_the_app() {
    run(mesh::close_mesh_endpoint(phone_->node.endpoint, base::SystemClock::instance()));
  }

  // The app on the phone's state folder with `arguments`, and `environment` on top of its own;
  // started again, in the same runtime folder, which holds its pipe.
  bool start_app(const desktop::testing::XvfbScreen& screen,
                 const std::vector<std::string>& arguments,
                 std::map<std::string, std::string> environment = {}) {
    if (runtime_.empty()) {
      char runtime[] = "/tmp/qvXXXXXX";
      if (::mkdtemp(runtime) == nullptr) {
        ADD_FAILURE() << "making the runtime folder";
        return false;
      }
      runtime_ = runtime;
    }
    std::vector<std::string> command{built("quorvel-desktop/quorvel"), "--state-dir",
                                     phone_->state.string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    environment.insert(
        {{"XDG_RUNTIME_DIR", runtime_.string()},
         {"NO_COLOR", "1"},
         // No session bus: no tray and no notifications.
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_.path() / "no-bus").string()}});
    app_ = desktop::testing::ProgramOnScreen::start(screen, command, environment);
    return app_ != nullptr;
  }

  // Saves the window as the X server shows it now as `name`.png in the screenshots folder, once
  // `settle` has passed for the frame after the last input or output to be drawn.
  static void save_picture(const desktop::testing::XvfbScreen& screen, std::string_view name,
                           std::chrono::milliseconds settle = std::chrono::milliseconds(500)) {
    std::this_thread::sleep_for(settle);
    const std::filesystem::path picture =
        desktop::testing::screenshots_folder() / (std::string(name) + ".png");
    EXPECT_TRUE(base::testing::command_output("DISPLAY=" + screen.display() + " " +
                                              QUORVEL_WINDOW_PICTURE + " Quorvel " +
                                              picture.string()))
        << name;
  }

  Machine* machine_ = nullptr;
  Member* phone_ = nullptr;
  std::filesystem::path runtime_;
  std::unique_ptr<desktop::testing::ProgramOnScreen> app_;
};

} // namespace quorvel::control::e2e
