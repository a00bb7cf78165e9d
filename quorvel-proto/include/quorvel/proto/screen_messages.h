#pragma once
// The two message sequences of a shared screen: `ScreenMessage` towards the viewer (pictures,
// the pointer, the monitors, notices) and `ScreenInput` towards the machine (acknowledgements,
// mouse, keys, text, clipboard). They travel as frames (frame.h) on the viewer's stream after
// `ScreenStarted`, and are also the whole protocol of the screen helper: `ScreenInput` frames
// on its standard input, `ScreenMessage` frames on its standard output.
//
//     ScreenMessage  0 Monitors    monitors [MonitorInfo], current u32
//                    1 FrameStart  number u64, width u16, height u16
//                    2 Part        x u16, y u16, jpeg bytes
//                    3 FrameEnd    number u64
//                    4 Cursor      x u16, y u16, shape CursorShape
//                    5 CopiedText  text | 6 Notice text | 7 Failed text
//     MonitorInfo    name text, width u32, height u32, primary bool
//     ScreenInput    0 Seen number u64 | 1 ShowMonitor index u32
//                    2 MouseMove x u16, y u16 | 3 MouseButton button MouseButton, down bool
//                    4 Wheel x i16, y i16 | 5 Modifiers shift, ctrl, alt, win bool
//                    6 Key key Key, down bool | 7 Text text | 8 Copy cut bool
//                    9 Paste text | 10 CtrlAltDel
//     Key            0 Char character | 1 F number u8 | 2 Enter ... 17 Windows
//
// A character is written like a text of its UTF-8 bytes (a length of 1 to 4, then the bytes)
// and must be exactly one code point. Cursor and mouse positions are not pixels: 0..65535
// spans the shown monitor from its left (top) edge to its right (bottom) edge. Part positions
// are pixels of the monitor's picture.

#include "quorvel/proto/codec.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::proto {

// The agent refuses a viewer frame longer than this (1 MiB plus 64) before reading it.
inline constexpr std::size_t MAX_VIEWER_FRAME_LEN = std::size_t{1024} * 1024 + 64;

// Positions on the shown monitor run from 0 to this.
inline constexpr std::uint32_t SCREEN_POSITION_MAX = 65535;

struct MonitorInfo {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// `Arrow` also stands for every pointer that is none of the others; `Wait` for both the busy
// and the working-in-background pointers.
enum class CursorShape {
  Arrow,
  Text,
  Hand,
  Wait,
  ResizeWestEast,
  ResizeNorthSouth,
  ResizeNorthWestSouthEast,
  ResizeNorthEastSouthWest,
  Move,
  Crosshair,
  Hidden,
};
constexpr std::uint32_t variant_count(CursorShape) {
  return 11;
}

struct ScreenMessage {
  // The machine's monitors and the index of the one shown.
  struct Monitors {
    std::vector<MonitorInfo> monitors;
    // No default member initializer: the first alternative of a nested variant must be
    // default-constructible before the enclosing record is complete.
    std::uint32_t current;
    friend bool operator==(const Monitors&, const Monitors&) = default;
  };
  // A picture begins; the size is the whole monitor's in pixels.
  struct FrameStart {
    std::uint64_t number = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const FrameStart&, const FrameStart&) = default;
  };
  // One changed rectangle as a complete JPEG image whose top-left pixel goes to (x, y).
  struct Part {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::vector<std::uint8_t> jpeg;
    friend bool operator==(const Part&, const Part&) = default;
  };
  struct FrameEnd {
    std::uint64_t number = 0;
    friend bool operator==(const FrameEnd&, const FrameEnd&) = default;
  };
  struct Cursor {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    CursorShape shape = CursorShape::Arrow;
    friend bool operator==(const Cursor&, const Cursor&) = default;
  };
  // What a `Copy` put on the machine's clipboard.
  struct CopiedText {
    std::string text;
    friend bool operator==(const CopiedText&, const CopiedText&) = default;
  };
  // Shown over the picture; an empty text removes it.
  struct Notice {
    std::string text;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  // The helper cannot go on; always its last message.
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };

  std::variant<Monitors, FrameStart, Part, FrameEnd, Cursor, CopiedText, Notice, Failed> value;

  friend bool operator==(const ScreenMessage&, const ScreenMessage&) = default;
};

enum class MouseButton { Left, Right, Middle, X1, X2 };
constexpr std::uint32_t variant_count(MouseButton) {
  return 5;
}

