#include "quorvel/desktop/term/terminal_screen.h"

#include "screen_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {
namespace {

struct ScreenCase {
  std::string_view name;
  std::uint16_t rows;
  std::uint16_t cols;
  std::string input;
  std::vector<std::string> expected;
  std::uint16_t cursor_row;
  std::uint16_t cursor_col;
};

const std::vector<ScreenCase>& screen_cases() {
  static const std::vector<ScreenCase> cases = {
      {"plain text", 4, 10, "hello", {"hello"}, 0, 5},
      {"a full row waits to wrap", 4, 10, "0123456789", {"0123456789"}, 0, 9},
      {"the next character wraps", 4, 10, "0123456789AB", {"0123456789", "AB"}, 1, 2},
      {"backspace, carriage return and tab", 4, 20, "ab\bc\tX\rZ", {"Zc      X"}, 0, 1},
      {"cursor position", 4, 10, "\x1b[3;4Hx", {"", "", "   x"}, 2, 4},
      {"relative moves stop at the edges",
       4,
       10,
       "\x1b[99B\x1b[99Cz\x1b[99A\x1b[99Da",
       {"a", "", "", "         z"},
       0,
       1},
      {"erase to the end of the line", 4, 10, "abcdef\x1b[4D\x1b[K", {"ab"}, 0, 2},
      {"erase the display below", 4, 10, "a\r\nb\r\nc\x1b[2;1H\x1b[J", {"a"}, 1, 0},
      {"insert cells", 4, 10, "abcdef\x1b[1;2H\x1b[2@", {"a  bcdef"}, 0, 1},
      {"delete cells", 4, 10, "abcdef\x1b[1;2H\x1b[2P", {"adef"}, 0, 1},
      {"erase characters", 4, 10, "abcdef\x1b[1;2H\x1b[2X", {"a  def"}, 0, 1},
      {"insert mode", 4, 10, "abc\r\x1b[4hX", {"Xabc"}, 0, 1},
      {"repeat the last character", 4, 10, "a\x1b[3b", {"aaaa"}, 0, 4},
      {"repeat stops at the screen", 2, 4, "a\x1b[65535b", {"aaaa", "a"}, 1, 1},
      {"line drawing through G0", 4, 10, "\x1b(0qxl\x1b(Bq", {"─│┌q"}, 0, 4},
      {"line drawing through shift out", 4, 10, "\x1b)0\x0eq\x0fq", {"─q"}, 0, 2},
      {"wide characters take two columns", 4, 10, "界a", {"界a"}, 0, 3},
      {"a wide character at the last column wraps first",
       4,
       10,
       "012345678界",
       {"012345678", "界"},
       1,
       2},
      {"writing over half a wide character blanks the other", 4, 10, "界\x1b[1;2Hx", {" x"}, 0, 2},
      {"combining marks join their base", 4, 10, "e\xcc\x81x", {"e\xcc\x81x"}, 0, 2},
      {"bad UTF-8 reads as replacement characters",
       4,
       10,
       "\xff\xc3(\xe2\x82"
       "a",
       {"\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd"
        "a"},
       0,
       5},
      {"OSC strings are skipped",
       4,
       10,
       "a\x1b]0;title\x07"
       "b\x1b]52;c;QQ==\x1b\\c",
       {"abc"},
       0,
       3},
      {"DCS, APC, PM and SOS strings are skipped",
       4,
       10,
       "a\x1bPq#0;1\x1b\\b\x1b_x\x1b\\c\x1b^y\x1b\\d\x1bXz\x1b\\e",
       {"abcde"},
       0,
       5},
      {"seventeen parameters",
       4,
       10,
       "\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17mX",
       {"X"},
       0,
       1},
      {"forty parameters",
       4,
       10,
       "\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;3Hx",
       {"x"},
       0,
       1},
      {"numbers saturate", 4, 10, "\x1b[99999999999999999999999Cx", {"         x"}, 0, 9},
      {"save and restore the cursor",
       4,
       10,
       "ab\x1b"
       "7\x1b[3;3Hc\x1b"
       "8d",
       {"abd", "", "  c"},
       0,
       3},
      {"reverse index at the top scrolls down", 4, 10, "a\x1bMb", {" b", "a"}, 0, 2},
      {"scroll region", 4, 10, "1\r\n2\r\n3\r\n4\x1b[2;3r\x1b[3;1H\n", {"1", "3", "", "4"}, 2, 0},
      {"origin mode counts from the region",
       4,
       10,
       "\x1b[2;3r\x1b[?6h\x1b[1;1Hx\x1b[9;1Hy",
       {"", "x", "y"},
       2,
       1},
      {"insert and delete lines", 4, 10, "1\r\n2\r\n3\x1b[2;1H\x1b[L", {"1", "", "2", "3"}, 1, 0},
      {"scroll up and down", 4, 10, "1\r\n2\r\n3\x1b[S", {"2", "3"}, 2, 1},
      {"screen alignment", 2, 3, "\x1b#8", {"EEE", "EEE"}, 0, 0},
      {"tab stops cleared and set",
       4,
       20,
       "\x1b[3g\x1b[5G\x1bH\r\tX\tY",
       {"    X" + std::string(14, ' ') + "Y"},
       0,
       19},
      {"back tab", 4, 20, "\x1b[12G\x1b[Zx", {"        x"}, 0, 9},
      {"full reset",
       4,
       10,
       "abc\x1b"
       "c",
       {},
       0,
       0},
      {"next and previous line",
       4,
       10,
       "ab\x1b"
       "E"
       "c\x1b[2F"
       "d",
       {"db", "c"},
       0,
       1},
      {"a line position", 4, 10, "ab\x1b[3dc", {"ab", "", "  c"}, 2, 3},
  };
  return cases;
}

// Each input fed whole, byte by byte, and cut in two at every place gives the same screen.
TEST(TerminalScreen, SequencesGiveTheirGridAndCursorHoweverTheBytesAreCut) {
  for (const ScreenCase& c : screen_cases()) {
    std::vector<std::vector<std::string_view>> feeds;
    feeds.push_back({c.input});
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.input.size(); ++i) {
      bytes.push_back(std::string_view(c.input).substr(i, 1));
    }
    feeds.push_back(bytes);
    for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
      feeds.push_back(
          {std::string_view(c.input).substr(0, cut), std::string_view(c.input).substr(cut)});
    }
    for (std::size_t f = 0; f < feeds.size(); ++f) {
      TerminalScreen screen(c.rows, c.cols, 100);
      for (const auto piece : feeds[f]) {
        screen.process(piece);
      }
      ASSERT_EQ(testing::screen_rows(screen), c.expected) << c.name << ", feed " << f;
      ASSERT_EQ(screen.cursor_row(), c.cursor_row) << c.name << ", feed " << f;
      ASSERT_EQ(screen.cursor_col(), c.cursor_col) << c.name << ", feed " << f;
    }
  }
}

