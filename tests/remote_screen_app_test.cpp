// A machine's screen seen and used from the app's real window: the app runs on the saved
// membership of the device "phone" on a screen of its own and shows the screen of the machine
// "desk" (see remote_screen_fixture.h). What the window shows on the way is saved as
// <build>/screenshots/screen-<state>.png.

#include "admin_window_fixture.h"
#include "remote_screen_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <X11/extensions/XTest.h>

namespace quorvel::control::e2e {
namespace {

class RemoteScreenApp : public RemoteScreenFixture {
protected:
  void SetUp() override {
    for (const char* tool : {"xdotool", "xclip"}) {
      if (!base::testing::command_output(fmt::format("command -v {}", tool))) {
        GTEST_SKIP() << tool << " is not installed";
      }
    }
    RemoteScreenFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    if (!app_.start_screen()) {
      GTEST_SKIP() << "Xvfb does not start here";
    }
    app_.name_pictures_after("screen");
  }

  // The app goes before the devices and machines it talks to.
  void TearDown() override {
    app_.stop();
    RemoteScreenFixture::TearDown();
  }

  AppWindow app_;
};

// The machine's desktop the other tests look at through the app: two monitors side by side, the
// quadrants painted across both, and what the X server gets as input reported by the program.
TEST_F(RemoteScreenApp, TheMachinesDesktopIsTwoMonitorsOfFourQuadrantsThatReportTheirInput) {
  const std::vector<std::array<int, 4>> expected = {{0, 0, 800, 600}, {800, 0, 800, 600}};
  EXPECT_EQ(monitors(), expected);
  struct Spot {
    int x;
    int y;
    std::size_t quadrant;
  };
  for (const Spot& spot : {Spot{400, 150, 0}, Spot{1200, 150, 1}, Spot{400, 450, 2},
                           Spot{1200, 450, 3}, Spot{799, 299, 0}, Spot{800, 300, 3}}) {
    const Rgb seen = desk_pixel(spot.x, spot.y);
    EXPECT_TRUE(near(seen, QUADRANTS[spot.quadrant], 0))
        << spot.x << "," << spot.y << ": " << describe(seen);
  }

  const std::size_t before = quadrants_->output().size();
  XTestFakeMotionEvent(display_, -1, 1210, 333, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  const KeyCode h = XKeysymToKeycode(display_, XStringToKeysym("h"));
  XTestFakeKeyEvent(display_, h, True, CurrentTime);
  XTestFakeKeyEvent(display_, h, False, CurrentTime);
  XSync(display_, False);
  ASSERT_TRUE(quadrants_->wait_for_after(before, "key h")) << quadrants_->output();
  EXPECT_EQ(reported("button", before), std::vector<std::string>{"button 1210 333 1"});
  const std::vector<std::string> moves = reported("motion", before);
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves.back(), "motion 1210 333");
}

} // namespace
} // namespace quorvel::control::e2e
