/*
 * Checks how the kit hides keyboard input for a frame, delivers a requested paste and keeps the
 * focus on an item that wants keys such as Tab for itself. Input goes in through HeadlessUi and,
 * for some keys and characters, straight into ImGui; each call of ui.frame then runs a page lambda
 * that reads it. Focus given in one frame is read in a later one, which is why the tests draw
 * spare frames before they look.
 */
#include "quorvel/desktop/kit/keyboard_events.h"

#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <array>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

int key_index(ImGuiKey key) {
  return ImGui::GetKeyIndex(key);
}

TEST(KeyboardEvents, TakingTheKeyboardLeavesThePointerAndTheFocusAndHidesTheKeysForTheFrame) {
  HeadlessUi ui;
  // What has to survive, added below in this order with keyboard events in between.
  const std::vector<InputEvent> pointer_and_focus = {
      input_event::PointerMove{10, 20},
      input_event::PointerButton{0, true, {}},
      input_event::Wheel{0, -1},
      input_event::WindowFocus{false},
  };
  ui.add_input(pointer_and_focus[0]);
  ui.add_input(input_event::Key{TerminalKey::A, {}, true});
  ui.add_input(input_event::Text{"a"});
  ui.add_input(pointer_and_focus[1]);
  ui.add_input(input_event::Copy{});
  ui.add_input(input_event::Cut{});
  ui.add_input(input_event::Paste{"pasted"});
  ui.add_input(pointer_and_focus[2]);
  ui.add_input(input_event::Committed{"\xe6\x97\xa5"});
  ui.add_input(pointer_and_focus[3]);
  // The key and character also go into ImGui's own state, which is separate from the kit's event
  // list; removal has to cover both.
  ui.press_key(ImGuiKey_A, true);
  ImGui::GetIO().AddInputCharacter('a');

  bool pressed_before = false;
  // These start at the value the test rejects, so a frame whose body never ran would fail.
  bool down_after = true;
  bool pressed_after = true;
  bool released_after = true;
  bool characters_after = true;
  std::vector<InputEvent> left;
  ui.frame([&] {
    // Read before the removal, to prove that there was a key press to hide.
    pressed_before = ImGui::IsKeyPressed(key_index(ImGuiKey_A), false);
    remove_keyboard_events();
    down_after = ImGui::IsKeyDown(key_index(ImGuiKey_A));
    pressed_after = ImGui::IsKeyPressed(key_index(ImGuiKey_A), true);
    released_after = ImGui::IsKeyReleased(key_index(ImGuiKey_A));
    characters_after = !ImGui::GetIO().InputQueueCharacters.empty();
    left = kit_context().frame_input();
  });
  EXPECT_TRUE(pressed_before);
  EXPECT_EQ(left, pointer_and_focus) << "in their order";
  EXPECT_FALSE(down_after);
  EXPECT_FALSE(pressed_after);
  EXPECT_FALSE(released_after);
  EXPECT_FALSE(characters_after);

  // The key is still held: in the next frame it is down, not pressed again nor released.
  bool down_next = false;
  bool pressed_next = true;
  bool released_next = true;
  ui.frame([&] {
    down_next = ImGui::IsKeyDown(key_index(ImGuiKey_A));
    pressed_next = ImGui::IsKeyPressed(key_index(ImGuiKey_A), false);
    released_next = ImGui::IsKeyReleased(key_index(ImGuiKey_A));
  });
  EXPECT_TRUE(down_next);
  EXPECT_FALSE(pressed_next);
  EXPECT_FALSE(released_next);
  ui.press_key(ImGuiKey_A, false);
  bool released = false;
  ui.frame([&] { released = ImGui::IsKeyReleased(key_index(ImGuiKey_A)); });
  EXPECT_TRUE(released);
}

TEST(KeyboardEvents, TheFramesSecondPassReadsTheWholeInputAgain) {
  HeadlessUi ui;
  ui.add_input(input_event::Text{"x"});
  ui.add_input(input_event::PointerMove{1, 1});
  std::vector<std::size_t> seen;
  int pass = 0;
  ui.frame([&] {
    seen.push_back(kit_context().frame_input().size());
    remove_keyboard_events();
    // Only the first pass asks for a rerun, so one ui.frame call runs the body twice. The removal
    // in pass one must not carry over: both passes see 2 events, the text and the pointer move.
    if (pass++ == 0) {
      kit_context().requests().rerun_reason = "measured";
    }
  });
  EXPECT_EQ(seen, (std::vector<std::size_t>{2, 2}));
  // Starts at a count that no input here gives, so the 0 below must come from the frame itself.
  std::size_t next = 9;
  ui.frame([&] { next = kit_context().frame_input().size(); });
  EXPECT_EQ(next, 0u) << "each frame brings its own input";
}

