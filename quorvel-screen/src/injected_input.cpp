#include "quorvel/screen/injected_input.h"

#include "quorvel/screen/capture_loop.h"

#include "quorvel/base/code_points.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <map>
#include <set>
#include <thread>

namespace quorvel::screen {
namespace {

using namespace std::chrono_literals;
using proto::Key;
using proto::ScreenInput;

// X keysyms of the keys this device presses.
constexpr std::uint32_t XK_BACKSPACE = 0xff08;
constexpr std::uint32_t XK_TAB = 0xff09;
constexpr std::uint32_t XK_RETURN = 0xff0d;
constexpr std::uint32_t XK_ESCAPE = 0xff1b;
constexpr std::uint32_t XK_HOME = 0xff50;
constexpr std::uint32_t XK_LEFT = 0xff51;
constexpr std::uint32_t XK_UP = 0xff52;
constexpr std::uint32_t XK_RIGHT = 0xff53;
constexpr std::uint32_t XK_DOWN = 0xff54;
constexpr std::uint32_t XK_PAGE_UP = 0xff55;
constexpr std::uint32_t XK_PAGE_DOWN = 0xff56;
constexpr std::uint32_t XK_END = 0xff57;
constexpr std::uint32_t XK_INSERT = 0xff63;
constexpr std::uint32_t XK_F1 = 0xffbe;
constexpr std::uint32_t XK_SHIFT_L = 0xffe1;
constexpr std::uint32_t XK_CONTROL_L = 0xffe3;
constexpr std::uint32_t XK_ALT_L = 0xffe9;
constexpr std::uint32_t XK_SUPER_L = 0xffeb;
constexpr std::uint32_t XK_DELETE = 0xffff;
constexpr std::uint32_t XK_SPACE = 0x20;
constexpr std::uint32_t UNICODE_KEYSYM = 0x01000000;

// Shift, Ctrl, Alt, Windows.
constexpr std::array<std::uint32_t, 4> MODIFIER_KEYSYMS{XK_SHIFT_L, XK_CONTROL_L, XK_ALT_L,
                                                        XK_SUPER_L};
constexpr std::size_t CTRL = 1;

// The wheel: X buttons 4 up, 5 down, 6 left, 7 right; 120 units a notch.
constexpr int WHEEL_NOTCH = 120;
constexpr std::uint32_t WHEEL_UP = 4;
constexpr std::uint32_t WHEEL_DOWN = 5;
constexpr std::uint32_t WHEEL_LEFT = 6;
constexpr std::uint32_t WHEEL_RIGHT = 7;
constexpr std::uint32_t BUTTON_MIDDLE = 2;
constexpr std::uint32_t BUTTON_BACK = 8;
constexpr std::uint32_t BUTTON_FORWARD = 9;

constexpr std::size_t TYPED_PER_BATCH = 100;
constexpr auto BATCH_PAUSE = 5ms;
constexpr auto CLIPBOARD_LOOK_EVERY = 40ms;
constexpr int CLIPBOARD_CHANGE_LOOKS = 50;
constexpr int CLIPBOARD_READ_TRIES = 10;

class InjectedInput final : public InputDevice {
public:
  InjectedInput(std::unique_ptr<sys::InputInjection> injection,
                std::unique_ptr<sys::ScreenCapture> monitors,
                std::unique_ptr<sys::Clipboard> clipboard, NoticeSlot& notices)
      : injection_(std::move(injection)), monitors_(std::move(monitors)),
        clipboard_(std::move(clipboard)), notices_(notices) {}

  base::Result<std::optional<std::string>> apply(const ScreenInput& input,
                                                 std::uint32_t monitor) override {
    return std::visit(
        [&](const auto& event) -> base::Result<std::optional<std::string>> {
          using Event = std::decay_t<decltype(event)>;
          if constexpr (std::is_same_v<Event, ScreenInput::Copy>) {
            return copy(event.cut);
          } else {
            base::Result<void> done = apply_one(event, monitor);
            if (!done) {
              return std::move(done.error());
            }
            return std::optional<std::string>();
          }
        },
        input.value);
  }

private:
  base::Result<void> apply_one(const ScreenInput::Seen&, std::uint32_t) { return {}; }
  base::Result<void> apply_one(const ScreenInput::ShowMonitor&, std::uint32_t) { return {}; }

