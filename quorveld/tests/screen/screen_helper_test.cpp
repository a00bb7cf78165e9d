// The screen helper as the agent runs it, `quorveld screen-helper` on an Xvfb display with
// two monitors: what it sends and what its input does to the X server.

#include "quorvel/base/testing/command_output.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "x_display_fixture.h"

#include <X11/Xutil.h>

namespace quorvel::agent {
namespace {

using proto::ScreenInput;
using proto::ScreenMessage;
using testing::ChildProgram;
using namespace std::chrono_literals;

class ScreenHelper : public testing::XDisplayFixture {
protected:
  // A window of our own that has the keyboard focus, to see the keys the helper presses.
  Window focused_window() {
    Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 200, 100, 0,
                                        0, 0xffffff);
    XSelectInput(display_, window, KeyPressMask | StructureNotifyMask);
    XMapWindow(display_, window);
    XEvent event;
    do {
      XNextEvent(display_, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
    return window;
  }

  // The keysyms of the key presses that arrive until `count` have come.
  std::vector<KeySym> typed(std::size_t count) {
    std::vector<KeySym> keys;
    while (keys.size() < count) {
      pollfd ready{ConnectionNumber(display_), POLLIN, 0};
      if (XPending(display_) == 0 && ::poll(&ready, 1, 20000) <= 0) {
        break;
      }
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == KeyPress) {
        // Asked of the server, not Xlib's copy of the map: the spare key still carries its
        // keysym there while the helper runs.
        int per_code = 0;
        KeySym* map =
            XGetKeyboardMapping(display_, static_cast<KeyCode>(event.xkey.keycode), 1, &per_code);
        keys.push_back(map != nullptr && per_code > 0 ? map[0] : NoSymbol);
        if (map != nullptr) {
          XFree(map);
        }
      }
    }
    return keys;
  }
};

TEST_F(ScreenHelper, ListsTheMonitorsAndSendsPicturesAsTheyAreAcknowledged) {
  ChildProgram helper = start_helper({});
  auto monitors = helper.next_of<ScreenMessage::Monitors>();
  ASSERT_TRUE(monitors);
  const std::vector<proto::MonitorInfo> want{{"left", 800, 600, true}, {"right", 800, 600, false}};
  EXPECT_EQ(monitors->monitors, want);
  EXPECT_EQ(monitors->current, 0u);

  // Changing the screen while never acknowledging: two pictures, whole first.
  auto first = helper.next_of<ScreenMessage::FrameStart>();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ScreenMessage::FrameStart{1, 800, 600}));
  std::uint64_t seen = 0;
  std::uint64_t pictures = 1;
  for (int change = 0; change < 12; ++change) {
    paint(100 + change * 10, 100, 64, 64, change % 2 == 0 ? 0xff0000 : 0x00ff00);
    while (helper.output_ready(200ms)) {
      auto message = helper.next_message();
      ASSERT_TRUE(message);
      if (const auto* start = std::get_if<ScreenMessage::FrameStart>(&message->value)) {
        EXPECT_EQ(start->number, pictures + 1);
        EXPECT_LE(start->number, seen + 2);
        pictures = start->number;
      }
    }
    if (change == 6) {
      EXPECT_EQ(pictures, 2u) << "a third picture came without an acknowledgement";
      seen = pictures;
      helper.send({ScreenInput::Seen{seen}});
    }
  }
  EXPECT_GT(pictures, 2u);

  // The other monitor: a new list and a whole picture of it.
  helper.send({ScreenInput::Seen{pictures}});
  helper.send({ScreenInput::ShowMonitor{1}});
  auto switched = helper.next_of<ScreenMessage::Monitors>();
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->current, 1u);
  std::vector<ScreenMessage> parts;
  auto start = helper.next_of<ScreenMessage::FrameStart>();
  ASSERT_TRUE(start);
  ASSERT_TRUE(helper.next_of<ScreenMessage::FrameEnd>(&parts));
  // 800 by 600 pixels: bands of four block rows, the last one 88 pixels tall.
  std::set<std::pair<int, int>> places;
  for (const auto& message : parts) {
    const auto* part = std::get_if<ScreenMessage::Part>(&message.value);
    ASSERT_NE(part, nullptr);
    places.insert({part->x, part->y});
  }
  EXPECT_EQ(places, (std::set<std::pair<int, int>>{{0, 0}, {0, 256}, {0, 512}}));

  // Closing its input ends the helper without another message.
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(5000ms), 0);
}

