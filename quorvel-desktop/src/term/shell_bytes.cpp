#include "quorvel/desktop/term/shell_bytes.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/overloaded.h"

#include <string_view>

namespace quorvel::desktop {

namespace {

constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";

void replace_every(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found = text.find(from); found != std::string::npos;
       found = text.find(from, at)) {
    out.append(text, at, found - at);
    out += to;
    at = found + from.size();
  }
  out.append(text, at);
  text = std::move(out);
}

// A pasted text as the shell gets it: line ends as CR, and, when bracketed, without the end
// marker that would let the text out of its brackets.
std::string pasted_shell_bytes(std::string text, bool bracketed_paste) {
  replace_every(text, "\r\n", "\r");
  replace_every(text, "\n", "\r");
  if (!bracketed_paste) {
    return text;
  }
  replace_every(text, PASTE_END, "");
  std::string out(PASTE_START);
  out += text;
  out += PASTE_END;
  return out;
}

std::string key_sequence_with_modifier(std::string_view number, int modifier, char final_byte) {
  std::string out = "\x1b[";
  out += number;
  if (modifier > 1) {
    out += ';';
    out += std::to_string(modifier);
  }
  out += final_byte;
  return out;
}

void append_mouse_coordinate(std::string& out, MouseEncoding encoding, std::uint16_t value) {
  if (encoding == MouseEncoding::Utf8) {
    base::append_code_point(out, value < 2014 ? char32_t{value} + 33 : char32_t{2047});
  } else {
    out += static_cast<char>(value < 223 ? value + 33 : 255);
  }
}

} // namespace

std::optional<std::string> encode_key(TerminalKey key, KeyModifiers modifiers,
                                      bool application_cursor) {
  const int m = 1 + (modifiers.shift ? 1 : 0) + (modifiers.alt ? 2 : 0) + (modifiers.ctrl ? 4 : 0);
  const bool ctrl_only = modifiers.ctrl && !modifiers.alt;
  auto cursor_key = [&](char letter) {
    if (m > 1) {
      return key_sequence_with_modifier("1", m, letter);
    }
    return std::string(application_cursor ? "\x1bO" : "\x1b[") + letter;
  };
  auto tilde_key = [&](std::string_view number) {
    return key_sequence_with_modifier(number, m, '~');
  };
  auto single = [](char byte) {
    return std::string(1, byte);
  };
  switch (key) {
  case TerminalKey::ArrowUp:
    return cursor_key('A');
  case TerminalKey::ArrowDown:
    return cursor_key('B');
  case TerminalKey::ArrowRight:
    return cursor_key('C');
  case TerminalKey::ArrowLeft:
    return cursor_key('D');
  case TerminalKey::Home:
    return cursor_key('H');
  case TerminalKey::End:
    return cursor_key('F');
  case TerminalKey::Insert:
    return tilde_key("2");
  case TerminalKey::Delete:
    return tilde_key("3");
  case TerminalKey::PageUp:
    return tilde_key("5");
  case TerminalKey::PageDown:
    return tilde_key("6");
  case TerminalKey::F5:
    return tilde_key("15");
  case TerminalKey::F6:
    return tilde_key("17");
  case TerminalKey::F7:
    return tilde_key("18");
  case TerminalKey::F8:
    return tilde_key("19");
  case TerminalKey::F9:
    return tilde_key("20");
  case TerminalKey::F10:
    return tilde_key("21");
  case TerminalKey::F11:
    return tilde_key("23");
  case TerminalKey::F12:
    return tilde_key("24");
  case TerminalKey::F1:
    return std::string("\x1bOP");
  case TerminalKey::F2:
    return std::string("\x1bOQ");
  case TerminalKey::F3:
    return std::string("\x1bOR");
  case TerminalKey::F4:
    return std::string("\x1bOS");
  case TerminalKey::Escape:
    return single('\x1b');
  case TerminalKey::Tab:
    return modifiers.shift ? std::string("\x1b[Z") : single('\t');
  case TerminalKey::Backspace:
    if (modifiers.alt) {
      return std::string("\x1b\x7f");
    }
    return single(modifiers.ctrl ? '\x08' : '\x7f');
  case TerminalKey::Enter:
    return modifiers.alt ? std::string("\x1b\r") : single('\r');
  case TerminalKey::Space:
    if (modifiers.ctrl) {
      return std::string(1, '\0');
    }
    return std::nullopt;
  case TerminalKey::Backslash:
    return ctrl_only ? std::optional(single('\x1c')) : std::nullopt;
  case TerminalKey::Slash:
    return ctrl_only ? std::optional(single('\x1f')) : std::nullopt;
  case TerminalKey::OpenBracket:
    return ctrl_only ? std::optional(single('\x1b')) : std::nullopt;
  case TerminalKey::CloseBracket:
    return ctrl_only ? std::optional(single('\x1d')) : std::nullopt;
  case TerminalKey::Minus:
    return modifiers.ctrl && modifiers.shift ? std::optional(single('\x1f')) : std::nullopt;
  case TerminalKey::Plus:
  case TerminalKey::Equals:
  case TerminalKey::Num0:
  case TerminalKey::Other:
    return std::nullopt;
  case TerminalKey::A:
  case TerminalKey::B:
  case TerminalKey::C:
  case TerminalKey::D:
  case TerminalKey::E:
  case TerminalKey::F:
  case TerminalKey::G:
  case TerminalKey::H:
  case TerminalKey::I:
  case TerminalKey::J:
  case TerminalKey::K:
  case TerminalKey::L:
  case TerminalKey::M:
  case TerminalKey::N:
  case TerminalKey::O:
  case TerminalKey::P:
  case TerminalKey::Q:
  case TerminalKey::R:
  case TerminalKey::S:
  case TerminalKey::T:
  case TerminalKey::U:
  case TerminalKey::V:
  case TerminalKey::W:
  case TerminalKey::X:
  case TerminalKey::Y:
  case TerminalKey::Z:
    break;
  }
  // The letters A to Z.
  if (!ctrl_only) {
    return std::nullopt;
  }
  if (modifiers.command &&
      (key == TerminalKey::C || key == TerminalKey::V || key == TerminalKey::X)) {
    return std::nullopt; // the copy, paste and cut events carry these
  }
  const int letter = static_cast<int>(key) - static_cast<int>(TerminalKey::A);
  return single(static_cast<char>(letter + 1));
}

