#include "quorvel/desktop/term/screen_find.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

TerminalScreen screen_with(std::uint16_t rows, std::uint16_t cols, const std::string& output) {
  TerminalScreen screen(rows, cols, 100);
  screen.process(output);
  return screen;
}

Selection range(std::int32_t start_row, std::uint16_t start_col, std::int32_t end_row,
                std::uint16_t end_col) {
  return {{start_row, start_col}, {end_row, end_col}};
}

TEST(ScreenFind, MatchesFoldCaseOneCharacterForOne) {
  const TerminalScreen screen = screen_with(4, 40, "hello Hello HELLO\r\nstraße strasse");
  EXPECT_EQ(find_in_screen(screen, "HELLO"),
            (std::vector<Selection>{range(0, 0, 0, 4), range(0, 6, 0, 10), range(0, 12, 0, 16)}));
  // The sharp s is not a double s in either direction.
  EXPECT_EQ(find_in_screen(screen, "strasse"), std::vector<Selection>{range(1, 7, 1, 13)});
  EXPECT_EQ(find_in_screen(screen, "straße"), std::vector<Selection>{range(1, 0, 1, 5)});
  EXPECT_TRUE(find_in_screen(screen, "").empty());
  // Latin-1 capitals fold too.
  EXPECT_EQ(find_in_screen(screen_with(2, 10, "café"), "CAFÉ"),
            std::vector<Selection>{range(0, 0, 0, 3)});
}

TEST(ScreenFind, AMatchCrossesTheRightEdgeOfAWrappedRow) {
  const TerminalScreen screen = screen_with(4, 80, std::string(77, '.') + "abcde rest");
  EXPECT_EQ(find_in_screen(screen, "abcde"), std::vector<Selection>{range(0, 77, 1, 1)});
  // A wrapped row of other characters runs on without padding.
  const TerminalScreen wide = screen_with(4, 5, "ab界cd");
  EXPECT_EQ(find_in_screen(wide, "界cd"), std::vector<Selection>{range(0, 2, 1, 0)});
}

TEST(ScreenFind, ScrollbackMatchesHaveNegativeRowsOldestFirstAndTheViewStays) {
  TerminalScreen screen(2, 20, 100);
  screen.process("needle one\r\nx\r\nneedle two\r\ny\r\nneedle three");
  screen.set_scrollback_offset(1);
  EXPECT_EQ(find_in_screen(screen, "needle"),
            (std::vector<Selection>{range(-3, 0, -3, 5), range(-1, 0, -1, 5), range(1, 0, 1, 5)}));
  EXPECT_EQ(screen.scrollback_offset(), 1U);
}

TEST(ScreenFind, MatchesDoNotOverlapAndWideCharactersCountTwoColumns) {
  EXPECT_EQ(find_in_screen(screen_with(2, 10, "aaaa"), "aa"),
            (std::vector<Selection>{range(0, 0, 0, 1), range(0, 2, 0, 3)}));
  EXPECT_EQ(find_in_screen(screen_with(2, 10, "日本x"), "x"),
            std::vector<Selection>{range(0, 4, 0, 4)});
  // A base letter with a combining mark is two characters of one cell.
  EXPECT_EQ(find_in_screen(screen_with(2, 10, "e\xcc\x81t"), "t"),
            std::vector<Selection>{range(0, 1, 0, 1)});
}

TEST(SelectedText, WrappedRowsRunOnAndOtherRowsEndWithALineFeed) {
  const TerminalScreen wrapped = screen_with(4, 10, "0123456789abcdef");
  EXPECT_EQ(selected_screen_text(wrapped, range(0, 5, 1, 2)), "56789abc");
  const TerminalScreen three = screen_with(4, 10, "one   \r\ntwo\r\nthree");
  EXPECT_EQ(selected_screen_text(three, range(0, 0, 2, 9)), "one\ntwo\nthree");
  // The ends may come in either order; a wide character is taken once.
  EXPECT_EQ(selected_screen_text(three, range(1, 2, 0, 1)), "ne\ntwo");
  const TerminalScreen wide = screen_with(2, 10, "a界b");
  EXPECT_EQ(selected_screen_text(wide, range(0, 0, 0, 3)), "a界b");
  // Rows before the oldest stored line are left out.
  EXPECT_EQ(selected_screen_text(three, range(-50, 0, 0, 2)), "one");
}

TEST(WordCells, PathsAreWordsAndSpacesEndThem) {
  const TerminalScreen screen = screen_with(2, 40, "ls /usr/lib/x86_64.so: done 界");
  std::string words;
  for (std::uint16_t col = 0; col < 32; ++col) {
    words += is_word_cell(screen, 0, col) ? 'w' : '.';
  }
  EXPECT_EQ(words, "ww.wwwwwwwwwwwwwwwwwww.wwww.ww..");
  EXPECT_FALSE(is_word_cell(screen, 5, 0));
  EXPECT_FALSE(is_word_cell(screen, 0, 40));
}

} // namespace
} // namespace quorvel::desktop