struct Key {
  // One character, a single code point.
  struct Char {
    char32_t character;
    friend bool operator==(const Char&, const Char&) = default;
  };
  // A function key: 1 for F1 up to 24 for F24.
  struct F {
    std::uint8_t number = 1;
    friend bool operator==(const F&, const F&) = default;
  };
  // clang-format off
  struct Enter { friend bool operator==(const Enter&, const Enter&) = default; };
  struct Tab { friend bool operator==(const Tab&, const Tab&) = default; };
  struct Backspace { friend bool operator==(const Backspace&, const Backspace&) = default; };
  struct Escape { friend bool operator==(const Escape&, const Escape&) = default; };
  struct Space { friend bool operator==(const Space&, const Space&) = default; };
  struct Insert { friend bool operator==(const Insert&, const Insert&) = default; };
  struct Delete { friend bool operator==(const Delete&, const Delete&) = default; };
  struct Home { friend bool operator==(const Home&, const Home&) = default; };
  struct End { friend bool operator==(const End&, const End&) = default; };
  struct PageUp { friend bool operator==(const PageUp&, const PageUp&) = default; };
  struct PageDown { friend bool operator==(const PageDown&, const PageDown&) = default; };
  struct Left { friend bool operator==(const Left&, const Left&) = default; };
  struct Right { friend bool operator==(const Right&, const Right&) = default; };
  struct Up { friend bool operator==(const Up&, const Up&) = default; };
  struct Down { friend bool operator==(const Down&, const Down&) = default; };
  struct Windows { friend bool operator==(const Windows&, const Windows&) = default; };
  // clang-format on

  std::variant<Char, F, Enter, Tab, Backspace, Escape, Space, Insert, Delete, Home, End, PageUp,
               PageDown, Left, Right, Up, Down, Windows>
      value;

  friend bool operator==(const Key&, const Key&) = default;
  // Orders keys by variant, then by character or number, for maps of held keys.
  friend auto operator<=>(const Key& a, const Key& b) {
    if (a.value.index() != b.value.index()) {
      return a.value.index() <=> b.value.index();
    }
    if (const auto* c = std::get_if<Char>(&a.value)) {
      return static_cast<std::size_t>(c->character) <=>
             static_cast<std::size_t>(std::get<Char>(b.value).character);
    }
    if (const auto* f = std::get_if<F>(&a.value)) {
      return static_cast<std::size_t>(f->number) <=>
             static_cast<std::size_t>(std::get<F>(b.value).number);
    }
    return std::size_t{0} <=> std::size_t{0};
  }
};

struct ScreenInput {
  // The viewer has received the picture with this number.
  struct Seen {
    std::uint64_t number;
    friend bool operator==(const Seen&, const Seen&) = default;
  };
  // Show the monitor with this index of the last `Monitors` list.
  struct ShowMonitor {
    std::uint32_t index = 0;
    friend bool operator==(const ShowMonitor&, const ShowMonitor&) = default;
  };
  struct MouseMove {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    friend bool operator==(const MouseMove&, const MouseMove&) = default;
  };
  struct MouseButton {
    proto::MouseButton button = proto::MouseButton::Left;
    bool down = false;
    friend bool operator==(const MouseButton&, const MouseButton&) = default;
  };
  // In wheel units, 120 a notch; a positive `y` scrolls down.
  struct Wheel {
    std::int16_t x = 0;
    std::int16_t y = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
  };
  // The modifier keys to hold from now on.
  struct Modifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool win = false;
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
  };
  struct Key {
    proto::Key key;
    bool down = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // Copy (or cut) the selection and answer with `CopiedText`.
  struct Copy {
    bool cut = false;
    friend bool operator==(const Copy&, const Copy&) = default;
  };
  // Put the text on the clipboard and paste it.
  struct Paste {
    std::string text;
    friend bool operator==(const Paste&, const Paste&) = default;
  };
  struct CtrlAltDel {
    friend bool operator==(const CtrlAltDel&, const CtrlAltDel&) = default;
  };

  std::variant<Seen, ShowMonitor, MouseMove, MouseButton, Wheel, Modifiers, Key, Text, Copy, Paste,
               CtrlAltDel>
      value;

  friend bool operator==(const ScreenInput&, const ScreenInput&) = default;
};

template <> struct Codec<Key::Char> {
  static constexpr std::size_t MIN_WIRE_SIZE = 2;
  // Fails for a surrogate or a value above U+10FFFF.
  static base::Result<void> encode(Writer& writer, const Key::Char& value);
  // Fails unless the text is 1 to 4 bytes of valid UTF-8 holding exactly one code point.
  static base::Result<void> decode(Reader& reader, Key::Char& out);
};

// The whole frame of one message (length header and body), for writers that are no Asio
// stream, such as the screen helper's standard output. Fails when the body does not encode or
// exceeds MAX_FRAME_LEN.
base::Result<base::Bytes> encode_screen_frame(const ScreenMessage& message);
base::Result<base::Bytes> encode_screen_frame(const ScreenInput& input);

} // namespace quorvel::proto