  base::Result<void> apply_one(const ScreenInput::MouseMove& move, std::uint32_t monitor) {
    auto listed = monitors_->monitors();
    if (!listed) {
      return std::move(listed.error());
    }
    if (monitor >= listed->size()) {
      return base::Error(std::string(MONITOR_GONE_TEXT));
    }
    const sys::DisplayMonitor& shown = (*listed)[monitor];
    auto pixel = [](std::int32_t edge, std::uint32_t side, std::uint16_t at) {
      const std::int64_t span = std::max<std::int64_t>(side, 1) - 1;
      return static_cast<std::int32_t>(edge + (std::int64_t{at} * span + 32767) / 65535);
    };
    return injection_->move_pointer(pixel(shown.left, shown.width, move.x),
                                    pixel(shown.top, shown.height, move.y));
  }

  base::Result<void> apply_one(const ScreenInput::MouseButton& press, std::uint32_t) {
    if (!press.down && buttons_.erase(press.button) == 0) {
      return {};
    }
    const std::uint32_t primary = injection_->primary_button();
    std::uint32_t number = 0;
    switch (press.button) {
    case proto::MouseButton::Left:
      number = primary;
      break;
    case proto::MouseButton::Right:
      number = primary == 1 ? 3 : 1;
      break;
    case proto::MouseButton::Middle:
      number = BUTTON_MIDDLE;
      break;
    case proto::MouseButton::X1:
      number = BUTTON_BACK;
      break;
    case proto::MouseButton::X2:
      number = BUTTON_FORWARD;
      break;
    }
    if (auto sent = injection_->button(number, press.down); !sent) {
      return sent;
    }
    if (press.down) {
      buttons_.insert(press.button);
    }
    return {};
  }

  base::Result<void> apply_one(const ScreenInput::Wheel& wheel, std::uint32_t) {
    // Smooth wheels send less than a notch: their amounts add up until one is full.
    vertical_ += wheel.y;
    horizontal_ += wheel.x;
    if (auto turned = turn(vertical_, WHEEL_DOWN, WHEEL_UP); !turned) {
      return turned;
    }
    return turn(horizontal_, WHEEL_RIGHT, WHEEL_LEFT);
  }

  base::Result<void> turn(int& amount, std::uint32_t positive, std::uint32_t negative) {
    while (amount >= WHEEL_NOTCH || amount <= -WHEEL_NOTCH) {
      const std::uint32_t number = amount > 0 ? positive : negative;
      amount -= amount > 0 ? WHEEL_NOTCH : -WHEEL_NOTCH;
      if (auto down = injection_->button(number, true); !down) {
        return down;
      }
      if (auto up = injection_->button(number, false); !up) {
        return up;
      }
    }
    return {};
  }

  base::Result<void> apply_one(const ScreenInput::Modifiers& wanted, std::uint32_t) {
    const std::array<bool, 4> want{wanted.shift, wanted.ctrl, wanted.alt, wanted.win};
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (want[i] != held_modifiers_[i]) {
        if (auto set = modifier(i, want[i]); !set) {
          return set;
        }
      }
    }
    return {};
  }

  base::Result<void> modifier(std::size_t index, bool down) {
    auto code = injection_->key_for(MODIFIER_KEYSYMS[index], true);
    if (!code) {
      return base::Error(std::string(NO_SUCH_KEY_TEXT));
    }
    if (auto sent = injection_->key(*code, down); !sent) {
      return sent;
    }
    held_modifiers_[index] = down;
    return {};
  }

  base::Result<void> apply_one(const ScreenInput::Key& key, std::uint32_t) {
    if (!key.down) {
      auto held = held_keys_.find(key.key);
      if (held == held_keys_.end()) {
        return {};
      }
      const sys::KeyCode code = held->second;
      held_keys_.erase(held);
      return injection_->key(code, false);
    }
    const std::optional<std::uint32_t> keysym = keysym_of(key.key);
    std::optional<sys::KeyCode> code;
    if (keysym) {
      code = injection_->key_for(*keysym, true);
    }
    if (!code) {
      return base::Error(std::string(NO_SUCH_KEY_TEXT));
    }
    if (auto sent = injection_->key(*code, true); !sent) {
      return sent;
    }
    held_keys_[key.key] = *code;
    return {};
  }

