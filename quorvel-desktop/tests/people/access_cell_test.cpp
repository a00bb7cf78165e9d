/*
 * Checks the text that counts reached machines and the drawn access cell that carries it. The
 * count cases go straight to reached_machines_text, while the drawing test runs the cell through a
 * headless window frame by frame and reads back texts, colours and positions. Both get their cells
 * from one helper, so the cases differ in the counts and the left-out flag alone.
 */
#include "quorvel/desktop/people/access_cell.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

namespace quorvel::desktop::access_cell_test {
namespace {

using testing::HeadlessUi;

// ALL_PERMISSIONS is what the drawing test sees as "Do everything"; another mask here would change
// the sentence it looks for.
AccessCell cell(std::size_t reached, std::size_t machines, bool hide_one = false) {
  AccessCell made;
  made.allow = proto::ALL_PERMISSIONS;
  made.reached = reached;
  made.machines = machines;
  made.hide_one = hide_one;
  made.singular = "machine";
  made.plural = "machines";
  return made;
}

TEST(AccessCellTest, TheCountSaysAllOneOrHowMany) {
  struct Case {
    const char* name;
    AccessCell cell;
    const char* want;
  };
  // "all" needs more than one machine: 5 of 5 gives "all 5 machines", but 1 of 1 stays "1
  // machine". With hide_one set, a count of one gives an empty text.
  const Case cases[] = {
      {"every machine", cell(5, 5), "all 5 machines"},
      {"some", cell(3, 5), "3 machines"},
      {"one", cell(1, 5), "1 machine"},
      {"one left out", cell(1, 5, true), ""},
      {"one of one is still one", cell(1, 1), "1 machine"},
      {"none of five", cell(0, 5), "0 machines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reached_machines_text(c.cell), c.want);
  }
}

TEST(AccessCellTest, ACellWithAListIsMutedAndItsButtonTogglesShowAndHide) {
  HeadlessUi ui(ImVec2(500, 300));
  AccessCell listed = cell(3, 5);
  listed.can_list = true;
  bool pressed = false;
  // The cell reports a press and leaves list_shown to its caller, so the page flips it here and
  // the new button label shows in the next frame.
  const auto page = [&] {
    if (show_access_cell(listed)) {
      pressed = true;
      listed.list_shown = !listed.list_shown;
    }
  };
  ui.frame(page);
  const auto sentence = ui.find_text("Do everything");
  const auto count = ui.find_text("3 machines");
  ASSERT_TRUE(sentence);
  ASSERT_TRUE(count);
  EXPECT_EQ(kit::to_string(sentence->colour), kit::to_string(kit::MUTED));
  EXPECT_EQ(kit::to_string(count->colour), kit::to_string(kit::MUTED));
  EXPECT_GT(count->min.y, sentence->max.y - 1);
  EXPECT_FALSE(ui.find_text("Hide"));
  ASSERT_TRUE(ui.click_text("Show", page));
  EXPECT_TRUE(pressed);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Hide"));
  EXPECT_FALSE(ui.find_text("Show"));

  // Without a list the sentence is in TEXT and there is no button.
  AccessCell plain = cell(1, 5, true);
  ui.frame([&] { EXPECT_FALSE(show_access_cell(plain)); });
  const auto plain_sentence = ui.find_text("Do everything");
  ASSERT_TRUE(plain_sentence);
  EXPECT_EQ(kit::to_string(plain_sentence->colour), kit::to_string(kit::TEXT));
  EXPECT_FALSE(ui.find_text("Show"));
  // A single text in the whole frame shows that the hidden count leaves no line of its own behind.
  EXPECT_EQ(ui.texts().size(), 1u);
}

} // namespace
} // namespace quorvel::desktop::access_cell_test
