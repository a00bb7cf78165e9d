// A machine's screen seen and used from the app's real window: the app runs on the saved
// membership of the device "phone" on a screen of its own and shows the screen of the machine
// "desk" (see remote_screen_fixture.h). What the window shows on the way is saved as
// <build>/screenshots/screen-<state>.png.

#include "admin_window_fixture.h"
#include "remote_screen_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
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

  // The app's window as the X server shows it now, pixel by pixel.
  struct WindowPicture {
    int width = 0;
    int height = 0;
    std::vector<Rgb> pixels;
  };
  std::optional<WindowPicture> window_picture() const {
    const std::optional<base::Bytes> found = base::testing::command_output(
        "DISPLAY=" + app_.display() + " xdotool search --onlyvisible --name '^Quorvel$'");
    if (!found || found->empty()) {
      return std::nullopt;
    }
    const std::string id(found->begin(), found->end());
    Display* display = XOpenDisplay(app_.display().c_str());
    if (display == nullptr) {
      return std::nullopt;
    }
    const auto window = static_cast<Window>(std::stoul(id));
    XWindowAttributes attributes{};
    std::optional<WindowPicture> picture;
    if (XGetWindowAttributes(display, window, &attributes) != 0) {
      XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
      if (image != nullptr) {
        picture = WindowPicture{attributes.width, attributes.height, {}};
        picture->pixels.reserve(static_cast<std::size_t>(attributes.width) *
                                static_cast<std::size_t>(attributes.height));
        for (int y = 0; y < attributes.height; ++y) {
          for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            picture->pixels.push_back({static_cast<int>((pixel >> 16) & 0xff),
                                       static_cast<int>((pixel >> 8) & 0xff),
                                       static_cast<int>(pixel & 0xff)});
          }
        }
        XDestroyImage(image);
      }
    }
    XCloseDisplay(display);
    return picture;
  }

  // Where the window shows a colour: the box around its pixels and how many there are.
  struct Seen {
    int min_x = 0;
    int min_y = 0;
    int max_x = -1;
    int max_y = -1;
    std::size_t count = 0;
  };
  static Seen where_shown(const WindowPicture& picture, const Rgb& colour) {
    Seen seen{picture.width, picture.height, -1, -1, 0};
    for (int y = 0; y < picture.height; ++y) {
      for (int x = 0; x < picture.width; ++x) {
        if (near(picture.pixels[static_cast<std::size_t>(y * picture.width + x)], colour,
                 JPEG_TOLERANCE)) {
          seen.min_x = std::min(seen.min_x, x);
          seen.min_y = std::min(seen.min_y, y);
          seen.max_x = std::max(seen.max_x, x);
          seen.max_y = std::max(seen.max_y, y);
          ++seen.count;
        }
      }
    }
    return seen;
  }

  // Waits until the window shows the quadrants `top` over `bottom` as the machine's picture
  // (each a good part of the window, and none of `absent`); the box of both, or none.
  std::optional<Seen> picture_of(std::size_t top, std::size_t bottom, std::size_t absent) {
    constexpr std::size_t MANY = 20'000;
    const auto until = std::chrono::steady_clock::now() + AppWindow::WINDOW_WAIT;
    while (std::chrono::steady_clock::now() < until) {
      if (const std::optional<WindowPicture> picture = window_picture()) {
        const Seen upper = where_shown(*picture, QUADRANTS[top]);
        const Seen lower = where_shown(*picture, QUADRANTS[bottom]);
        const Seen other = where_shown(*picture, QUADRANTS[absent]);
        if (upper.count > MANY && lower.count > MANY && other.count < MANY / 10 &&
            upper.max_y < lower.min_y + 2) {
          return Seen{std::min(upper.min_x, lower.min_x), upper.min_y,
                      std::max(upper.max_x, lower.max_x), lower.max_y, upper.count + lower.count};
        }
      }
      std::this_thread::sleep_for(300ms);
    }
    return std::nullopt;
  }

  // The lines the quadrants program printed from `from` on, once one that starts with `kind`
  // came within AppWindow::WINDOW_WAIT; or none after `quiet`, when `quiet` is given.
  std::vector<std::string> reported_after(std::size_t from, std::string_view kind,
                                          std::chrono::milliseconds quiet = 0ms) {
    if (quiet > 0ms) {
      std::this_thread::sleep_for(quiet);
    } else {
      (void)quadrants_->wait_for_after(from, kind, AppWindow::WINDOW_WAIT);
    }
    return reported(kind, from);
  }

  // Compressed pictures keep colours within this much of the machine's.
  static constexpr int JPEG_TOLERANCE = 40;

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
        << spot.x << "," << spot.y << ": " << colour_text(seen);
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