  base::Result<void> apply_one(const ScreenInput::Text& text, std::uint32_t) {
    if (text.text.size() > MAX_INPUT_TEXT) {
      return base::Error(std::string(TEXT_TOO_LONG_TEXT));
    }
    return with_modifiers_released({0, 1, 2, 3}, [&] { return type(text.text); });
  }

  base::Result<void> type(std::string_view text) {
    std::size_t in_batch = 0;
    bool after_return = false;
    for (std::size_t at = 0; at < text.size();) {
      const char32_t c = base::next_code_point(text, at);
      if (in_batch == TYPED_PER_BATCH) {
        std::this_thread::sleep_for(BATCH_PAUSE);
        in_batch = 0;
      }
      ++in_batch;
      std::uint32_t keysym = keysym_of_character(c);
      if (c == U'\t') {
        keysym = XK_TAB;
      } else if (c == U'\r') {
        keysym = XK_RETURN;
      } else if (c == U'\n') {
        if (after_return) {
          after_return = false;
          continue;
        }
        keysym = XK_RETURN;
      }
      after_return = c == U'\r';
      if (auto typed = injection_->type_keysym(keysym); !typed) {
        return typed;
      }
    }
    return {};
  }

  // Releases the held modifiers of `which`, runs `action`, then presses them again, even
  // after the action failed.
  template <class Action>
  base::Result<void> with_modifiers_released(std::initializer_list<std::size_t> which,
                                             Action action) {
    std::vector<std::size_t> released;
    for (std::size_t i : which) {
      if (held_modifiers_[i]) {
        if (auto up = modifier(i, false); !up) {
          return up;
        }
        released.push_back(i);
      }
    }
    base::Result<void> done = action();
    for (std::size_t i : released) {
      if (auto down = modifier(i, true); !down && done) {
        done = std::move(down);
      }
    }
    return done;
  }

  // Ctrl and a letter, with Shift, Alt and Windows out of the way.
  base::Result<void> press_control_letter(char letter) {
    return with_modifiers_released({0, 2, 3}, [&]() -> base::Result<void> {
      const bool had_ctrl = held_modifiers_[CTRL];
      if (!had_ctrl) {
        if (auto down = modifier(CTRL, true); !down) {
          return down;
        }
      }
      auto code = injection_->key_for(keysym_of_character(static_cast<char32_t>(letter)), true);
      base::Result<void> pressed = base::Error(std::string(NO_SUCH_KEY_TEXT));
      if (code) {
        pressed = injection_->key(*code, true);
        if (pressed) {
          pressed = injection_->key(*code, false);
        }
      }
      if (!had_ctrl) {
        if (auto up = modifier(CTRL, false); !up && pressed) {
          pressed = std::move(up);
        }
      }
      return pressed;
    });
  }

  base::Result<std::optional<std::string>> copy(bool cut) {
    const std::uint64_t before = clipboard_->change_count();
    if (auto pressed = press_control_letter(cut ? 'x' : 'c'); !pressed) {
      return std::move(pressed.error());
    }
    for (int look = 0; look < CLIPBOARD_CHANGE_LOOKS && clipboard_->change_count() == before;
         ++look) {
      std::this_thread::sleep_for(CLIPBOARD_LOOK_EVERY);
    }
    for (int attempt = 0; attempt < CLIPBOARD_READ_TRIES; ++attempt) {
      auto text = clipboard_->text(std::chrono::duration_cast<std::chrono::milliseconds>(
          CLIPBOARD_LOOK_EVERY * CLIPBOARD_CHANGE_LOOKS));
      if (text) {
        if (text->size() > MAX_INPUT_TEXT) {
          return std::optional<std::string>();
        }
        return std::optional<std::string>(std::move(*text));
      }
      std::this_thread::sleep_for(CLIPBOARD_LOOK_EVERY);
    }
    return std::optional<std::string>();
  }

  base::Result<void> apply_one(const ScreenInput::Paste& paste, std::uint32_t) {
    if (paste.text.size() > MAX_INPUT_TEXT) {
      return base::Error(std::string(CLIPBOARD_TEXT_TOO_LONG_TEXT));
    }
    if (auto set = clipboard_->set_text(paste.text); !set) {
      return set;
    }
    return press_control_letter('v');
  }

  base::Result<void> apply_one(const ScreenInput::CtrlAltDel&, std::uint32_t) {
    return with_modifiers_released({0, 1, 2, 3}, [&]() -> base::Result<void> {
      notices_.store(std::string(CTRL_ALT_DEL_UNAVAILABLE_TEXT), NoticeSlot::Clock::now());
      return base::Error(std::string(CTRL_ALT_DEL_UNAVAILABLE_TEXT));
    });
  }

