#include "quorvel/desktop/screens/input/screen_input_translation.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>

namespace quorvel::desktop {

namespace {

using proto::Key;
using proto::ScreenInput;
using Modifiers = ScreenInput::Modifiers;

// Beyond this, a wheel event is a runaway device, not a turn of the wheel.
constexpr float MAX_WHEEL_LINES = 50;
constexpr float WHEEL_STEPS_PER_LINE = 120;

Modifiers machine_modifiers(const KeyModifiers& here, bool mac) {
  // The toolkit's Command flag exists only on macOS, so this computer never sets `meta` from
  // it; on a Mac machine this computer's Ctrl plays Command.
  if (mac) {
    return Modifiers{here.shift, false, here.alt, here.ctrl};
  }
  return Modifiers{here.shift, here.ctrl, here.alt, false};
}

void send_modifiers(ScreenInputState& state, const KeyModifiers& here, bool mac,
                    ScreenInputs& out) {
  const Modifiers wanted = machine_modifiers(here, mac);
  if (wanted != state.sent_modifiers) {
    state.sent_modifiers = wanted;
    out.push_back(ScreenInput{wanted});
  }
}

ScreenInput move_to(const ScreenInputState& state, const PictureRect& picture) {
  return ScreenInput{
      ScreenInput::MouseMove{picture_position(state.pointer_x, picture.min_x, picture.max_x),
                             picture_position(state.pointer_y, picture.min_y, picture.max_y)}};
}

std::optional<proto::MouseButton> machine_button(int button) {
  switch (button) {
  case 0:
    return proto::MouseButton::Left;
  case 1:
    return proto::MouseButton::Right;
  case 2:
    return proto::MouseButton::Middle;
  case 3:
    return proto::MouseButton::X1;
  case 4:
    return proto::MouseButton::X2;
  default:
    return std::nullopt;
  }
}

bool inside(const ScreenInputState& state, const PictureRect& picture) {
  return state.pointer_x >= picture.min_x && state.pointer_x <= picture.max_x &&
         state.pointer_y >= picture.min_y && state.pointer_y <= picture.max_y;
}

// The keys the machine gets by their own code.
std::optional<Key> named_key(TerminalKey key) {
  using K = TerminalKey;
  switch (key) {
  case K::ArrowUp:
    return Key{Key::Up{}};
  case K::ArrowDown:
    return Key{Key::Down{}};
  case K::ArrowRight:
    return Key{Key::Right{}};
  case K::ArrowLeft:
    return Key{Key::Left{}};
  case K::Home:
    return Key{Key::Home{}};
  case K::End:
    return Key{Key::End{}};
  case K::Insert:
    return Key{Key::Insert{}};
  case K::Delete:
    return Key{Key::Delete{}};
  case K::PageUp:
    return Key{Key::PageUp{}};
  case K::PageDown:
    return Key{Key::PageDown{}};
  case K::F1:
  case K::F2:
  case K::F3:
  case K::F4:
  case K::F5:
  case K::F6:
  case K::F7:
  case K::F8:
  case K::F9:
  case K::F10:
  case K::F11:
  case K::F12:
    return Key{
        Key::F{static_cast<std::uint8_t>(static_cast<int>(key) - static_cast<int>(K::F1) + 1)}};
  case K::Escape:
    return Key{Key::Escape{}};
  case K::Tab:
    return Key{Key::Tab{}};
  case K::Backspace:
    return Key{Key::Backspace{}};
  case K::Enter:
    return Key{Key::Enter{}};
  case K::Space:
    return Key{Key::Space{}};
  case K::Backslash:
  case K::Slash:
  case K::OpenBracket:
  case K::CloseBracket:
  case K::Minus:
  case K::A:
  case K::B:
  case K::C:
  case K::D:
  case K::E:
  case K::F:
  case K::G:
  case K::H:
  case K::I:
  case K::J:
  case K::K:
  case K::L:
  case K::M:
  case K::N:
  case K::O:
  case K::P:
  case K::Q:
  case K::R:
  case K::S:
  case K::T:
  case K::U:
  case K::V:
  case K::W:
  case K::X:
  case K::Y:
  case K::Z:
  case K::Plus:
  case K::Equals:
  case K::Num0:
  case K::Other:
    return std::nullopt;
  }
  return std::nullopt;
}

// The key's one-character label in lower case, for shortcuts sent as characters.
std::optional<char32_t> key_label(TerminalKey key) {
  using K = TerminalKey;
  switch (key) {
  case K::A:
  case K::B:
  case K::C:
  case K::D:
  case K::E:
  case K::F:
  case K::G:
  case K::H:
  case K::I:
  case K::J:
  case K::K:
  case K::L:
  case K::M:
  case K::N:
  case K::O:
  case K::P:
  case K::Q:
  case K::R:
  case K::S:
  case K::T:
  case K::U:
  case K::V:
  case K::W:
  case K::X:
  case K::Y:
  case K::Z:
    return static_cast<char32_t>(U'a' + (static_cast<int>(key) - static_cast<int>(K::A)));
  case K::Backslash:
    return U'\\';
  case K::Slash:
    return U'/';
  case K::OpenBracket:
    return U'[';
  case K::CloseBracket:
    return U']';
  case K::Minus:
    return U'-';
  case K::Plus:
    return U'+';
  case K::Equals:
    return U'=';
  case K::Num0:
    return U'0';
  case K::ArrowUp:
  case K::ArrowDown:
  case K::ArrowRight:
  case K::ArrowLeft:
  case K::Home:
  case K::End:
  case K::Insert:
  case K::Delete:
  case K::PageUp:
  case K::PageDown:
  case K::F1:
  case K::F2:
  case K::F3:
  case K::F4:
  case K::F5:
  case K::F6:
  case K::F7:
  case K::F8:
  case K::F9:
  case K::F10:
  case K::F11:
  case K::F12:
  case K::Escape:
  case K::Tab:
  case K::Backspace:
  case K::Enter:
  case K::Space:
  case K::Other:
    return std::nullopt;
  }
  return std::nullopt;
}

void press_key(ScreenInputState& state, const input_event::Key& event, bool mac,
               ScreenInputs& out) {
  state.suppress_text = false;
  const KeyModifiers& here = event.modifiers;
  const bool shortcut = here.ctrl || here.alt;
  std::optional<Key> code = named_key(event.key);
  bool as_char = false;
  if (code) {
    if (std::holds_alternative<Key::Space>(code->value) && !shortcut) {
      return;
    }
  } else {
    const auto label = key_label(event.key);
    if (!shortcut || !label) {
      // Its text arrives as a text event.
      return;
    }
    code = Key{Key::Char{*label}};
    as_char = true;
  }
  if (here.alt && !here.ctrl && (as_char || std::holds_alternative<Key::Space>(code->value))) {
    state.suppress_text = true;
  }
  const Modifiers machine = machine_modifiers(here, mac);
  if (*code == Key{Key::Char{U'c'}} && (machine.ctrl || machine.win)) {
    state.remote_copied = true;
  }
  send_modifiers(state, here, mac, out);
  const bool held = std::any_of(state.held_keys.begin(), state.held_keys.end(),
                                [&](const auto& entry) { return entry.first == event.key; });
  if (!held) {
    state.held_keys.emplace_back(event.key, *code);
  }
  out.push_back(ScreenInput{ScreenInput::Key{*code, true}});
}

void release_key(ScreenInputState& state, TerminalKey key, ScreenInputs& out) {
  const auto found = std::find_if(state.held_keys.begin(), state.held_keys.end(),
                                  [&](const auto& entry) { return entry.first == key; });
  if (found == state.held_keys.end()) {
    return;
  }
  const Key code = found->second;
  state.held_keys.erase(found);
  out.push_back(ScreenInput{ScreenInput::Key{code, false}});
}

void send_text(ScreenInputState& state, const std::string& text, ScreenInputs& out) {
  if (state.suppress_text) {
    state.suppress_text = false;
    return;
  }
  if (!text.empty()) {
    out.push_back(ScreenInput{ScreenInput::Text{text}});
  }
}

TranslationNote paste(ScreenInputState& state, const std::string& text, bool mac,
                      ScreenInputs& out) {
  if (state.remote_copied) {
    // The machine's clipboard is the newer one: press its own paste.
    out.push_back(ScreenInput{Modifiers{false, !mac, false, mac}});
    out.push_back(ScreenInput{ScreenInput::Key{Key{Key::Char{U'v'}}, true}});
    out.push_back(ScreenInput{ScreenInput::Key{Key{Key::Char{U'v'}}, false}});
    out.push_back(ScreenInput{Modifiers{}});
    // The machine holds no modifier now; the next key must press its own again.
    state.sent_modifiers = Modifiers{};
    return TranslationNote::None;
  }
  if (text.size() > MAX_PASTE_BYTES) {
    return TranslationNote::PasteTooLong;
  }
  out.push_back(ScreenInput{ScreenInput::Paste{text}});
  return TranslationNote::None;
}

void turn_wheel(ScreenInputState& state, const input_event::Wheel& wheel,
                const ScreenInputContext& context, ScreenInputs& out) {
  const auto steps = [](float lines) {
    if (std::isnan(lines)) {
      return 0.0F;
    }
    return std::clamp(lines, -MAX_WHEEL_LINES, MAX_WHEEL_LINES) * -WHEEL_STEPS_PER_LINE;
  };
  state.wheel_rest_x += steps(wheel.x);
  state.wheel_rest_y += steps(wheel.y);
  const float whole_x = std::trunc(state.wheel_rest_x);
  const float whole_y = std::trunc(state.wheel_rest_y);
  if (whole_x == 0 && whole_y == 0) {
    return;
  }
  state.wheel_rest_x -= whole_x;
  state.wheel_rest_y -= whole_y;
  send_modifiers(state, context.modifiers, context.mac, out);
  const auto to_i16 = [](float value) {
    return static_cast<std::int16_t>(std::clamp(value, -32768.0F, 32767.0F));
  };
  out.push_back(ScreenInput{ScreenInput::Wheel{to_i16(whole_x), to_i16(whole_y)}});
}

} // namespace

std::uint16_t picture_position(float pointer, float min, float max) {
  const float fraction = (pointer - min) / std::max(max - min, 1.0F);
  // `!(fraction > 0)` also catches an undefined position.
  const float clamped = !(fraction > 0) ? 0.0F : std::min(fraction, 1.0F);
  return static_cast<std::uint16_t>(
      std::clamp(std::round(clamped * static_cast<float>(proto::SCREEN_POSITION_MAX)), 0.0F,
                 static_cast<float>(proto::SCREEN_POSITION_MAX)));
}

TranslationNote translate_input(ScreenInputState& state, const InputEvent& event,
                                const ScreenInputContext& context, ScreenInputs& out) {
  const bool keyboard = context.keyboard;
  return std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, input_event::PointerMove>) {
          state.pointer_x = e.x;
          state.pointer_y = e.y;
          if (context.over_picture || !state.held_buttons.empty()) {
            out.push_back(move_to(state, context.picture));
          }
        } else if constexpr (std::is_same_v<E, input_event::PointerButton>) {
          const auto button = machine_button(e.button);
          if (!button) {
            return TranslationNote::None;
          }
          const auto held =
              std::find(state.held_buttons.begin(), state.held_buttons.end(), *button);
          if (e.pressed) {
            if (context.over_picture && inside(state, context.picture) &&
                held == state.held_buttons.end()) {
              state.held_buttons.push_back(*button);
              send_modifiers(state, e.modifiers, context.mac, out);
              out.push_back(move_to(state, context.picture));
              out.push_back(ScreenInput{ScreenInput::MouseButton{*button, true}});
            }
          } else if (held != state.held_buttons.end()) {
            state.held_buttons.erase(held);
            out.push_back(move_to(state, context.picture));
            out.push_back(ScreenInput{ScreenInput::MouseButton{*button, false}});
          }
        } else if constexpr (std::is_same_v<E, input_event::Wheel>) {
          if (context.over_picture) {
            turn_wheel(state, e, context, out);
          }
        } else if constexpr (std::is_same_v<E, input_event::WindowFocus>) {
          if (!e.focused) {
            state.remote_copied = false;
            release_everything(state, out);
          }
        } else if constexpr (std::is_same_v<E, input_event::Copy>) {
          if (keyboard) {
            state.remote_copied = true;
            out.push_back(ScreenInput{ScreenInput::Copy{false}});
          }
        } else if constexpr (std::is_same_v<E, input_event::Cut>) {
          if (keyboard) {
            state.remote_copied = true;
            out.push_back(ScreenInput{ScreenInput::Copy{true}});
          }
        } else if constexpr (std::is_same_v<E, input_event::Paste>) {
          if (keyboard) {
            return paste(state, e.text, context.mac, out);
          }
        } else if constexpr (std::is_same_v<E, input_event::Text> ||
                             std::is_same_v<E, input_event::Committed>) {
          if (keyboard) {
            send_text(state, e.text, out);
          }
        } else {
          static_assert(std::is_same_v<E, input_event::Key>);
          if (keyboard) {
            if (e.pressed) {
              press_key(state, e, context.mac, out);
            } else {
              release_key(state, e.key, out);
            }
          }
        }
        return TranslationNote::None;
      },
      event);
}

void release_modifiers(ScreenInputState& state, const KeyModifiers& current, bool mac,
                       ScreenInputs& out) {
  const Modifiers down = machine_modifiers(current, mac);
  const Modifiers kept{state.sent_modifiers.shift && down.shift,
                       state.sent_modifiers.ctrl && down.ctrl, state.sent_modifiers.alt && down.alt,
                       state.sent_modifiers.win && down.win};
  if (kept != state.sent_modifiers) {
    state.sent_modifiers = kept;
    out.push_back(ScreenInput{kept});
  }
}

void release_everything(ScreenInputState& state, ScreenInputs& out) {
  for (const auto& [key, code] : state.held_keys) {
    out.push_back(ScreenInput{ScreenInput::Key{code, false}});
  }
  for (const proto::MouseButton button : state.held_buttons) {
    out.push_back(ScreenInput{ScreenInput::MouseButton{button, false}});
  }
  state.held_keys.clear();
  state.held_buttons.clear();
  if (state.sent_modifiers != Modifiers{}) {
    state.sent_modifiers = Modifiers{};
    out.push_back(ScreenInput{Modifiers{}});
  }
}

} // namespace quorvel::desktop