TEST(TerminalScreen, WrappedRowsAreMarkedAndLinesEndedByLineFeedsAreNot) {
  TerminalScreen screen(4, 10, 100);
  screen.process("0123456789AB\r\nnext");
  const auto rows = screen.visible_rows_text(0, 10);
  EXPECT_TRUE(rows[0].wrapped);
  EXPECT_FALSE(rows[1].wrapped);
  EXPECT_FALSE(rows[2].wrapped);
  // A row that is full but was never continued is not wrapped.
  TerminalScreen full(4, 10, 100);
  full.process("0123456789\r\nx");
  EXPECT_FALSE(full.visible_rows_text(0, 10)[0].wrapped);
}

TEST(TerminalScreen, CellsKeepTheirColoursAndAttributesInBothForms) {
  TerminalScreen screen(4, 20, 100);
  screen.process("\x1b[1;3;4;7;38;5;100;48;2;1;2;3mA"
                 "\x1b[0;2;38:2::10:20:30mB"
                 "\x1b[38:2:40:50:60;48:5:7mC"
                 "\x1b[22;23;24;27;39;49;91;104mD"
                 "\x1b[21mE\x1b[mF\x1b[38;5;300mG");
  auto style = [&](std::uint16_t col) {
    return screen.cell(0, col)->style;
  };
  EXPECT_EQ(style(0).attributes,
            ATTRIBUTE_BOLD | ATTRIBUTE_ITALIC | ATTRIBUTE_UNDERLINE | ATTRIBUTE_INVERSE);
  EXPECT_EQ(style(0).foreground, TerminalColor::palette(100));
  EXPECT_EQ(style(0).background, TerminalColor::rgb(1, 2, 3));
  EXPECT_EQ(style(1).attributes, ATTRIBUTE_DIM);
  EXPECT_EQ(style(1).foreground, TerminalColor::rgb(10, 20, 30));
  EXPECT_EQ(style(2).foreground, TerminalColor::rgb(40, 50, 60));
  EXPECT_EQ(style(2).background, TerminalColor::palette(7));
  EXPECT_EQ(style(3).attributes, 0);
  EXPECT_EQ(style(3).foreground, TerminalColor::palette(9));
  EXPECT_EQ(style(3).background, TerminalColor::palette(12));
  EXPECT_EQ(style(4).attributes, ATTRIBUTE_UNDERLINE);
  EXPECT_EQ(style(5), CellStyle{});
  // A palette index past 255 changes nothing.
  EXPECT_EQ(style(6), CellStyle{});
  EXPECT_EQ(screen.cell(0, 0)->text, "A");
}