  std::unique_ptr<sys::InputInjection> injection_;
  std::unique_ptr<sys::ScreenCapture> monitors_;
  std::unique_ptr<sys::Clipboard> clipboard_;
  NoticeSlot& notices_;

  // Shift, Ctrl, Alt, Windows.
  std::array<bool, 4> held_modifiers_{};
  std::set<proto::MouseButton> buttons_;
  std::map<Key, sys::KeyCode> held_keys_;
  int vertical_ = 0;
  int horizontal_ = 0;
};

} // namespace

std::uint32_t keysym_of_character(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) {
    return static_cast<std::uint32_t>(c);
  }
  return UNICODE_KEYSYM + static_cast<std::uint32_t>(c);
}

std::optional<std::uint32_t> keysym_of(const proto::Key& key) {
  return std::visit(
      [](const auto& named) -> std::optional<std::uint32_t> {
        using Named = std::decay_t<decltype(named)>;
        if constexpr (std::is_same_v<Named, Key::Char>) {
          if (named.character > 0x10ffff ||
              (named.character >= 0xd800 && named.character <= 0xdfff)) {
            return std::nullopt;
          }
          return keysym_of_character(named.character);
        } else if constexpr (std::is_same_v<Named, Key::F>) {
          const int number = std::clamp<int>(named.number, 1, 24);
          return XK_F1 + static_cast<std::uint32_t>(number - 1);
        } else if constexpr (std::is_same_v<Named, Key::Enter>) {
          return XK_RETURN;
        } else if constexpr (std::is_same_v<Named, Key::Tab>) {
          return XK_TAB;
        } else if constexpr (std::is_same_v<Named, Key::Backspace>) {
          return XK_BACKSPACE;
        } else if constexpr (std::is_same_v<Named, Key::Escape>) {
          return XK_ESCAPE;
        } else if constexpr (std::is_same_v<Named, Key::Space>) {
          return XK_SPACE;
        } else if constexpr (std::is_same_v<Named, Key::Insert>) {
          return XK_INSERT;
        } else if constexpr (std::is_same_v<Named, Key::Delete>) {
          return XK_DELETE;
        } else if constexpr (std::is_same_v<Named, Key::Home>) {
          return XK_HOME;
        } else if constexpr (std::is_same_v<Named, Key::End>) {
          return XK_END;
        } else if constexpr (std::is_same_v<Named, Key::PageUp>) {
          return XK_PAGE_UP;
        } else if constexpr (std::is_same_v<Named, Key::PageDown>) {
          return XK_PAGE_DOWN;
        } else if constexpr (std::is_same_v<Named, Key::Left>) {
          return XK_LEFT;
        } else if constexpr (std::is_same_v<Named, Key::Right>) {
          return XK_RIGHT;
        } else if constexpr (std::is_same_v<Named, Key::Up>) {
          return XK_UP;
        } else if constexpr (std::is_same_v<Named, Key::Down>) {
          return XK_DOWN;
        } else {
          static_assert(std::is_same_v<Named, Key::Windows>);
          return XK_SUPER_L;
        }
      },
      key.value);
}

std::unique_ptr<InputDevice> make_injected_input(std::unique_ptr<sys::InputInjection> injection,
                                                 std::unique_ptr<sys::ScreenCapture> monitors,
                                                 std::unique_ptr<sys::Clipboard> clipboard,
                                                 NoticeSlot& notices) {
  return std::make_unique<InjectedInput>(std::move(injection), std::move(monitors),
                                         std::move(clipboard), notices);
}

base::Result<std::unique_ptr<InputDevice>> open_injected_input(NoticeSlot& notices) {
  auto injection = sys::open_input_injection(std::nullopt);
  if (!injection) {
    return std::move(injection.error());
  }
  auto monitors = sys::open_screen_capture(std::nullopt);
  if (!monitors) {
    return std::move(monitors.error());
  }
  auto clipboard = sys::open_clipboard(std::nullopt);
  if (!clipboard) {
    return std::move(clipboard.error());
  }
  return make_injected_input(std::move(*injection), std::move(*monitors), std::move(*clipboard),
                             notices);
}

} // namespace quorvel::screen
