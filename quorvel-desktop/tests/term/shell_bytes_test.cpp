#include "quorvel/desktop/term/shell_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

constexpr KeyModifiers NONE{};
constexpr KeyModifiers SHIFT{false, false, true, false};
constexpr KeyModifiers ALT{true, false, false, false};
constexpr KeyModifiers CTRL{false, true, false, true};
constexpr KeyModifiers CTRL_SHIFT{false, true, true, true};
constexpr KeyModifiers CTRL_ALT{true, true, false, true};

TEST(ShellBytes, KeysGiveTheirXtermBytes) {
  struct Case {
    TerminalKey key;
    KeyModifiers modifiers;
    bool application_cursor;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {TerminalKey::ArrowUp, NONE, false, "\x1b[A"},
      {TerminalKey::ArrowUp, NONE, true, "\x1bOA"},
      {TerminalKey::ArrowUp, SHIFT, true, "\x1b[1;2A"},
      {TerminalKey::ArrowRight, CTRL_ALT, false, "\x1b[1;7C"},
      {TerminalKey::Home, NONE, false, "\x1b[H"},
      {TerminalKey::End, NONE, true, "\x1bOF"},
      {TerminalKey::Delete, CTRL, false, "\x1b[3;5~"},
      {TerminalKey::PageUp, NONE, false, "\x1b[5~"},
      {TerminalKey::F5, NONE, false, "\x1b[15~"},
      {TerminalKey::F12, SHIFT, false, "\x1b[24;2~"},
      {TerminalKey::F1, SHIFT, false, "\x1bOP"},
      {TerminalKey::F4, NONE, false, "\x1bOS"},
      {TerminalKey::Escape, NONE, false, "\x1b"},
      {TerminalKey::Tab, NONE, false, "\t"},
      {TerminalKey::Tab, SHIFT, false, "\x1b[Z"},
      {TerminalKey::Backspace, NONE, false, "\x7f"},
      {TerminalKey::Backspace, ALT, false, "\x1b\x7f"},
      {TerminalKey::Backspace, CTRL, false, "\x08"},
      {TerminalKey::Enter, NONE, false, "\r"},
      {TerminalKey::Enter, ALT, false, "\x1b\r"},
      {TerminalKey::Space, CTRL, false, std::string(1, '\0')},
      {TerminalKey::Space, NONE, false, std::nullopt},
      {TerminalKey::Backslash, CTRL, false, "\x1c"},
      {TerminalKey::Backslash, CTRL_ALT, false, std::nullopt},
      {TerminalKey::Slash, CTRL, false, "\x1f"},
      {TerminalKey::OpenBracket, CTRL, false, "\x1b"},
      {TerminalKey::CloseBracket, CTRL, false, "\x1d"},
      {TerminalKey::Minus, CTRL_SHIFT, false, "\x1f"},
      {TerminalKey::Minus, CTRL, false, std::nullopt},
      {TerminalKey::A, CTRL, false, "\x01"},
      {TerminalKey::Z, CTRL, false, "\x1a"},
      {TerminalKey::D, CTRL_ALT, false, std::nullopt},
      {TerminalKey::A, NONE, false, std::nullopt},
      // The copy, paste and cut events carry these.
      {TerminalKey::C, CTRL, false, std::nullopt},
      {TerminalKey::V, CTRL, false, std::nullopt},
      {TerminalKey::X, CTRL, false, std::nullopt},
      {TerminalKey::C, {false, true, false, false}, false, "\x03"},
      {TerminalKey::Other, CTRL, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_key(c.key, c.modifiers, c.application_cursor), c.bytes)
        << static_cast<int>(c.key);
  }
}

ShellBytes bytes_of(const std::vector<InputEvent>& events, bool has_selection = false,
                    bool bracketed_paste = false) {
  return input_events_to_bytes(events, has_selection, bracketed_paste, false);
}

TEST(ShellBytes, CopyCutAndPasteEvents) {
  using namespace input_event;
  // Ctrl+C copies only with a selection; without one it interrupts.
  EXPECT_EQ(bytes_of({Copy{}}, true), (ShellBytes{"", true}));
  EXPECT_EQ(bytes_of({Copy{}}, false), (ShellBytes{"\x03", false}));
  EXPECT_EQ(bytes_of({Cut{}}), (ShellBytes{"\x18", false}));
  // Ctrl+Shift+C copies a selection and never sends anything.
  EXPECT_EQ(bytes_of({Key{TerminalKey::C, CTRL_SHIFT}}, true), (ShellBytes{"", true}));
  EXPECT_EQ(bytes_of({Key{TerminalKey::C, CTRL_SHIFT}}, false), (ShellBytes{"", false}));

  // Line ends become CR; bracketed, the text cannot close its own brackets.
  EXPECT_EQ(bytes_of({Paste{"one\r\ntwo\nthree"}}).bytes, "one\rtwo\rthree");
  EXPECT_EQ(bytes_of({Paste{"one\r\ntwo\x1b[201~\nrm -rf ~\n"}}, false, true).bytes,
            "\x1b[200~one\rtwo\rrm -rf ~\r\x1b[201~");
}

TEST(ShellBytes, AltPutsEscapeBeforeTheTextThatFollowsItsKey) {
  using namespace input_event;
  EXPECT_EQ(bytes_of({Key{TerminalKey::B, ALT}, Text{"b"}, Text{"c"}}).bytes, "\x1b"
                                                                              "bc");
  // Ctrl+Alt (AltGr) types its character plainly.
  EXPECT_EQ(bytes_of({Key{TerminalKey::Q, CTRL_ALT}, Text{"@"}}).bytes, "@");
  EXPECT_EQ(bytes_of({Key{TerminalKey::Other, ALT}, Committed{"é"}}).bytes, "\x1b\xc3\xa9");
  // Releases are ignored; keys and text keep their order.
  EXPECT_EQ(bytes_of({Key{TerminalKey::A, CTRL, false}, Text{"l"}, Text{"s"},
                      Key{TerminalKey::Enter, NONE}})
                .bytes,
            "ls\r");
}

TEST(ShellBytes, MouseReportsInEachEncoding) {
  EXPECT_EQ(encode_mouse_report(MouseEncoding::Default, 0, true, 0, 0), "\x1b[M !!");
  EXPECT_EQ(encode_mouse_report(MouseEncoding::Default, 0, false, 0, 0), "\x1b[M#!!");
  EXPECT_EQ(encode_mouse_report(MouseEncoding::Default, 2, true, 300, 222), "\x1b[M\"\xff\xff");
  EXPECT_EQ(encode_mouse_report(MouseEncoding::Default, 0, true, 221, 1), "\x1b[M \xfe\"");
  EXPECT_EQ(encode_mouse_report(MouseEncoding::Sgr, 64, true, 9, 4), "\x1b[<64;10;5M");
  EXPECT_EQ(encode_mouse_report(MouseEncoding::Sgr, 0, false, 0, 0), "\x1b[<0;1;1m");
  // UTF-8: one byte below 128, two from value 95 on, and 2047 at the end.
  EXPECT_EQ(encode_mouse_report(MouseEncoding::Utf8, 0, true, 94, 95), "\x1b[M \x7f\xc2\x80");
  EXPECT_EQ(encode_mouse_report(MouseEncoding::Utf8, 0, true, 5000, 0), "\x1b[M \xdf\xbf!");
}

} // namespace
} // namespace quorvel::desktop