ShellBytes input_events_to_bytes(std::span<const InputEvent> events, bool has_selection,
                                 bool bracketed_paste, bool application_cursor) {
  ShellBytes out;
  bool alt_text = false;
  auto write_text = [&](const std::string& text) {
    if (alt_text) {
      out.bytes += '\x1b';
    }
    out.bytes += text;
    alt_text = false;
  };
  for (const InputEvent& event : events) {
    std::visit(base::Overloaded{
                   [&](const input_event::Copy&) {
                     if (has_selection) {
                       out.copy_requested = true;
                     } else {
                       out.bytes += '\x03';
                     }
                   },
                   [&](const input_event::Cut&) { out.bytes += '\x18'; },
                   [&](const input_event::Paste& paste) {
                     out.bytes += pasted_shell_bytes(paste.text, bracketed_paste);
                   },
                   [&](const input_event::Key& key) {
                     if (!key.pressed) {
                       return;
                     }
                     if (key.key == TerminalKey::C && key.modifiers.ctrl && key.modifiers.shift) {
                       out.copy_requested = out.copy_requested || has_selection;
                       return;
                     }
                     alt_text = key.modifiers.alt && !key.modifiers.ctrl;
                     if (auto bytes = encode_key(key.key, key.modifiers, application_cursor)) {
                       out.bytes += *bytes;
                     }
                   },
                   [&](const input_event::Text& text) { write_text(text.text); },
                   [&](const input_event::Committed& text) { write_text(text.text); },
                   // The pointer's reports are the pane's.
                   [](const input_event::PointerMove&) {},
                   [](const input_event::PointerButton&) {},
                   [](const input_event::Wheel&) {},
                   [](const input_event::WindowFocus&) {},
               },
               event);
  }
  return out;
}

std::string encode_mouse_report(MouseEncoding encoding, std::uint8_t button, bool pressed,
                                std::uint16_t col, std::uint16_t row) {
  std::string out;
  switch (encoding) {
  case MouseEncoding::Sgr:
    out = "\x1b[<";
    out += std::to_string(button);
    out += ';';
    out += std::to_string(std::uint32_t{col} + 1U);
    out += ';';
    out += std::to_string(std::uint32_t{row} + 1U);
    out += pressed ? 'M' : 'm';
    return out;
  case MouseEncoding::Default:
  case MouseEncoding::Utf8:
    out = "\x1b[M";
    out += static_cast<char>(static_cast<std::uint8_t>((pressed ? button : button | 3U) + 32U));
    append_mouse_coordinate(out, encoding, col);
    append_mouse_coordinate(out, encoding, row);
    return out;
  }
  return out;
}

} // namespace quorvel::desktop