TEST(TerminalScreen, ModesAreReadAndWrittenBackAsTheSequencesThatSetThem) {
  TerminalScreen screen(4, 10, 100);
  screen.process("\x1b[?1h\x1b=\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b[?25l\x1b[4 q"
                 "\x1b[1;31m");
  const TerminalModes& modes = screen.modes();
  EXPECT_TRUE(modes.application_cursor);
  EXPECT_TRUE(modes.application_keypad);
  EXPECT_TRUE(modes.bracketed_paste);
  EXPECT_TRUE(modes.cursor_hidden);
  EXPECT_EQ(modes.mouse, MouseMode::Drag);
  EXPECT_EQ(modes.mouse_encoding, MouseEncoding::Sgr);
  EXPECT_EQ(modes.cursor_shape, 4);
  EXPECT_EQ(screen.input_mode_sequences(), "\x1b[?1h\x1b=\x1b[?2004h\x1b[?1002h\x1b[?1006h");
  EXPECT_EQ(screen.current_style_parameters(), "1;38;5;1");

  // Each mouse mode, and turning off only the one in force.
  const std::vector<std::pair<std::string, MouseMode>> mice = {
      {"\x1b[?9h", MouseMode::Press},
      {"\x1b[?1000h", MouseMode::PressRelease},
      {"\x1b[?1003h", MouseMode::Motion},
      {"\x1b[?1003h\x1b[?1000l", MouseMode::Motion},
      {"\x1b[?1003h\x1b[?1003l", MouseMode::None},
  };
  for (const auto& [input, expected] : mice) {
    TerminalScreen mouse(4, 10, 100);
    mouse.process(input);
    EXPECT_EQ(mouse.modes().mouse, expected) << input.substr(1);
  }
  // A soft reset gives the cursor back and leaves the screen.
  screen.process("x\x1b[!p");
  EXPECT_FALSE(screen.modes().cursor_hidden);
  EXPECT_FALSE(screen.modes().application_cursor);
  EXPECT_EQ(screen.current_style_parameters(), "");
  EXPECT_EQ(testing::screen_rows(screen), std::vector<std::string>{"x"});
}

