#pragma once
// A machine whose screen the remote-screen tests look at: the machine "desk" serves with
// `quorveld run` on an X screen of its own, 1600 × 600 pixels split into two XRandR monitors of
// 800 × 600, on which a small program paints four coloured quadrants and prints the pointer
// presses, key presses and pointer moves it gets; and the device "phone", which a rule lets use
// the desk's screen, saved in its state folder for the app.

#include "running_agent_fixture.h"

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/proto/permissions.h"

#include "quorvel/base/testing/command_output.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Last: Xlib's macros (None, Status, True) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace quorvel::control::e2e {

struct Rgb {
  int r = 0;
  int g = 0;
  int b = 0;
};

// The quadrants' colours as the program paints them: top left, top right, bottom left, bottom
// right of the whole screen.
inline constexpr std::array<Rgb, 4> QUADRANTS = {Rgb{0xdc, 0x28, 0x28}, Rgb{0x28, 0xc8, 0x3c},
                                                 Rgb{0x28, 0x50, 0xdc}, Rgb{0xe6, 0xd2, 0x28}};

inline bool near(const Rgb& a, const Rgb& b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance;
}

inline std::string colour_text(const Rgb& c) {
  return fmt::format("({}, {}, {})", c.r, c.g, c.b);
}

class RemoteScreenFixture : public RunningAgentTest {
protected:
  static constexpr int DESK_WIDTH = 1600;
  static constexpr int DESK_HEIGHT = 600;
  static constexpr int MONITOR_WIDTH = DESK_WIDTH / 2;

  // The machine's X screen with its monitors and quadrants; the test is skipped where Xvfb
  // does not start.
  void SetUp() override {
    RunningAgentTest::SetUp();
    desk_screen_ =
        desktop::testing::XvfbScreen::start(fmt::format("{}x{}x24", DESK_WIDTH, DESK_HEIGHT));
    if (!desk_screen_) {
      GTEST_SKIP() << "Xvfb does not start here";
    }
    display_ = XOpenDisplay(desk_screen_->display().c_str());
    ASSERT_NE(display_, nullptr);
    split_into_two_monitors();
    quadrants_ =
        desktop::testing::ProgramOnScreen::start(*desk_screen_, {QUORVEL_SCREEN_QUADRANTS});
    ASSERT_TRUE(quadrants_);
    ASSERT_TRUE(quadrants_->wait_for("ready", DESK_WAIT)) << quadrants_->output();
  }

  // The devices and machines go first, the machine's screen last.
  void TearDown() override {
    RunningAgentTest::TearDown();
    quadrants_.reset();
    if (display_ != nullptr) {
      XCloseDisplay(display_);
    }
    desk_screen_.reset();
  }

  // The words that start the desk's agent on the machine's X screen.
  std::vector<std::string> on_the_desk_screen() const {
    return {"/usr/bin/env", "DISPLAY=" + desk_screen_->display()};
  }

  // A network `network` with an admin's laptop, the machine "desk" serving on the machine's X
  // screen and the device "phone", whose key and membership are saved in its state folder and
  // whom a rule lets use the desk's screen; false when a step failed (the test has failed then).
  bool desk_and_phone(const std::string& network) {
    TestDevice* admin = network_with_admin_laptop(network);
    desk_ = admin == nullptr ? nullptr : serving_machine(network, "desk", on_the_desk_screen());
    const std::optional<std::string> ticket =
        desk_ == nullptr ? std::nullopt : command({"key", "create", network});
    phone_ = ticket ? joined(*ticket, "phone", /*save_key=*/true) : nullptr;
    if (phone_ == nullptr) {
      return false;
    }
    const std::uint8_t screen = proto::Permissions::bit_of(proto::Permission::Screen);
    if (add_rule(*admin, "phone", "desk", screen) == 0 || !allows(*desk_, *phone_, screen)) {
      ADD_FAILURE() << "the desk never let the phone use its screen: " << desk_->agent->log();
      return false;
    }
    return finds(*phone_, *desk_);
  }

  // Stops the desk's agent as a service manager does; false when it did not end well.
  bool stop_desk_agent() {
    const std::optional<int> ended = desk_->agent->stop();
    EXPECT_EQ(ended, std::optional<int>(0)) << desk_->agent->log();
    return ended == std::optional<int>(0);
  }

  // Starts the desk's agent again on its folders and the machine's X screen.
  bool start_desk_agent_again() {
    desk_->agent = std::make_unique<RunningAgent>(desk_->state, desk_->home, on_the_desk_screen());
    if (!desk_->agent->serving()) {
      ADD_FAILURE() << "quorveld run did not serve again: " << desk_->agent->printed();
      return false;
    }
    return true;
  }

  // The left monitor takes the server's one output, so that the output's own monitor of the
  // whole screen goes away; the right one is a monitor of no output, as a second screen of a
  // desktop that spans two.
  void split_into_two_monitors() {
    XRRScreenResources* resources = XRRGetScreenResources(display_, DefaultRootWindow(display_));
    ASSERT_NE(resources, nullptr);
    ASSERT_GE(resources->noutput, 1);
    add_monitor("left", 0, true, resources->outputs[0]);
    add_monitor("right", MONITOR_WIDTH, false, 0);
    XRRFreeScreenResources(resources);
  }

  void add_monitor(const char* name, int left, bool primary, RROutput output) {
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display_, output == 0 ? 0 : 1);
    if (output != 0) {
      monitor->outputs[0] = output;
    }
    monitor->name = XInternAtom(display_, name, False);
    monitor->primary = primary ? True : False;
    monitor->x = left;
    monitor->y = 0;
    monitor->width = MONITOR_WIDTH;
    monitor->height = DESK_HEIGHT;
    monitor->mwidth = 200;
    monitor->mheight = 150;
    XRRSetMonitor(display_, DefaultRootWindow(display_), monitor);
    XRRFreeMonitors(monitor);
    XSync(display_, False);
  }

  // The monitors of the machine's screen as (x, y, width, height).
  std::vector<std::array<int, 4>> monitors() const {
    int count = 0;
    XRRMonitorInfo* found = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &count);
    std::vector<std::array<int, 4>> all;
    for (int i = 0; i < count; ++i) {
      all.push_back({found[i].x, found[i].y, found[i].width, found[i].height});
    }
    XRRFreeMonitors(found);
    return all;
  }

  // The colour of the machine's screen at (x, y).
  Rgb desk_pixel(int x, int y) const {
    XImage* image =
        XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) {
      return {-1, -1, -1};
    }
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<int>((pixel >> 16) & 0xff), static_cast<int>((pixel >> 8) & 0xff),
            static_cast<int>(pixel & 0xff)};
  }

  // The lines the quadrants program printed from `from` on that start with `kind`.
  std::vector<std::string> reported(std::string_view kind, std::size_t from = 0) const {
    std::istringstream lines(quadrants_->output().substr(from));
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(kind)) {
        found.push_back(line);
      }
    }
    return found;
  }

  // How long the machine's screen and its programs may take on a loaded machine; no measure.
  static constexpr std::chrono::seconds DESK_WAIT{60};

  std::unique_ptr<desktop::testing::XvfbScreen> desk_screen_;
  Display* display_ = nullptr;
  std::unique_ptr<desktop::testing::ProgramOnScreen> quadrants_;
  Machine* desk_ = nullptr;
  Member* phone_ = nullptr;
};

} // namespace quorvel::control::e2e