namespace quorvel::control::e2e {
namespace {

// The desk chosen on the Screens page shows its first monitor fitted in the window; clicks and
// keys reach the desk's program, its second monitor is shown when chosen, watching only sends
// nothing, and a stopped agent gives the reconnecting card and a started one the picture again;
// a desk that does not answer the first opening gives the failure card.
TEST_F(RemoteScreenApp, ADesksScreenIsShownUsedAndLostInTheWindow) {
  ASSERT_TRUE(desk_and_phone("screens"));
  run(mesh::close_mesh_endpoint(phone_->node.endpoint, base::SystemClock::instance()));
  ASSERT_TRUE(app_.start(phone_->state, desktop::Page::Screens));
  ASSERT_TRUE(app_.shows("See a machine's desktop")) << app_.output();

  // While the desk does not answer, the first opening waits, then fails for good.
  desk_->agent->signal(SIGSTOP);
  ASSERT_TRUE(app_.click_text("desk")) << app_.texts_text();
  ASSERT_TRUE(app_.shows("Connecting to desk")) << app_.texts_text();
  app_.save_picture("connecting");
  ASSERT_TRUE(app_.shows("Could not show the screen of desk")) << app_.texts_text();
  ASSERT_TRUE(app_.shows("Try again"));
  // Not answering in time is a time-out, and the card says what to do about it.
  EXPECT_TRUE(
      app_.shows("It did not answer. Check that it is switched on and online, then try again."))
      << app_.texts_text();
  app_.save_picture("failed");

  // Answering again, "Try again" shows its screen.
  desk_->agent->signal(SIGCONT);
  ASSERT_TRUE(app_.click("Try again")) << app_.labels_text();
  std::optional<Seen> shown = picture_of(0, 2, 1);
  ASSERT_TRUE(shown) << app_.texts_text() << desk_->agent->log();
  app_.save_picture("showing");
  // Fitted, the 800 × 600 monitor keeps its shape.
  const int width = shown->max_x - shown->min_x + 1;
  const int height = shown->max_y - shown->min_y + 1;
  EXPECT_NEAR(static_cast<double>(width) / height, 800.0 / 600.0, 0.02) << width << "x" << height;

  // A click a quarter into the picture arrives at the mapped pixel of the desk.
  const int click_x = shown->min_x + width / 4;
  const int click_y = shown->min_y + height / 4;
  const double expected_x = (click_x - shown->min_x + 0.5) * 800.0 / width;
  const double expected_y = (click_y - shown->min_y + 0.5) * 600.0 / height;
  std::size_t from = quadrants_->output().size();
  ASSERT_TRUE(app_.click_at(click_x, click_y));
  const std::vector<std::string> presses = reported_after(from, "button");
  ASSERT_FALSE(presses.empty()) << quadrants_->output().substr(from);
  int pressed_x = -1;
  int pressed_y = -1;
  unsigned button = 0;
  ASSERT_EQ(
      std::sscanf(presses.front().c_str(), "button %d %d %u", &pressed_x, &pressed_y, &button), 3);
  EXPECT_NEAR(pressed_x, expected_x, 2);
  EXPECT_NEAR(pressed_y, expected_y, 2);
  EXPECT_EQ(button, 1u);

  // Typed, "hello" arrives as its keys.
  from = quadrants_->output().size();
  ASSERT_TRUE(app_.type("hello"));
  (void)reported_after(from, "key o");
  EXPECT_EQ(reported("key", from),
            (std::vector<std::string>{"key h", "key e", "key l", "key l", "key o"}));

  // Every pixel, then the whole desktop again.
  ASSERT_TRUE(app_.click("100%")) << app_.labels_text();
  ASSERT_TRUE(app_.shows("Fit"));
  app_.save_picture("actual-size");
  ASSERT_TRUE(app_.click("Fit"));

  // The keys this computer keeps to itself.
  ASSERT_TRUE(app_.click_icon_noted("Keys that this computer keeps to itself"));
  ASSERT_TRUE(app_.shows("Ctrl+Alt+Del"));
  app_.save_picture("keys-menu");
  ASSERT_TRUE(app_.press("Escape"));
  ASSERT_TRUE(app_.stops_showing("Ctrl+Alt+Del"));

  // The second monitor: green over yellow, 800 × 600 as well.
  ASSERT_TRUE(app_.click_text("Screen 1")) << app_.texts_text();
  ASSERT_TRUE(app_.click_text("Screen 2")) << app_.texts_text();
  shown = picture_of(1, 3, 0);
  ASSERT_TRUE(shown) << app_.texts_text();
  EXPECT_NEAR(static_cast<double>(shown->max_x - shown->min_x + 1) /
                  (shown->max_y - shown->min_y + 1),
              800.0 / 600.0, 0.02);

  // Watching only, a click and keys send nothing.
  ASSERT_TRUE(app_.click_icon_noted("Only watch, without mouse and keyboard"));
  ASSERT_TRUE(app_.shows("Only watching"));
  from = quadrants_->output().size();
  ASSERT_TRUE(app_.click_at((shown->min_x + shown->max_x) / 2, (shown->min_y + shown->max_y) / 2));
  ASSERT_TRUE(app_.type("x"));
  EXPECT_EQ(reported_after(from, "", 2s), std::vector<std::string>{})
      << quadrants_->output().substr(from);
  ASSERT_TRUE(app_.click_icon_noted("Use the mouse and keyboard again"));
  ASSERT_TRUE(app_.stops_showing("Only watching")) << app_.texts_text();
  ASSERT_TRUE(picture_of(1, 3, 0)) << app_.texts_text() << desk_->agent->log();

  // The desk's agent stopped: the reconnecting card over the last picture; started again, the
  // picture comes back.
  ASSERT_TRUE(stop_desk_agent());
  ASSERT_TRUE(app_.shows("Connection to desk lost")) << app_.texts_text();
  ASSERT_TRUE(app_.shows("Reconnecting. What you do now is not sent."));
  app_.save_picture("reconnecting");
  ASSERT_TRUE(start_desk_agent_again());
  ASSERT_TRUE(app_.stops_showing("Connection to desk lost")) << app_.texts_text();
  ASSERT_TRUE(picture_of(1, 3, 0)) << app_.texts_text();

  // Full screen, with its bar for the first moments, and back through the bar, which the
  // pointer at the top edge brings back.
  ASSERT_TRUE(app_.click_icon_noted("Full screen"));
  app_.save_picture("full-screen");
  // The pointer comes to the top edge again before each look: on a loaded machine the window
  // can turn full screen after a first move, and sees no move of a pointer that stood still.
  ASSERT_TRUE(app_.click_icon_noted("Leave full screen", [&] {
    (void)base::testing::command_output("DISPLAY=" + app_.display() +
                                        " xdotool mousemove 640 4 sleep 0.1 mousemove 640 1");
    std::this_thread::sleep_for(300ms);
  }));
  ASSERT_TRUE(app_.shows("desk"));

  // Closed, the chooser lists the desk online again after its agent came back, and its row
  // opens the screen.
  ASSERT_TRUE(app_.click_icon_noted("Disconnect"));
  ASSERT_TRUE(app_.shows("desk  \u00b7  Linux  \u00b7  online")) << app_.texts_text();
  app_.save_picture("chooser-again");
  ASSERT_TRUE(app_.click_text("desk  \u00b7  Linux  \u00b7  online")) << app_.texts_text();
  ASSERT_TRUE(picture_of(0, 2, 1)) << app_.texts_text();
}

} // namespace
} // namespace quorvel::control::e2e