TEST(TerminalScreen, TheAlternateScreenHasNoScrollbackAndGivesTheMainOneBack) {
  TerminalScreen screen(3, 10, 100);
  screen.process("main\x1b[?1049h");
  EXPECT_TRUE(screen.modes().alternate_screen);
  EXPECT_TRUE(testing::screen_rows(screen).empty());
  screen.process("\x1b[1;1H1\r\n2\r\n3\r\n4\r\n5");
  EXPECT_EQ(screen.scrollback_lines(), 0U);
  EXPECT_EQ(testing::screen_rows(screen), (std::vector<std::string>{"3", "4", "5"}));
  screen.process("\x1b[?1049l");
  EXPECT_FALSE(screen.modes().alternate_screen);
  EXPECT_EQ(testing::screen_rows(screen), std::vector<std::string>{"main"});
  EXPECT_EQ(screen.cursor_col(), 4);
}

TEST(TerminalScreen, LinesLeavingTheTopGoToTheScrollbackAtTheirUsedWidth) {
  TerminalScreen screen(4, 1000, 5000);
  for (int i = 0; i < 6000; ++i) {
    screen.process("line " + std::to_string(i) + "\r\n");
  }
  EXPECT_EQ(screen.scrollback_lines(), 5000U);
  // The newest stored line is the one that left last, at its used width.
  const TerminalRow* newest = screen.line(-1);
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(screen.row_text(-1), "line 5996");
  EXPECT_EQ(newest->cells.size(), 9U);
  EXPECT_EQ(screen.row_text(-5000), "line 997");
  EXPECT_EQ(screen.line(-5001), nullptr);

  // The view scrolls back, held to what is stored; ESC[3J empties the scrollback.
  screen.set_scrollback_offset(2);
  EXPECT_EQ(screen.visible_rows_text(0, 1000)[0].text, "line 5995");
  screen.set_scrollback_offset(99999);
  EXPECT_EQ(screen.scrollback_offset(), 5000U);
  screen.process("\x1b[3J");
  EXPECT_EQ(screen.scrollback_lines(), 0U);
  EXPECT_EQ(screen.scrollback_offset(), 0U);
}

TEST(TerminalScreen, MarksPerCellStopAtSixteenCharactersAndLongRunsStayBounded) {
  TerminalScreen screen(2, 10, 10);
  std::string marks = "e";
  for (int i = 0; i < 40; ++i) {
    marks += "\xcc\x81";
  }
  screen.process(marks);
  std::string expected = "e";
  for (int i = 0; i < 15; ++i) {
    expected += "\xcc\x81";
  }
  EXPECT_EQ(screen.cell(0, 0)->text, expected);
  // Rewriting one cell with marks again and again does not grow the row.
  for (int i = 0; i < 1000; ++i) {
    screen.process("\rx\xcc\x81");
  }
  EXPECT_LE(screen.line(0)->marks.size(), 10U);
  EXPECT_EQ(screen.cell(0, 0)->text, "x\xcc\x81");
}

TEST(TerminalScreen, SizesAreHeldToOneThousandAndShrinkingKeepsTheCursorRowInView) {
  TerminalScreen screen(0, 5000, 100);
  EXPECT_EQ(screen.rows(), 1);
  EXPECT_EQ(screen.cols(), 1000);
  TerminalScreen small(4, 10, 100);
  small.process("1\r\n2\r\n3\r\n4");
  small.set_size(2, 10);
  EXPECT_EQ(testing::screen_rows(small), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(small.scrollback_lines(), 2U);
  EXPECT_EQ(small.cursor_row(), 1);
  small.set_size(3, 4);
  small.process("\x1b[3;1Habcdefg");
  EXPECT_EQ(testing::screen_rows(small), (std::vector<std::string>{"4", "abcd", "efg"}));
}

} // namespace
} // namespace quorvel::desktop