TEST_F(ScreenHelper, InputReachesTheXServer) {
  Window window = focused_window();
  ChildProgram helper = start_helper({});
  ASSERT_TRUE(helper.next_of<ScreenMessage::Monitors>());

  // The middle of the right monitor.
  helper.send({ScreenInput::ShowMonitor{1}});
  helper.send({ScreenInput::MouseMove{32767, 32767}});
  helper.send({ScreenInput::Key{{proto::Key::Char{U'a'}}, true}});
  helper.send({ScreenInput::Key{{proto::Key::Char{U'a'}}, false}});
  // A release of a key never pressed sends nothing.
  helper.send({ScreenInput::Key{{proto::Key::Char{U'q'}}, false}});
  // Text typed through a spare key for the characters no key has, with Enter for CR LF.
  helper.send({ScreenInput::Text{"b\xc3\xa9\r\nc"}});
  EXPECT_EQ(typed(5), (std::vector<KeySym>{'a', 'b', 0xe9, 0xff0d, 'c'}));
  EXPECT_EQ(pointer(), (std::pair<int, int>{800 + 399, 299}));

  helper.send({ScreenInput::Paste{"pasted text"}});
  // The paste presses Ctrl+V: our window sees the key.
  (void)typed(1);
  auto clipboard =
      base::testing::command_output("DISPLAY=" + name_ + " xclip -selection clipboard -o");
  ASSERT_TRUE(clipboard);
  EXPECT_EQ(base::as_text(*clipboard), "pasted text");

  XDestroyWindow(display_, window);
  helper.close_input();
  EXPECT_EQ(helper.wait_exit(5000ms), 0);
}

TEST_F(ScreenHelper, CopyAnswersWithTheClipboardsText) {
  // xclip keeps serving the selection in the background until another program takes it.
  ASSERT_TRUE(base::testing::command_output("printf 'from the machine' | DISPLAY=" + name_ +
                                            " xclip -selection clipboard -i >/dev/null 2>&1"));
  ChildProgram helper = start_helper({});
  ASSERT_TRUE(helper.next_of<ScreenMessage::Monitors>());
  helper.send({ScreenInput::Copy{false}});
  auto copied = helper.next_of<ScreenMessage::CopiedText>();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->text, "from the machine");
}

TEST_F(ScreenHelper, LargeClipboardTextsGoInPiecesAndTooLargeOnesChangeNothing) {
  ChildProgram helper = start_helper({});
  ASSERT_TRUE(helper.next_of<ScreenMessage::Monitors>());
  // Above the piece size of 256 KiB: xclip receives it in pieces.
  std::string large(700 * 1000, 'x');
  large.back() = 'y';
  helper.send({ScreenInput::Paste{large}});
  // Over 1 MiB: refused, the clipboard keeps the text before.
  helper.send({ScreenInput::Paste{std::string(2 * 1024 * 1024, 'z')}});
  // Input is applied in order: once the copy answers, both pastes were handled.
  helper.send({ScreenInput::Copy{false}});
  auto copied = helper.next_of<ScreenMessage::CopiedText>();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->text, large);
  auto read = base::testing::command_output("DISPLAY=" + name_ + " xclip -selection clipboard -o");
  ASSERT_TRUE(read);
  EXPECT_EQ(base::as_text(*read), large);
}

TEST_F(ScreenHelper, AViewOnlyHelperFollowsMonitorsButTakesNoInput) {
  ChildProgram helper = start_helper({"--view-only", "--monitor", "1"});
  auto monitors = helper.next_of<ScreenMessage::Monitors>();
  ASSERT_TRUE(monitors);
  EXPECT_EQ(monitors->current, 1u);
  const auto before = pointer();
  helper.send({ScreenInput::MouseMove{0, 0}});
  helper.send({ScreenInput::ShowMonitor{0}});
  auto switched = helper.next_of<ScreenMessage::Monitors>();
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->current, 0u);
  EXPECT_EQ(pointer(), before);
}

TEST_F(ScreenHelper, AMissingDisplayIsTheFailedMessage) {
  ChildProgram helper(std::vector<std::string>{QUORVELD, "screen-helper"}, {"DISPLAY=:9999"}, true);
  auto failed = helper.next_of<ScreenMessage::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "the display :9999 cannot be opened");
  EXPECT_EQ(helper.wait_exit(5000ms), 1);
}

} // namespace
} // namespace quorvel::agent