TEST(KeyboardEvents, APasteAskedForArrivesAtTheEndOfTheNextFramesInput) {
  HeadlessUi ui;
  ui.frame([&] {
    ImGui::SetClipboardText("echo hi\n");
    kit_context().request_paste();
  });
  ui.add_input(input_event::Text{"a"});
  std::vector<InputEvent> input;
  ui.frame([&] { input = kit_context().frame_input(); });
  // The paste was asked for before the "a" was typed, yet comes after it, because it is added at
  // the end of the input.
  EXPECT_EQ(input,
            (std::vector<InputEvent>{input_event::Text{"a"}, input_event::Paste{"echo hi\n"}}));
  ui.frame([&] { input = kit_context().frame_input(); });
  EXPECT_TRUE(input.empty()) << "one paste for one request";
}

// A focusable item 300 x 100 at the cursor, as a terminal pane is.
ImGuiID add_pane_item(const char* name) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = window->GetID(name);
  const ImVec2 at = window->DC.CursorPos;
  const ImRect bounds(at, ImVec2(at.x + 300, at.y + 100));
  // ItemSize moves the layout cursor past the pane; ItemAdd registers its ID, which navigation
  // needs to land on it.
  ImGui::ItemSize(bounds);
  ImGui::ItemAdd(bounds, id);
  return id;
}

// The runs without the lock show that each key does move the focus away, so the locked runs prove
// something.
TEST(KeyboardEvents, WhileLockedTabArrowsAndEscapeLeaveTheFocusOnTheItem) {
  for (const bool locked : {false, true}) {
    for (const ImGuiKey_ key :
         {ImGuiKey_Tab, ImGuiKey_DownArrow, ImGuiKey_UpArrow, ImGuiKey_Escape}) {
      HeadlessUi ui;
      // Given once the window's first frame chose where its navigation starts.
      bool give = false;
      ImGuiID pane = 0;
      ImGuiID focus = 0;
      std::array<char, 16> text{};
      const auto page = [&] {
        ImGui::InputText("above", text.data(), text.size());
        pane = add_pane_item("pane");
        ImGui::InputText("below", text.data(), text.size());
        // The focus is given in one frame only. Given in each frame, it would come back by itself
        // and hide a key that moved it.
        if (std::exchange(give, false)) {
          give_keyboard_focus(pane);
        }
        // The lock is renewed in each frame in which the pane still has the focus, and is not
        // asked for otherwise.
        if (locked && keyboard_focus() == pane) {
          lock_keyboard_to(pane);
        }
        focus = keyboard_focus();
      };
      ui.frame(page);
      give = true;
      ui.frame(page);
      ui.frame(page);
      ASSERT_EQ(focus, pane);
      ui.tap_key(key, page);
      ui.frame(page);
      if (locked) {
        EXPECT_EQ(focus, pane) << "key " << key;
      } else {
        EXPECT_NE(focus, pane) << "without the lock key " << key << " moves the focus";
      }
    }
  }
}

TEST(KeyboardEvents, ALockedItemLeavesOtherItemsClickable) {
  HeadlessUi ui;
  bool give = false;
  bool clicked = false;
  const auto page = [&] {
    const ImGuiID pane = add_pane_item("pane");
    if (std::exchange(give, false)) {
      give_keyboard_focus(pane);
    }
    if (keyboard_focus() == pane) {
      lock_keyboard_to(pane);
    }
    // Button stands first in the expression so that it is drawn in every frame; after the || it
    // would vanish once clicked.
    clicked = ImGui::Button("button", ImVec2(100, 30)) || clicked;
  };
  ui.frame(page);
  give = true;
  ui.frame(page);
  ui.frame(page);
  const ImGuiWindow* window = ImGui::FindWindowByName("page");
  ASSERT_NE(window, nullptr);
  // The pane takes the first 100 points of the content, so 120 below the window's top falls in the
  // 30-point button under it.
  ui.click(ImVec2(window->Pos.x + 50, window->Pos.y + 120), page);
  EXPECT_TRUE(clicked);
}

TEST(KeyboardEvents, HoldingCtrlTabSwitchesNoWindowAndLeavesTheFocusWhereItIs) {
  HeadlessUi ui;
  bool give = false;
  ImGuiID pane = 0;
  ImGuiID focus = 0;
  const auto page = [&] {
    ImGui::Button("above");
    pane = add_pane_item("pane");
    if (std::exchange(give, false)) {
      give_keyboard_focus(pane);
    }
    focus = keyboard_focus();
  };
  ui.frame(page);
  give = true;
  ui.frame(page);
  ImGui::GetIO().KeyCtrl = true;
  ui.press_key(ImGuiKey_Tab, true);
  // 40 frames of 0.05 s hold the keys for 2 seconds. ImGui's window switcher sets
  // NavWindowingTarget while it is active, so a null in each frame means that it never started.
  for (int i = 0; i < 40; ++i) {
    ui.frame(page, 0.05);
    ASSERT_EQ(GImGui->NavWindowingTarget, nullptr) << "frame " << i;
  }
  ui.press_key(ImGuiKey_Tab, false);
  ImGui::GetIO().KeyCtrl = false;
  // Letting go of Ctrl is when ImGui would carry out a window switch, so the focus is checked
  // after that.
  ui.frame(page);
  ui.frame(page);
  EXPECT_EQ(focus, pane);
}

} // namespace
} // namespace quorvel::desktop::kit
